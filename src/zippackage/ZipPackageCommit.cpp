// The commit: every new part's item finished, every untouched item copied
// raw, the new archive completed and delivered.
#include "ZipPhysicalPackageImpl.h"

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

constexpr std::uint64_t endRecordSignature = 0x06054b50;
constexpr std::uint64_t zip64EndRecordSignature = 0x06064b50;
constexpr std::uint64_t zip64LocatorSignature = 0x07064b50;
constexpr std::uint64_t centralHeaderSignature = 0x02014b50;
constexpr std::size_t endRecordSize = 22;
constexpr std::size_t locatorSize = 20;
constexpr std::size_t centralHeaderSize = 46;

// minizip writes the ZIP64 end of central directory record only when the
// directory starts beyond 4 GiB, never for the number of items alone: an
// archive of more than 65,535 items would tell readers "65,535 or more", and
// most then give up on it. Adds that record and its locator to the finished
// archive at nativePath when it needs them; leaves every other archive as it
// is. Throws opc::Exception "Could not close destination package" when the
// file cannot be read or written.
void completeEndRecord(const std::string& nativePath, const detail::FileFaultHook* hook) {
    std::unique_ptr<detail::File> file = detail::File::open(nativePath, detail::File::Access::ReadWrite, hook);
    throwExceptionIf(file == nullptr, "Could not close destination package");
    bool sound = file->seek(0, detail::File::Origin::End);
    const std::uint64_t size = sound ? file->position() : 0;
    char end[endRecordSize];
    // The writer puts no comment after the end record, so it closes the file.
    if (sound && size >= endRecordSize && file->readAt(size - endRecordSize, end, endRecordSize) &&
        detail::readLittle(end, 4) == endRecordSignature && detail::readLittle(end + 10, 2) == 0xFFFF) {
        char locator[locatorSize];
        const bool hasLocator = size >= endRecordSize + locatorSize &&
                                file->readAt(size - endRecordSize - locatorSize, locator, locatorSize) &&
                                detail::readLittle(locator, 4) == zip64LocatorSignature;
        const std::uint64_t directorySize = detail::readLittle(end + 12, 4);
        const std::uint64_t directoryStart = detail::readLittle(end + 16, 4);
        if (!hasLocator && directoryStart != 0xFFFFFFFF) {
            // Count the items: the end record can only say "65,535 or more".
            std::uint64_t at = directoryStart;
            std::uint64_t count = 0;
            char header[centralHeaderSize];
            while (sound && at < directoryStart + directorySize) {
                sound = file->readAt(at, header, centralHeaderSize) &&
                        detail::readLittle(header, 4) == centralHeaderSignature;
                at += centralHeaderSize + detail::readLittle(header + 28, 2) + detail::readLittle(header + 30, 2) +
                      detail::readLittle(header + 32, 2);
                ++count;
            }
            if (sound && count > 0xFFFF) {
                // The ZIP64 end record and its locator take the place of the
                // end record, which follows them again.
                const std::uint64_t recordAt = size - endRecordSize;
                std::vector<char> tail;
                detail::appendLittle(tail, zip64EndRecordSignature, 4);
                detail::appendLittle(tail, 44, 8); // size of the rest of the record
                detail::appendLittle(tail, 45, 2); // made by: version 4.5
                detail::appendLittle(tail, 45, 2); // needed to extract: 4.5
                detail::appendLittle(tail, 0, 4);  // this disk
                detail::appendLittle(tail, 0, 4);  // disk of the directory
                detail::appendLittle(tail, count, 8);
                detail::appendLittle(tail, count, 8);
                detail::appendLittle(tail, directorySize, 8);
                detail::appendLittle(tail, directoryStart, 8);
                detail::appendLittle(tail, zip64LocatorSignature, 4);
                detail::appendLittle(tail, 0, 4); // disk of the ZIP64 end record
                detail::appendLittle(tail, recordAt, 8);
                detail::appendLittle(tail, 1, 4); // disks in all
                tail.insert(tail.end(), end, end + endRecordSize);
                sound = file->seek(static_cast<std::int64_t>(recordAt), detail::File::Origin::Start) &&
                        file->write(tail.data(), tail.size());
            }
        }
    }
    const bool closed = file->close();
    throwExceptionIf(!sound || !closed, "Could not close destination package");
}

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
    patchDirectory(opc::detail::makeNativePath(newArchive),
                   impl->compressor ? std::move(impl->compressor->textItems) : std::vector<std::uint64_t>(),
                   std::move(impl->storedSizes), &impl->faultHook);
    impl->storedSizes.clear();
    completeEndRecord(opc::detail::makeNativePath(newArchive), &impl->faultHook);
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
    std::vector<char> buffer;
    for (auto& entry : originalParts) {
        ZipPart* part = entry.second.get();
        const auto& source = part->getSourceItem();
        ZipOutputStream out(destinationZip, part, true, true);
        // The listing checked the item's local header and noted where its
        // data starts: the reader need not find and check them again.
        if (sourceFile != nullptr && source && !source->readDirectly && out.takesStoredBytes(source->compressedSize)) {
            std::uint64_t offset = source->dataStart;
            for (std::uint64_t left = source->compressedSize; left > 0;) {
                const std::uint64_t piece = std::min<std::uint64_t>(left, storedCopyPiece);
                out.writeStoredBytes(*sourceFile, offset, piece);
                offset += piece;
                left -= piece;
                reportProgress(piece);
            }
            out.close(false);
            continue;
        }
        ZipInputStream in(sourceZip, part, true);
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
