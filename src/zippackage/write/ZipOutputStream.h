// Writes one item of the new archive from a part's bytes.
#pragma once

#include "io/File.h"
#include "write/ItemCompressor.h"
#include "write/ItemToWrite.h"
#include "write/ParallelDeflate.h"

#include <opc/interfaces/IPhysicalOutputStream.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace opc {
namespace zippackage {

namespace detail {
class ArchiveWriter;
struct HeaderFacts;
struct ItemHeader;
struct ParallelItem;
class OrderedWork;
class PackageSink;
} // namespace detail

class ZipOutputStream : public opc::interfaces::IPhysicalOutputStream {
public:
    // The stream writes item (its part's name and facts, ZipPart::itemToWrite).
    // With openNow the item is opened at once; throws when it cannot be.
    // With raw the bytes given to write are stored as they are, already
    // compressed, and the CRC-32 and sizes come from the item's facts.
    // package is the side of the package that made the stream (null for a
    // stream without one), which must outlive the stream's work.
    ZipOutputStream(detail::ArchiveWriter* writer, detail::PackageSink* package, detail::ItemToWrite item, bool raw,
                    bool openNow);
    ~ZipOutputStream() override;

    std::size_t write(const char* buffer, std::size_t count) override;
    bool isClosed() override;
    void flush() override;
    // Finishes the item. A closed stream stays closed.
    virtual void close(bool ignoreErrors);
    // The stream's part was replaced by another of its name: the stream is
    // closed, its item (when it has reached the writer) is taken out of the
    // archive, and every write fails with "Part was replaced". Never throws.
    virtual void withdraw() noexcept;

    // Opens the item in the writer, with ZIP64 records when its facts ask
    // for them or needZip64 is set.
    void open(bool needZip64 = false);

    // The message of a write that would take an item without ZIP64 records
    // past the largest size such an item can hold.
    static const char* const tooLargeMessage;

protected:
    bool replaced = false;

    // Gives the item opened on the package's threads the deflate of its
    // whole bytes made ahead of time, in place of writes; false, and
    // nothing done, when the item does not deflate on the threads, has had
    // bytes already, or deflates at another level than prepared.
    bool adoptPrepared(const std::shared_ptr<detail::PreparedDeflate>& prepared);

private:
    // The item's header, into header (whose name's room is reused).
    static void fillHeader(const detail::ItemToWrite& item, bool raw, bool zip64, detail::ItemHeader& header);
    // Hands compressed bytes to the writer; false on failure.
    bool handOver(const unsigned char* bytes, std::size_t length);
    ItemCompressor::Sink sink();
    // Finishes the package's own compression of the item and ends it.
    bool closeCompressed();
    // Marks the package as one that can no longer be committed.
    void refuseCommit();
    // The same steps when the item deflates on the package's threads: each
    // one reaches the writer once the work queued before it has.
    void openParallel(detail::OrderedWork& work, int level);
    void closeParallel();
    // cause with detail and the name of the part's item (its place in the
    // new archive is not known here).
    FailureCause itemCause(FailureCause cause, FailureDetail detail) const;

    detail::ArchiveWriter* writer;
    detail::PackageSink* package;

protected:
    // What the stream writes.
    const detail::ItemToWrite toWrite;

private:
    bool raw;
    bool entryOpen;
    bool zip64 = false;
    // The item's stored bytes are the part's bytes as written (no deflate
    // here), and their CRC-32 is computed here; false for raw items, whose
    // record gives it.
    bool crcOfBytes = false;
    std::uint64_t bytesWritten = 0;
    // Set while the package compresses the item itself.
    ItemCompressor* compressor = nullptr;
    // The compressor of a stream without a package (tests).
    std::unique_ptr<ItemCompressor> ownCompressor;
    unsigned long crc = 0;
    // Stored bytes handed to the writer, and whether they outgrew what an
    // item without ZIP64 records can hold.
    std::uint64_t compressedWritten = 0;
    bool outgrown = false;
    // Why the package's compression failed the item's close, when it did.
    FailureCause closeFailure;
    // Set while the item deflates on the package's threads (in place: a
    // package of many small parts makes one per part).
    std::optional<detail::ParallelDeflate> parallelDeflate;
    // The item was begun in the writer, or queued to begin there.
    bool itemBegun = false;
};

} // namespace zippackage
} // namespace opc
