// Writes one item of the new archive: compressed, or raw for the commit.
#pragma once

#include "io/File.h"

#include <opc/interfaces/IPhysicalOutputStream.h>

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace opc {
namespace zippackage {

class ZipPart;
class ZipPartInfoImpl;

// The deflate streams of one package, one for each level in use, reset for
// every item. minizip sets up and frees deflate's state (about 260 KiB,
// zeroed) for each item it compresses, which costs more than compressing a
// part of a few kilobytes; the package's output streams compress with these
// instead and hand minizip the compressed bytes, as minizip itself would
// have made them.
class ItemCompressor {
public:
    ItemCompressor() = default;
    ~ItemCompressor();
    ItemCompressor(const ItemCompressor&) = delete;
    ItemCompressor& operator=(const ItemCompressor&) = delete;

    // A stream ready for a new item at level (minizip's window and memory
    // settings); null when zlib cannot make one.
    z_stream* start(int level);

    // The item's compressed bytes not yet handed to the writer (as large as
    // minizip's own buffer, so that the bytes come out the same).
    std::vector<unsigned char> output;
    // Local-header offsets of the items that deflate found to be text:
    // minizip marks those in the directory's internal attributes, and the
    // finished archive gets the same marks (markTextItems).
    std::vector<std::uint64_t> textItems;

private:
    std::vector<std::pair<int, std::unique_ptr<z_stream>>> streams;
};

// Completes the directory of the finished archive at nativePath: the
// entries whose local headers are at the offsets in textItems get internal
// attributes 1 (text), and those in storedSizes their compressed size.
// Throws opc::Exception "Could not close destination package" when the file
// cannot be read or written.
void patchDirectory(const std::string& nativePath, std::vector<std::uint64_t> textItems,
                    std::vector<std::pair<std::uint64_t, std::uint64_t>> storedSizes,
                    const detail::FileFaultHook* hook = nullptr);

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

    // For a raw copy, instead of write: whether the item's size stored bytes
    // may go from the source archive's file straight into the new one's
    // (File::copyRange), past the writer, which would copy every byte into
    // its buffer and compute a CRC-32 of compressed data that nobody reads.
    // Only for a plain item that ends below 4 GiB: the writer then only
    // misses the compressed size, which close and the directory patch give.
    bool takesStoredBytes(std::uint64_t size) const;
    // Puts size stored bytes of the file from, from offset on, into the
    // item. Throws "Could not read zip entry" when the source ends early,
    // "Could not write zip entry" when the new archive fails.
    void writeStoredBytes(detail::File& from, std::uint64_t offset, std::uint64_t size);

    // The message of a write that would take an item without ZIP64 records
    // past the largest size such an item can hold.
    static const char* const tooLargeMessage;

private:
    // The file under the package's writer; null without a package.
    detail::File* destinationFile() const;
    // Writes the data descriptor after a raw item's data; false on failure.
    bool writeDataDescriptor(const ZipPartInfoImpl& record);
    // Hands the compressed bytes gathered so far to the writer; false on failure.
    bool handOver();
    // Finishes the package's own compression of the item and closes it.
    int closeCompressed();
    // Debian's minizip fills the ZIP64 field of a closed item's local header
    // only when the uncompressed size needs it, so an item whose compressed
    // size alone passes 4 GiB (data that does not compress) kept zeros there,
    // which unzip and 7-Zip take for its sizes. Writes both sizes there, with
    // both 32-bit fields marked; false when the writer's file fails.
    bool completeLocalSizes(std::uint64_t uncompressedSize, std::uint64_t compressedSize);
    // After writeStoredBytes the writer closed the item with a compressed
    // size of 0: writes the true one into the local header and notes it for
    // the directory. False when the writer's file fails.
    bool completeStoredSize();

    zipFile file;
    ZipPart* part;
    bool raw;
    bool entryOpen;
    bool zip64 = false;
    // A raw copy of an encrypted item written with a data descriptor: the
    // copy keeps the descriptor (below).
    bool dataDescriptor = false;
    std::uint64_t bytesWritten = 0;
    // Set while the package compresses the item itself (ItemCompressor).
    z_stream* deflater = nullptr;
    ItemCompressor* compressor = nullptr;
    unsigned long crc = 0;
    std::uint64_t localHeader = 0;
    // Compressed bytes handed to the writer, and whether they outgrew what
    // an item without ZIP64 records can hold.
    std::uint64_t compressedWritten = 0;
    bool outgrown = false;
    // Stored bytes put in place by writeStoredBytes.
    std::uint64_t storedWritten = 0;
};

} // namespace zippackage
} // namespace opc
