// Reads one item of the source archive: decompressed, or raw for the commit.
#pragma once

#include <opc/interfaces/IPhysicalInputStream.h>

#include <unzip.h>

namespace opc {
namespace zippackage {

class ZipPart;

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

private:
    void open();

    unzFile file;
    ZipPart* part;
    bool raw;
    bool eof;
    bool entryOpen;
};

} // namespace zippackage
} // namespace opc
