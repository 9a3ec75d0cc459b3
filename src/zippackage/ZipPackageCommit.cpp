// The commit: every new part's item finished, every untouched item copied
// raw, the new archive completed and delivered.
#include "ZipPhysicalPackageImpl.h"

#include "ArchiveWriter.h"
#include "ZipError.h"
#include "ZipInputStream.h"
#include "ZipOutputStream.h"
#include "ZipPackageReplacement.h"
#include "ZipPart.h"
#include "format/ByteCursor.h"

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

constexpr std::size_t copyBufferSize = 65536;
// A raw copy that goes straight from file to file reports its progress
// after each piece of this size.
constexpr std::uint64_t storedCopyPiece = std::uint64_t(1) << 24;

// While it lives, the local file system reports the final copy's bytes
// through the package's progress handler, after those of the raw copies.
class CopyProgressScope {
public:
    // before and total: the bytes moved and to move before the final copy.
    CopyProgressScope(FileSystemOps& fileSystem, const ZipPhysicalPackage::ProgressHandler& handler,
                      std::uint64_t before, std::uint64_t total)
        : local(handler ? dynamic_cast<LocalFileSystemOps*>(&fileSystem) : nullptr) {
        if (local != nullptr) {
            local->setCopyProgress([&handler, before, total](std::uint64_t done, std::uint64_t all) {
                handler(before + done, total + all);
            });
        }
    }
    ~CopyProgressScope() {
        if (local != nullptr) {
            local->setCopyProgress(nullptr);
        }
    }
    CopyProgressScope(const CopyProgressScope&) = delete;
    CopyProgressScope& operator=(const CopyProgressScope&) = delete;

private:
    LocalFileSystemOps* local;
};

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
    if (openMode == OpenMode::ReadWrite) {
        impl->copyOriginalPartsRaw();
    }
    closeFiles(false);

    const std::u16string newArchive = destinationTempFile->getFileName();
    if (streamBased) {
        std::shared_ptr<std::istream> archive =
            fileSystem->createInputStream(newArchive, std::ios_base::in | std::ios_base::binary);
        opc::StreamHelper::copyStreamToStream(*archive, *outputStream);
        return;
    }
    const CopyProgressScope progress(*fileSystem, impl->progressHandler, impl->progressDone, impl->progressTotal);
    detail::replacePackageFile(*fileSystem, packagePath, newArchive, backupSuffix, &impl->faultHook, backupName);
}

void ZipPhysicalPackage::Impl::copyOriginalPartsRaw() {
    // Every untouched item keeps its place in the new archive's order (by
    // name) while the copies read the old archive in its own order, front
    // to back: on a disk that is not in the cache a read in name order would
    // jump about the whole file. The sizes are known, so each item's room
    // is laid out before the first copy.
    struct Copy {
        ZipPart* part;
        detail::ItemHeader header;
        std::uint64_t sourceOffset;
        std::uint64_t offset;
        std::size_t slot;
    };
    std::vector<Copy> copies;
    copies.reserve(originalParts.size());
    std::size_t slot = destinationZip->reserveEntries(originalParts.size());
    std::uint64_t offset = destinationZip->end();
    for (auto& entry : originalParts) {
        ZipPart* part = entry.second.get();
        detail::ItemHeader header;
        detail::ItemSums sums;
        throwExceptionIf(!ZipOutputStream::rawCopyLayout(part, header, sums), "Could not open zip entry for write");
        const std::uint64_t span = detail::ArchiveWriter::itemSpan(header, sums);
        copies.push_back(Copy{part, std::move(header), part->getSourceItem()->dataStart, offset, slot++});
        offset += span;
    }
    std::vector<Copy*> order;
    order.reserve(copies.size());
    for (Copy& copy : copies) {
        order.push_back(&copy);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const Copy* a, const Copy* b) { return a->sourceOffset < b->sourceOffset; });

    std::vector<char> buffer;
    for (Copy* next : order) {
        Copy& copy = *next;
        ZipPart* part = copy.part;
        const auto& source = part->getSourceItem();
        ZipOutputStream out(destinationZip.get(), part, true, false);
        out.openPlaced(std::move(copy.header), copy.offset, copy.slot);
        // The listing checked the item's local header and noted where its
        // data starts: the reader need not find and check them again.
        if (sourceFile != nullptr && out.takesStoredBytes()) {
            std::uint64_t at = source->dataStart;
            for (std::uint64_t left = source->compressedSize; left > 0;) {
                const std::uint64_t piece = std::min<std::uint64_t>(left, storedCopyPiece);
                out.writeStoredBytes(*sourceFile, at, piece);
                at += piece;
                left -= piece;
                reportProgress(piece);
            }
            out.close(false);
            continue;
        }
        ZipInputStream in(sourceFile != nullptr ? sourceZip.get() : nullptr, part, true);
        buffer.resize(copyBufferSize);
        while (!in.isEOF() && !out.isClosed()) {
            const std::int64_t count = in.read(buffer.data(), buffer.size());
            if (count == 0) {
                break;
            }
            if (out.write(buffer.data(), static_cast<std::size_t>(count)) == 0) {
                break;
            }
            reportProgress(static_cast<std::uint64_t>(count));
        }
        out.close(false);
        in.close(false);
    }
}

} // namespace zippackage
} // namespace opc
