// The commit: every new part's item finished, every untouched item copied
// raw, the new archive completed and delivered.
#include "package/PackageCommit.h"

#include "package/ZipPhysicalPackageImpl.h"

#include "base/ZipError.h"
#include "io/ZipPackageReplacement.h"
#include "package/ZipPart.h"
#include "read/SourceCatalogue.h"
#include "write/ArchiveWriter.h"
#include "write/RawCopyLayout.h"

#include <opc/core/Exception.h>
#include <opc/core/Streams.h>
#include <opc/core/StringConversion.h>

#include <algorithm>
#include <istream>
#include <ostream>
#include <set>

namespace opc {
namespace zippackage {
namespace detail {

using opc::interfaces::OpenMode;

namespace {

// A raw copy that goes straight from file to file reports its progress
// after each piece of this size.
constexpr std::uint64_t storedCopyPiece = std::uint64_t(1) << 24;

} // namespace

void PackageCommitter::reportProgress(std::uint64_t bytes) {
    progressDone += bytes;
    if (progressHandler) {
        progressHandler(progressDone, progressTotal);
    }
}

void PackageCommitter::refuse(const std::string& reason) {
    if (refusal.empty()) {
        refusal = reason;
    }
}

void PackageCommitter::commit() {
    auto& impl = PackageAccess::impl(package);
    throwExceptionIf(!refusal.empty(), refusal.c_str());
    // The package file, changed by another program since it was opened, is
    // refused before the long work (deflating cached parts, copying the
    // untouched ones), not only at its end. Items the compression threads
    // still deflate for closed streams reach the archive first, so that the
    // calls of a commit come in one order.
    impl.compression.finish();
    if (impl.files.replacement) {
        refuseIfPackageWrittenSinceOpened(*impl.files.replacement);
    }

    progressDone = 0;
    progressTotal = 0;
    if (package.openMode == OpenMode::ReadWrite) {
        for (const auto& entry : impl.parts.originalParts) {
            if (const auto& source = entry.second->getSourceItem()) {
                progressTotal += source->compressedSize;
            }
        }
        for (const PassedOverItem* item : carriedItems()) {
            progressTotal += item->item.compressedSize;
        }
    }

    for (auto& entry : impl.parts.newParts) {
        ZipPart* part = entry.second.get();
        if (part->isUnwritten()) {
            part->getOutputStream();
        }
        part->closeStreams();
    }
    // Every new item is in the archive, in order, before the raw copies.
    impl.compression.finish();
    if (package.openMode == OpenMode::ReadWrite) {
        try {
            copyOriginalPartsRaw();
        } catch (const opc::Exception&) {
            // Stored bytes that no longer read as listed are most often a
            // package file overwritten in place since it was opened: say so.
            if (impl.files.replacement) {
                refuseIfPackageWrittenSinceOpened(*impl.files.replacement);
            }
            throw;
        }
    }
    package.closeFiles(false);
    deliver();
}

void PackageCommitter::deliver() {
    auto& impl = PackageAccess::impl(package);
    if (package.streamBased) {
        // A seekable output stream holds the new archive already.
        if (impl.files.streamArchive) {
            impl.files.streamArchive->copyTo(*package.outputStream);
        }
        return;
    }
    replacePackageFile(*impl.files.replacement, package.backupSuffix, package.backupName);
}

void PackageCommitter::copyOriginalPartsRaw() {
    auto& impl = PackageAccess::impl(package);
    // Every untouched item keeps its place in the new archive's order (by
    // name) while the copies read the old archive in its own order, front
    // to back: on a disk that is not in the cache a read in name order would
    // jump about the whole file. The sizes are known, so each item's room
    // is laid out before the first copy.
    // The items the listing passed over follow them, in their own order.
    const std::vector<const PassedOverItem*> carried = carriedItems();
    const std::size_t count = impl.parts.originalParts.size() + carried.size();
    // Room that a replaced part's item left among the items written so far
    // is closed up before the copies are laid out after them, so that only
    // those items move.
    ArchiveWriter& writer = *impl.files.destinationZip;
    if (!writer.closeGaps()) {
        throwException(message::writeEntry, writer.failure());
    }
    const std::size_t firstSlot = writer.reserveEntries(count);
    RawCopyLayout layout(writer.end(), firstSlot, count);
    for (auto& entry : impl.parts.originalParts) {
        ZipPart* part = entry.second.get();
        const SourceItem* source = part->getSourceItem();
        throwExceptionIf(source == nullptr, message::openEntryForWrite);
        layout.addPart(part, *source, part->zipItemNameLength());
    }
    for (const PassedOverItem* item : carried) {
        layout.addCarried(*item);
    }
    const std::vector<const RawCopy*> order = layout.inSourceOrder();

    // One header for all the copies: its name keeps its room.
    ItemHeader header;
    ItemSums sums;
    // The stored bytes are read from the source archive's file, open since
    // the package was.
    throwExceptionIf(impl.files.sourceFile == nullptr && !order.empty(), message::readEntry);
    for (const RawCopy* copy : order) {
        // The header is made as the copy goes, and must take the room that
        // was laid out for it.
        if (copy->carried != nullptr) {
            RawCopyLayout::carriedHeader(*copy->carried, header, sums);
        } else {
            copy->part->zipItemName(header.name);
            RawCopyLayout::partHeader(copy->source(), header, sums);
        }
        throwExceptionIf(ArchiveWriter::itemSpan(header, sums) != copy->span, message::openEntryForWrite);
        copyStoredItem(*copy, header, sums);
    }
}

std::vector<const PassedOverItem*> PackageCommitter::carriedItems() const {
    const auto& impl = PackageAccess::impl(package);
    std::vector<const PassedOverItem*> carried;
    if (impl.files.sourceZip == nullptr || impl.files.sourceZip->catalogue().passedOver().empty()) {
        return carried;
    }
    // A part of the same name (a hidden item created anew, say) takes the
    // item's place; names compare as stored.
    std::set<std::string> partItemNames;
    for (const PartCatalogue::PartMap* map : {&impl.parts.originalParts, &impl.parts.newParts}) {
        for (const auto& entry : *map) {
            partItemNames.insert(entry.second->getZipItemName());
        }
    }
    for (const PassedOverItem& item : impl.files.sourceZip->catalogue().passedOver()) {
        if (partItemNames.count(item.storedName) == 0) {
            carried.push_back(&item);
        }
    }
    return carried;
}

void PackageCommitter::copyStoredItem(const RawCopy& copy, const ItemHeader& header, const ItemSums& sums) {
    auto& impl = PackageAccess::impl(package);
    // The stored bytes go from file to file as they are: the listing checked
    // the item's local header and noted where its data start, and the sums
    // are the item's own, so the new local header is final before the copy.
    ArchiveWriter& writer = *impl.files.destinationZip;
    if (!writer.beginPlacedItem(header, sums, copy.offset, copy.slot)) {
        writer.endItem(sums, false);
        // An item of the source archive whose name the writer refuses is
        // not carried over: the commit fails, saying why.
        const char* refusal = writer.nameRefusal();
        throwException(message::openEntryForWrite, refusal != nullptr ? itemNameCause(refusal) : FailureCause());
    }
    const ZipPart::SourceItem& source = copy.source();
    std::uint64_t at = source.dataStart;
    for (std::uint64_t left = source.compressedSize; left > 0;) {
        const std::uint64_t piece = std::min<std::uint64_t>(left, storedCopyPiece);
        const StoredCopy result = writer.copy(*impl.files.sourceFile, at, piece);
        if (result != StoredCopy::Done) {
            // The item stays open and unfinished: the writer can no longer
            // complete this archive.
            const bool readFailed = result == StoredCopy::ReadFailed;
            throwSystemFailure(readFailed ? message::readEntry : message::writeEntry,
                               readFailed ? impl.files.sourceFile->lastError() : writer.lastError());
        }
        at += piece;
        left -= piece;
        reportProgress(piece);
    }
    throwExceptionIf(!writer.endItem(sums, false), message::closeEntryForWrite);
}

} // namespace detail
} // namespace zippackage
} // namespace opc
