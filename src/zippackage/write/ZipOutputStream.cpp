#include "write/ZipOutputStream.h"

#include "base/ZipError.h"
#include "format/ItemNames.h"
#include "format/ZipRecords.h"
#include "io/File.h"
#include "read/Checksum.h"
#include "read/SourceCatalogue.h"
#include "write/ArchiveWriter.h"
#include "write/ItemCompressor.h"
#include "write/ItemHeaders.h"
#include "write/PackageSink.h"
#include "write/ParallelDeflate.h"

#include <opc/core/Exception.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace opc {
namespace zippackage {

namespace {

namespace format = detail::format;

} // namespace

const char* const ZipOutputStream::tooLargeMessage = message::partNeedsZip64;

ZipOutputStream::ZipOutputStream(detail::ArchiveWriter* writer, detail::PackageSink* package, detail::ItemToWrite item,
                                 bool raw, bool openNow)
    : writer(writer), package(package), toWrite(std::move(item)), raw(raw), entryOpen(false) {
    if (openNow) {
        open();
    }
}

ZipOutputStream::~ZipOutputStream() = default;

void ZipOutputStream::refuseCommit() {
    if (package != nullptr) {
        package->refuseCommit(tooLargeMessage);
    }
}

void ZipOutputStream::fillHeader(const detail::ItemToWrite& item, bool raw, bool zip64, detail::ItemHeader& header) {
    header.name = item.name;
    // A part of the archive keeps its name when it is written anew, and the
    // writer refuses a name it does not write: refused here, before the item
    // is begun (on the package's threads that is later), with the reason.
    if (const char* problem = detail::format::writtenItemNameProblem(header.name)) {
        throwException(
            message::openEntryForWrite,
            withItem(withDetail(detail::itemNameCause(problem), FailureDetail::NameRefused), -1, header.name));
    }
    detail::fillItemHeader(item.facts, raw, item.source, zip64, header);
}

void ZipOutputStream::open(bool needZip64) {
    if (writer == nullptr) {
        throwException(message::openEntryForWrite, itemCause(FailureCause(), FailureDetail::NoWriter));
    }
    if (!toWrite.described) {
        throwException(message::entryInformationMissing, itemCause(FailureCause(), FailureDetail::NoItemInformation));
    }
    zip64 = toWrite.zip64 || needZip64;
    const auto& source = toWrite.source;

    // A deflated item is compressed here, with the package's compressor, or
    // in blocks on the package's threads.
    compressor = nullptr;
    parallelDeflate.reset();
    crcOfBytes = !raw && !toWrite.raw;
    if (crcOfBytes && toWrite.facts.method == format::method::deflated && package != nullptr) {
        if (detail::OrderedWork* work = package->compressionWork()) {
            openParallel(*work, toWrite.facts.level);
            return;
        }
    }
    detail::ItemHeader& header = writer->headerRoom();
    fillHeader(toWrite, raw, zip64, header);
    // Any other item goes straight to the writer: the items queued on the
    // threads go first.
    if (package != nullptr) {
        package->finishCompression();
    }
    if (crcOfBytes && toWrite.facts.method == format::method::deflated) {
        ItemCompressor* shared = nullptr;
        if (package != nullptr) {
            shared = &package->sharedCompressor();
        } else {
            ownCompressor = std::make_unique<ItemCompressor>();
            shared = ownCompressor.get();
        }
        if (!shared->begin(toWrite.facts.level)) {
            throwException(message::openEntryForWrite, itemCause(shared->failure(), FailureDetail::DeflaterFailed));
        }
        compressor = shared;
    }
    crc = 0;
    compressedWritten = 0;
    // A raw copy knows its item's CRC-32 and sizes before the first byte:
    // its local header is final at once.
    detail::ItemSums known;
    if (raw && source) {
        known.crc = toWrite.crc;
        known.compressedSize = source->compressedSize;
        known.uncompressedSize = toWrite.uncompressedSize;
    }
    bytesWritten = 0;
    itemBegun = true;
    if (!writer->beginItem(header, raw && source ? &known : nullptr)) {
        compressor = nullptr;
        writer->endItem(known, false);
        const char* refusal = writer->nameRefusal();
        throwException(message::openEntryForWrite,
                       refusal != nullptr ? itemCause(detail::itemNameCause(refusal), FailureDetail::NameRefused)
                                          : itemCause(writer->failure(), FailureDetail::WriteFailed));
    }
    entryOpen = true;
}

bool ZipOutputStream::handOver(const unsigned char* bytes, std::size_t length) {
    // Data that does not compress grows a little, so the compressed size can
    // pass what a plain item holds before the size written does; the item
    // would then be damaged.
    compressedWritten += length;
    if (!zip64 && format::needsZip64(compressedWritten)) {
        outgrown = true;
        refuseCommit();
        return false;
    }
    return length == 0 || writer->write(bytes, length);
}

std::size_t ZipOutputStream::write(const char* buffer, std::size_t count) {
    throwExceptionIf(replaced, message::partReplaced, FailureDetail::PartReplaced);
    throwExceptionIf(!entryOpen, message::writeAfterClose, FailureDetail::StreamClosed);
    if (count == 0) {
        return 0;
    }
    if (!raw && !zip64 && format::needsZip64(bytesWritten + count)) {
        // The item's records cannot hold this size: readers would see a
        // damaged archive. The package must not be committed any more.
        refuseCommit();
        throwException(tooLargeMessage, itemCause(FailureCause(), FailureDetail::ItemNeedsZip64));
    }
    if (parallelDeflate) {
        parallelDeflate->write(reinterpret_cast<const unsigned char*>(buffer), count);
        bytesWritten += count;
        return count;
    }
    if (crcOfBytes) {
        crc = detail::updateCrc32(crc, reinterpret_cast<const unsigned char*>(buffer), count);
    }
    const bool written =
        compressor == nullptr ? writer->write(buffer, count) : compressor->compress(buffer, count, sink());
    if (!written) {
        // Part of the item is missing from the archive: nothing may finish
        // it into one that looks whole.
        writer->abandon();
        if (outgrown) {
            throwException(tooLargeMessage, itemCause(FailureCause(), FailureDetail::ItemNeedsZip64));
        }
        if (compressor != nullptr && compressor->failure().reason != FailureReason::Unknown) {
            throwException(message::writeEntry, itemCause(compressor->failure(), FailureDetail::DeflaterFailed));
        }
        // The writer refused the bytes: the system said why, when its file
        // first failed.
        throwException(message::writeEntry, itemCause(writer->failure(), FailureDetail::WriteFailed));
    }
    if (compressor == nullptr) {
        compressedWritten += count;
    }
    bytesWritten += count;
    return count;
}

bool ZipOutputStream::isClosed() {
    return !entryOpen;
}

void ZipOutputStream::flush() {}

void ZipOutputStream::close(bool ignoreErrors) {
    if (!entryOpen) {
        return;
    }
    entryOpen = false;
    if (parallelDeflate) {
        try {
            closeParallel();
        } catch (...) {
            // The failure stays with the package's work: the commit fails.
            if (!ignoreErrors) {
                throw;
            }
        }
        return;
    }
    bool sound;
    if (compressor != nullptr) {
        sound = closeCompressed();
    } else {
        detail::ItemSums sums;
        sums.compressedSize = compressedWritten;
        if (raw) {
            sums.crc = toWrite.crc;
            sums.uncompressedSize = toWrite.uncompressedSize;
        } else if (crcOfBytes) {
            sums.crc = static_cast<std::uint32_t>(crc);
            sums.uncompressedSize = bytesWritten;
        }
        // An item of already compressed bytes that is not a raw copy has no
        // CRC-32 or size of its own to give.
        sound = writer->endItem(sums, false);
    }
    if (outgrown && !ignoreErrors) {
        throwException(tooLargeMessage, itemCause(FailureCause(), FailureDetail::ItemNeedsZip64));
    }
    if (!sound && closeFailure.reason == FailureReason::Unknown) {
        // The deflate went well: the archive's file failed, maybe long
        // before (a full disk at an earlier write), and that is why.
        closeFailure = writer->failure();
        closeFailure.detail = FailureDetail::WriteFailed;
    }
    if (!sound && !ignoreErrors) {
        throwException(message::closeEntryForWrite, itemCause(closeFailure, closeFailure.detail));
    }
}

void ZipOutputStream::withdraw() noexcept {
    if (replaced) {
        return;
    }
    replaced = true;
    try {
        // The item is ended (on the threads too), so that it is whole in
        // the writer and can be taken out.
        close(true);
        if (itemBegun && writer != nullptr) {
            if (package != nullptr) {
                package->finishCompression();
            }
            if (!writer->withdrawItem(toWrite.name)) {
                writer->abandon();
            }
        }
    } catch (...) {
        // The package's work has failed (its commit fails with it), or
        // there was no memory for the name: the item stays, in an archive
        // that is not committed as it is.
        if (writer != nullptr) {
            writer->abandon();
        }
    }
}

bool ZipOutputStream::adoptPrepared(const std::shared_ptr<detail::PreparedDeflate>& prepared) {
    if (!entryOpen || !parallelDeflate || !parallelDeflate->adopt(prepared)) {
        return false;
    }
    bytesWritten = prepared->size();
    return true;
}

FailureCause ZipOutputStream::itemCause(FailureCause cause, FailureDetail detail) const {
    cause.detail = detail;
    return withItem(std::move(cause), -1, toWrite.name);
}

ItemCompressor::Sink ZipOutputStream::sink() {
    return [this](const unsigned char* bytes, std::size_t size) { return handOver(bytes, size); };
}

bool ZipOutputStream::closeCompressed() {
    bool text = false;
    const bool sound = compressor->finish(sink(), text);
    closeFailure = compressor->failure();
    compressor = nullptr;
    // The item is ended in the writer even after a failure, so that the
    // writer can go on (or be finished).
    detail::ItemSums sums;
    sums.crc = static_cast<std::uint32_t>(crc);
    sums.compressedSize = compressedWritten;
    sums.uncompressedSize = bytesWritten;
    const bool ended = writer->endItem(sums, sound && text);
    return sound && ended;
}

// What the queued steps of an item deflating on the package's threads
// share. They run on the package's thread, in order, while the writer is
// open (the package drops queued work before it closes the writer), and
// reach neither the stream nor its part, which may be gone by then. Owner
// only, every field: the steps that reach it are deliver halves, run on the
// package's thread; a pool thread deflates the item's blocks and never
// reaches this record.
struct detail::ParallelItem {
    detail::ArchiveWriter* writer = nullptr;
    detail::PackageSink* package = nullptr;
    bool zip64 = false;
    std::uint64_t compressedWritten = 0;
    // Kept here until the item begins, so that the queued step captures
    // only the item.
    detail::ItemHeader header;
};

void ZipOutputStream::openParallel(detail::OrderedWork& work, int level) {
    // The item's record, shared by this stream and the work queued for it.
    const auto item = std::make_shared<detail::ParallelItem>();
    item->writer = writer;
    item->package = package;
    item->zip64 = zip64;
    item->compressedWritten = 0;
    fillHeader(toWrite, raw, zip64, item->header);
    // The queued steps hold the item through the work (OrderedWork::push's
    // keep, ParallelDeflate's sinkKeep) and reach it by a plain pointer.
    detail::ParallelItem* const shared = item.get();
    // The item begins in the writer when the items before it are complete;
    // with nothing queued that is now, and its failure is thrown here.
    work.push(
        {},
        [shared] {
            if (!shared->writer->beginItem(shared->header)) {
                shared->writer->endItem(detail::ItemSums(), false);
                throwException(message::openEntryForWrite,
                               withItem(withDetail(shared->writer->failure(), FailureDetail::WriteFailed), -1,
                                        shared->header.name));
            }
        },
        1, item);
    itemBegun = true;
    parallelDeflate.emplace(
        work, level,
        [shared](const unsigned char* bytes, std::size_t size, bool last) {
            shared->compressedWritten += size;
            if (!shared->zip64 && format::needsZip64(shared->compressedWritten)) {
                shared->package->refuseCommit(tooLargeMessage);
                throwException(tooLargeMessage, withItem(withDetail(FailureCause(), FailureDetail::ItemNeedsZip64), -1,
                                                         shared->header.name));
            }
            // As without threads, the bytes that end the item are part of
            // its close.
            if (!shared->writer->write(bytes, size)) {
                throwException(last ? message::closeEntryForWrite : message::writeEntry,
                               withItem(withDetail(shared->writer->failure(), FailureDetail::WriteFailed), -1,
                                        shared->header.name));
            }
        },
        item);
    entryOpen = true;
    bytesWritten = 0;
}

void ZipOutputStream::closeParallel() {
    // The stream is done with the deflate however its finish goes.
    struct Release {
        std::optional<detail::ParallelDeflate>& deflate;
        ~Release() { deflate.reset(); }
    } release{parallelDeflate};
    detail::ArchiveWriter* itemWriter = writer;
    parallelDeflate->finish([itemWriter, name = toWrite.name](const detail::DeflateSummary& summary) {
        detail::ItemSums sums;
        sums.crc = summary.crc;
        sums.compressedSize = summary.compressedSize;
        sums.uncompressedSize = summary.size;
        if (!itemWriter->endItem(sums, summary.text)) {
            throwException(message::closeEntryForWrite,
                           withItem(withDetail(itemWriter->failure(), FailureDetail::WriteFailed), -1, name));
        }
    });
}

} // namespace zippackage
} // namespace opc
