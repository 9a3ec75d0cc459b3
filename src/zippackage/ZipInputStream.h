// Reads one item of the source archive: decompressed, or raw for the commit.
#pragma once

#include "ZipPart.h"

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

    // For the item that the reader's directory walk stands on: when the
    // directory keeps its sizes in a ZIP64 extra field, which minizip's
    // reader here does not take, sets uncompressedSize and the source item's
    // compressed size to the true ones and has the item read directly from
    // archive (a native path). Leaves every other item alone. Throws
    // opc::Exception "Could not get zip entry information".
    static void takeZip64Sizes(unzFile file, const unz_file_info64& info, const std::string& archive,
                               ZipPart::SourceItem& item, std::uint64_t& uncompressedSize);

private:
    class DirectItem;

    void open();

    unzFile file;
    ZipPart* part;
    bool raw;
    bool eof;
    bool entryOpen;
    std::unique_ptr<DirectItem> direct;
};

} // namespace zippackage
} // namespace opc
