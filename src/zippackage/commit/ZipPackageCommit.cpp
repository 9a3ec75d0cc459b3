// The commit: every new part's item finished, every untouched item copied
// raw, the new archive completed and delivered.
#include "package/ZipPhysicalPackageImpl.h"

#include "commit/ZipPackageReplacement.h"
#include "package/ZipError.h"
#include "package/ZipPart.h"
#include "write/ArchiveWriter.h"
#include "write/ZipOutputStream.h"

#include <opc/core/Exception.h>
#include <opc/core/FileSystemOps.h>
#include <opc/core/StreamHelper.h>
#include <opc/core/Streams.h>
#include <opc/core/StringConversion.h>
#include <opc/core/TempfileGuard.h>

#include <algorithm>
#include <istream>
#include <ostream>

namespace opc {
namespace zippackage {

using opc::interfaces::OpenMode;

namespace {

// A raw copy that goes straight from file to file reports its progress
// after each piece of this size.
constexpr std::uint64_t storedCopyPiece = std::uint64_t(1) << 24;

} // namespace

void ZipPhysicalPackage::setProgressHandler(ProgressHandler handler) {
    impl->progressHandler = std::move(handler);
}

void ZipPhysicalPackage::Impl::reportProgress(std::uint64_t bytes) {
    progressDone += bytes;
    if (progressHandler) {
        progressHandler(progressDone, progressTotal);
    }
}

void ZipPhysicalPackage::Impl::refuseCommit(const std::string& reason) {
    if (commitRefusal.empty()) {
        commitRefusal = reason;
    }
}

void ZipPhysicalPackage::commitChanges() {
    throwExceptionIf(!impl->commitRefusal.empty(), impl->commitRefusal.c_str());

    impl->progressDone = 0;
    impl->progressTotal = 0;
    if (openMode == OpenMode::ReadWrite) {
        for (const auto& entry : impl->originalParts) {
            if (const auto& source = entry.second->getSourceItem()) {
                impl->progressTotal += source->compressedSize;
            }
        }
    }

    for (auto& entry : impl->newParts) {
        ZipPart* part = entry.second.get();
        if (part->isUnwritten()) {
            part->getOutputStream();
        }
        part->closeStreams();
    }
    // Every new item is in the archive, in order, before the raw copies.
    impl->finishCompression();
    if (openMode == OpenMode::ReadWrite) {
        try {
            impl->copyOriginalPartsRaw();
        } catch (const opc::Exception&) {
            // Stored bytes that no longer read as listed are most often a
            // package file overwritten in place since it was opened: say so.
            if (impl->replacement) {
                detail::refuseIfPackageWrittenSinceOpened(*impl->replacement);
            }
            throw;
        }
    }
    closeFiles(false);

    if (streamBased) {
        std::shared_ptr<std::istream> archive = fileSystem->createInputStream(
            destinationTempFile->getFileName(), std::ios_base::in | std::ios_base::binary);
        opc::StreamHelper::copyStreamToStream(*archive, *outputStream);
        return;
    }
    detail::replacePackageFile(*impl->replacement, backupSuffix, backupName);
}

void ZipPhysicalPackage::Impl::copyOriginalPartsRaw() {
    // Every untouched item keeps its place in the new archive's order (by
    // name) while the copies read the old archive in its own order, front
    // to back: on a disk that is not in the cache a read in name order would
    // jump about the whole file. The sizes are known, so each item's room
    // is laid out before the first copy.
    std::vector<RawCopy> copies;
    copies.reserve(originalParts.size());
    std::size_t slot = destinationZip->reserveEntries(originalParts.size());
    std::uint64_t offset = destinationZip->end();
    for (auto& entry : originalParts) {
        ZipPart* part = entry.second.get();
        throwExceptionIf(part->getSourceItem() == nullptr, "Could not open zip entry for write");
        const std::uint64_t span = ZipOutputStream::rawCopySpan(*part);
        copies.push_back(RawCopy{part, offset, span, slot++});
        offset += span;
    }
    std::vector<RawCopy*> order;
    order.reserve(copies.size());
    for (RawCopy& copy : copies) {
        order.push_back(&copy);
    }
    const auto bySource = [](const RawCopy* a, const RawCopy* b) {
        return a->part->getSourceItem()->dataStart < b->part->getSourceItem()->dataStart;
    };
    // Most archives list their items in the order they are stored.
    if (!std::is_sorted(order.begin(), order.end(), bySource)) {
        std::stable_sort(order.begin(), order.end(), bySource);
    }

    // One header for all the copies: its name keeps its room.
    detail::ItemHeader header;
    detail::ItemSums sums;
    // The stored bytes are read from the source archive's file, open since
    // the package was.
    throwExceptionIf(sourceFile == nullptr && !order.empty(), "Could not read zip entry");
    for (const RawCopy* copy : order) {
        // The header is made as the copy goes, and must take the room that
        // was laid out for it.
        throwExceptionIf(!ZipOutputStream::rawCopyLayout(copy->part, header, sums) ||
                             detail::ArchiveWriter::itemSpan(header, sums) != copy->span,
                         "Could not open zip entry for write");
        copyStoredItem(*copy, header, sums);
    }
}

void ZipPhysicalPackage::Impl::copyStoredItem(const RawCopy& copy, const detail::ItemHeader& header,
                                              const detail::ItemSums& sums) {
    // The stored bytes go from file to file as they are: the listing checked
    // the item's local header and noted where its data start, and the sums
    // are the item's own, so the new local header is final before the copy.
    detail::ArchiveWriter& writer = *destinationZip;
    if (!writer.beginPlacedItem(header, sums, copy.offset, copy.slot)) {
        writer.endItem(sums, false);
        throwException("Could not open zip entry for write");
    }
    const ZipPart::SourceItem& source = *copy.part->getSourceItem();
    std::uint64_t at = source.dataStart;
    for (std::uint64_t left = source.compressedSize; left > 0;) {
        const std::uint64_t piece = std::min<std::uint64_t>(left, storedCopyPiece);
        const detail::StoredCopy result = writer.copy(*sourceFile, at, piece);
        if (result != detail::StoredCopy::Done) {
            // The item stays open and unfinished: the writer can no longer
            // complete this archive.
            throwException(result == detail::StoredCopy::ReadFailed ? "Could not read zip entry"
                                                                    : "Could not write zip entry");
        }
        at += piece;
        left -= piece;
        reportProgress(piece);
    }
    throwExceptionIf(!writer.endItem(sums, false), "Could not close zip entry for write");
}

} // namespace zippackage
} // namespace opc
