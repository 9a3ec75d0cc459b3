// Reads one item of the source archive: decompressed, or raw for the commit.
#pragma once

#include "ZipPart.h"
#include "io/File.h"

#include <opc/interfaces/IPhysicalInputStream.h>

#include <unzip.h>

#include <cstdint>
#include <memory>
#include <string>

namespace opc {
namespace zippackage {

class ZipInputStream : public opc::interfaces::IPhysicalInputStream {
public:
    // Opens the part's item at once; throws when it cannot.
    ZipInputStream(unzFile file, ZipPart* part, bool raw);
    ~ZipInputStream() override;

    std::int64_t read(char* buffer, std::size_t count) override;
    bool isEOF() override;
    // Closes the item; a decompressing stream read to its end reports a
    // CRC-32 mismatch here. A closed stream stays closed.
    void close(bool ignoreErrors);

    // For the item that the reader's directory walk stands on, whose sizes
    // or local header offset are in a ZIP64 extra field, which minizip's
    // reader here does not take: sets uncompressedSize, the source item's
    // compressed size and level to the true ones and has the item read
    // directly from archive (a native path). probed tells whether minizip
    // could open the item, that is whether its local header offset is
    // right; the local header is read through a file that consults hook.
    // False, with nothing changed, when the item has no usable ZIP64
    // field (or its local header cannot be found).
    static bool takeZip64Facts(unzFile file, const unz_file_info64& info, const std::string& archive,
                               const detail::FileFaultHook* hook, bool probed, ZipPart::SourceItem& item,
                               std::uint64_t& uncompressedSize, int& level);

private:
    class DirectItem;

    void open();

    unzFile file;
    ZipPart* part;
    bool raw;
    bool eof;
    bool entryOpen;
    std::unique_ptr<DirectItem> direct;
    // A raw copy reads the stored bytes through the package's own file
    // (one copy from the file, no CRC-32 over compressed bytes) instead of
    // through the reader: where they start and how many are left.
    detail::File* storedFile = nullptr;
    std::uint64_t storedAt = 0;
    std::uint64_t storedLeft = 0;
};

} // namespace zippackage
} // namespace opc
