// Writes one item of the new archive: compressed, or raw for the commit.
#pragma once

#include <opc/interfaces/IPhysicalOutputStream.h>

#include <zip.h>

#include <cstdint>

namespace opc {
namespace zippackage {

class ZipPart;
class ZipPartInfoImpl;

class ZipOutputStream : public opc::interfaces::IPhysicalOutputStream {
public:
    // With openNow the item is opened at once; throws when it cannot be.
    ZipOutputStream(zipFile file, ZipPart* part, bool raw, bool openNow);
    ~ZipOutputStream() override;

    std::size_t write(const char* buffer, std::size_t count) override;
    bool isClosed() override;
    void flush() override;
    // Finishes the item. A closed stream stays closed.
    virtual void close(bool ignoreErrors);

    // Opens the part's item in the writer, with ZIP64 records when the part's
    // information asks for them or needZip64 is set.
    void open(bool needZip64 = false);

    // The message of a write that would take an item without ZIP64 records
    // past the largest size such an item can hold.
    static const char* const tooLargeMessage;

private:
    // Writes the data descriptor after a raw item's data; false on failure.
    bool writeDataDescriptor(const ZipPartInfoImpl& record);

    zipFile file;
    ZipPart* part;
    bool raw;
    bool entryOpen;
    bool zip64 = false;
    // A raw copy of an encrypted item written with a data descriptor: the
    // copy keeps the descriptor (below).
    bool dataDescriptor = false;
    std::uint64_t bytesWritten = 0;
};

} // namespace zippackage
} // namespace opc
