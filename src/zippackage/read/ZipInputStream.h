// Reads one item of the source archive: decompressed, or raw for the commit.
#pragma once

#include <opc/core/Exception.h>

#include "read/SourceCatalogue.h"

#include <opc/interfaces/IPhysicalInputStream.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace opc {
namespace zippackage {

namespace detail {
class Inflater;
}

// The stored bytes are read straight from the archive's file, and inflated
// here; the CRC-32 of an item read to its end is checked when the stream
// closes.
class ZipInputStream : public opc::interfaces::IPhysicalInputStream {
public:
    // Opens a part's item in file (null when the package has no source
    // archive) at once: the part's own source item, or, for a part without
    // one (made by the package), the item of file named name. Throws "Could
    // not locate zip entry" when the item is not there and "Could not get
    // open zip entry for read" when its local header is damaged or, for a
    // decompressing stream, it is encrypted.
    ZipInputStream(detail::SourceArchive* file, const detail::SourceItem* sourceItem, std::u16string_view name,
                   bool raw);
    ~ZipInputStream() override;

    std::int64_t read(char* buffer, std::size_t count) override;
    bool isEOF() override;
    // Closes the item; a decompressing stream read to its end reports a
    // CRC-32 mismatch here. A closed stream stays closed.
    void close(bool ignoreErrors);
    // The stream's part was replaced: its item is closed, and every read
    // fails with "Part was replaced".
    void replace();

private:
    void open(const detail::SourceItem* sourceItem, std::u16string_view name);
    // The next stored bytes into out; the file ending early is damage.
    void take(void* out, std::size_t count);
    std::size_t copy(char* out, std::size_t count);
    std::size_t inflate(char* out, std::size_t count);
    // Whether the item read so far is sound: a CRC-32 mismatch or data that
    // end before the size the directory gives are not.
    bool sound() const;
    // Why an item that is not sound is not.
    FailureCause unsoundCause() const;
    // cause with detail and the item this stream reads: its index and name.
    FailureCause itemCause(FailureCause cause, FailureDetail detail) const;

    detail::SourceArchive* file;
    bool raw;
    bool eof = false;
    bool entryOpen = false;
    bool replaced = false;

    const detail::SourceItem* item = nullptr;
    bool inflating = false;
    std::uint64_t position = 0; // file offset of the next stored byte
    std::uint64_t compressedLeft = 0;
    std::uint64_t uncompressedLeft = 0;
    std::uint32_t crc = 0;
    bool streamEnd = false;
    std::unique_ptr<detail::Inflater> inflater;
    std::vector<unsigned char> input;
    std::size_t inputAt = 0;
    std::size_t inputHeld = 0;
};

} // namespace zippackage
} // namespace opc
