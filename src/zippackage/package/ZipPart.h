// The package's record of one part, that is of one ZIP item.
#pragma once

#include "read/SourceCatalogue.h"
#include "write/ItemToWrite.h"

#include <opc/interfaces/IPhysicalPart.h>
#include <opc/zippackage/ZipPartInfo.h>

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>

namespace opc {
namespace zippackage {

class ZipPhysicalPackage;
class ZipInputStream;
class ZipOutputStream;

// A package holds one record per part it lists, so a record read from the
// archive is kept small: its name views the catalogue's arena, its item facts
// stay in the catalogue (getSourceItem), and its part information, its texts
// and its streams are made only when they are first asked for.
class ZipPart : public opc::interfaces::IPhysicalPart, private boost::noncopyable {
public:
    // Where a record read from the archive finds its item, and the item facts
    // that its streams, its part information and its raw copy use: data
    // start, compressed size, flags, version made by, and the zipinfo facts.
    using SourceItem = detail::SourceItem;

    // A part made by the package. Throws std::out_of_range for an empty name.
    // The records a part makes for itself (its own name, content type, part
    // information and streams' record) come from records: the package's
    // pool, which outlives the part (detail::makePart), or the heap.
    ZipPart(ZipPhysicalPackage* package, const std::u16string& name, const std::u16string& contentType,
            const ZipPartInfo& partInfo, std::pmr::memory_resource* records = std::pmr::new_delete_resource());
    // A part of the source archive: name and item stay in the catalogue,
    // which outlives the record. The content type is empty.
    ZipPart(ZipPhysicalPackage* package, std::u16string_view name, const SourceItem& item,
            std::pmr::memory_resource* records = std::pmr::new_delete_resource());
    // A part of the source archive under another name (a renamed part): it
    // owns its name, and its item stays in the catalogue.
    ZipPart(ZipPhysicalPackage* package, const std::u16string& name, const std::u16string& contentType,
            const SourceItem& item, std::pmr::memory_resource* records = std::pmr::new_delete_resource());
    ~ZipPart() override;

    std::u16string getName() override;
    std::u16string getContentType() override;
    opc::interfaces::IPhysicalInputStream* getInputStream() override;
    opc::interfaces::IPhysicalOutputStream* getOutputStream() override;

    std::string getZipItemName() const;
    // The same into name, whose room is reused.
    void zipItemName(std::string& name) const;
    // The item name of a part named partName (its name without the first
    // unit, as UTF-8 bytes) into item, whose room is reused.
    static void zipItemNameOf(std::u16string_view partName, std::string& item);
    // The length of the item name up to its first NUL byte, as the headers
    // of the item give it.
    std::size_t zipItemNameLength() const;
    // The name, which never changes: the package's maps key parts by it.
    std::u16string_view nameView() const { return name; }
    // Made from the source item on the first call for a part of the archive.
    ZipPartInfo& getPartInfo();
    // The part information as a value, without keeping a record made for it.
    ZipPartInfo partInfoValue() const;
    // Its facts as partInfoValue().getDetails() gives them, with no record
    // made for them.
    ZipPartDetails detailsValue() const;
    // What an output stream of the part writes: its item name, the facts of
    // its part information (made as getPartInfo makes it) and its source
    // item.
    detail::ItemToWrite itemToWrite();
    bool isUnwritten() const;
    // Closes both streams with errors reported, hands them back to the
    // package and deletes them.
    void closeStreams();
    // The part was replaced by another of its name (or renamed): the
    // package keeps it until it closes, so that it stays valid for its
    // caller. Its name, content type and information stay as they are; its
    // streams, and any asked for from now on, fail with "Part was
    // replaced", and its output stream's item is taken out of the archive.
    // The package has forgotten its streams as current ones before.
    void retire() noexcept;
    bool isRetired() const { return retired; }

    ZipPhysicalPackage* getPackage() const { return package; }
    // The item of the source archive, or null for a part made by the package.
    const SourceItem* getSourceItem() const { return sourceItem; }
    const ZipInputStream* heldInputStream() const;
    const ZipOutputStream* heldOutputStream() const;

private:
    // What a part of the archive does without until it is asked for.
    struct Extras;
    struct Streams;
    Extras& extras();
    Streams& streams();
    // The streams' record, null before the first stream is asked for.
    Streams* heldStreams() const;

    // Gives a record back to the memory it came from.
    struct RecordDeleter {
        void operator()(Extras* record) const noexcept;
        void operator()(Streams* record) const noexcept;
    };

    std::u16string_view name; // views the catalogue's arena or the extras
    ZipPhysicalPackage* package;
    const SourceItem* sourceItem = nullptr;
    std::pmr::memory_resource* records;
    std::unique_ptr<Extras, RecordDeleter> more;
    // The streams of a part that had them before its extras (the extras
    // hold them otherwise).
    std::unique_ptr<Streams, RecordDeleter> held;
    bool retired = false;
};

// The part information of a source item, as a record read from the archive
// carries it.
ZipPartInfo partInfoOf(const detail::SourceItem& item);

} // namespace zippackage
} // namespace opc
