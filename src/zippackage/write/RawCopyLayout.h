// The raw copies of the untouched items, laid out in the new archive before
// the first is copied: each item's room and its place in the directory, so
// that the copies can read the source archive in its own order while the
// new one keeps its order by name.
#pragma once

#include "read/SourceCatalogue.h"
#include "write/ArchiveWriter.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace opc {
namespace zippackage {

class ZipPart;

namespace detail {

// One untouched item's copy. An item the listing passed over has no part:
// carried is set instead.
struct RawCopy {
    ZipPart* part;
    const PassedOverItem* carried;
    const SourceItem* item; // the source item copied
    std::uint64_t offset;   // of its local header
    std::uint64_t span;     // ArchiveWriter::itemSpan
    std::size_t slot;       // its place in the directory

    const SourceItem& source() const { return *item; }
};

class RawCopyLayout {
public:
    // Lays out count copies from start (where the archive ends), taking
    // their places in the directory from firstSlot on, in the order added.
    RawCopyLayout(std::uint64_t start, std::size_t firstSlot, std::size_t count);

    // The copy of part's source item under its item name of nameLength
    // bytes (up to its first NUL byte).
    void addPart(ZipPart* part, const SourceItem& source, std::size_t nameLength);
    // The copy of an item the listing passed over, carried over exactly as
    // it is stored.
    void addCarried(const PassedOverItem& carried);

    // The copies in the order their items are stored in the source archive.
    std::vector<const RawCopy*> inSourceOrder() const;

    // The header and sums of a part's copy; header holds the part's item
    // name already, and keeps the room of its name from call to call.
    static void partHeader(const SourceItem& source, ItemHeader& header, ItemSums& sums);
    // The same for a carried item, whose name is its stored one.
    static void carriedHeader(const PassedOverItem& carried, ItemHeader& header, ItemSums& sums);

private:
    void add(ZipPart* part, const PassedOverItem* carried, const SourceItem& source, std::size_t nameLength);

    std::vector<RawCopy> copies;
    std::uint64_t next;
    std::size_t nextSlot;
};

} // namespace detail
} // namespace zippackage
} // namespace opc
