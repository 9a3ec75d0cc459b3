// The part streams: one current input stream per reader, one current output
// stream per writer (in direct mode).
#include "package/ZipPhysicalPackageImpl.h"

#include "base/ZipError.h"
#include "io/ZipPackageReplacement.h"

#include "package/ZipPart.h"
#include "read/ZipInputStream.h"
#include "write/CachedOutputStream.h"
#include "write/ZipOutputStream.h"

namespace opc {
namespace zippackage {

using opc::interfaces::OpenMode;

std::unique_ptr<ZipInputStream> ZipPhysicalPackage::createZipInputStream(ZipPart* part) {
    closeCurrentInputStream(false);
    auto stream = std::make_unique<ZipInputStream>(impl->sourceFile != nullptr ? impl->sourceZip.get() : nullptr,
                                                   part->getSourceItem(), part->nameView(), false);
    currentInputStream = stream.get();
    return stream;
}

void ZipPhysicalPackage::destroyZipInputStream(std::unique_ptr<ZipInputStream> stream) {
    if (currentInputStream == stream.get()) {
        currentInputStream = nullptr;
    }
}

void ZipPhysicalPackage::closeCurrentInputStream(bool ignoreErrors) {
    if (currentInputStream != nullptr) {
        currentInputStream->close(ignoreErrors);
        currentInputStream = nullptr;
    }
}

std::unique_ptr<ZipOutputStream> ZipPhysicalPackage::createZipOutputStream(ZipPart* part) {
    // In direct mode what the caller writes is deflated as it comes (or soon
    // after, on the compression threads), long before the commit: a package
    // file changed meanwhile is refused before that work starts, not only at
    // the commit. (Cache-on-write touches no file before its commit, whose
    // first check is this one.) A write was asked for: the package is
    // changed, and its commit must not go through as if it had been made.
    dirty = true;
    if (openMode == OpenMode::ReadWrite && impl->replacement && !cacheOnWrite) {
        try {
            detail::refuseWritingIfPackageWrittenSinceOpened(*impl->replacement);
        } catch (const opc::Exception& error) {
            // The part stays unwritten, and the commit would write it empty:
            // the commit is refused, by its own check of the package file
            // when that changed, else here.
            if (error.cause().reason != opc::FailureReason::ChangedMeanwhile) {
                impl->refuseCommit(message::openEntryForWrite);
            }
            throw;
        }
    }
    if (openMode == OpenMode::ReadWrite) {
        const std::u16string name = part->getName();
        const auto found = impl->parts.originalParts.find(name);
        if (found != impl->parts.originalParts.end()) {
            detail::PartPtr source = std::move(found->second);
            impl->parts.originalParts.erase(found);
            detail::PartPtr displaced;
            if (source.get() == part) {
                displaced = detail::PartCatalogue::place(impl->parts.newParts, std::move(source));
            } else {
                // part already sits in newParts; the source record of its name
                // is no longer copied at commit.
                displaced = std::move(source);
            }
            impl->retirePart(std::move(displaced));
        }
    }
    if (cacheOnWrite) {
        // The part's stream lives in the memory of the part records.
        return std::unique_ptr<ZipOutputStream>(new (&impl->parts.partRecords) CachedOutputStream(
            impl->destinationZip.get(), impl.get(), part->itemToWrite()));
    }
    closeCurrentOutputStream(false);
    std::unique_ptr<ZipOutputStream> stream(new (&impl->parts.partRecords) ZipOutputStream(
        impl->destinationZip.get(), impl.get(), part->itemToWrite(), false, true));
    currentOutputStream = stream.get();
    return stream;
}

void ZipPhysicalPackage::destroyZipOutputStream(std::unique_ptr<ZipOutputStream> stream) {
    if (currentOutputStream == stream.get()) {
        currentOutputStream = nullptr;
    }
}

void ZipPhysicalPackage::closeCurrentOutputStream(bool ignoreErrors) {
    if (currentOutputStream != nullptr) {
        currentOutputStream->close(ignoreErrors);
        currentOutputStream = nullptr;
    }
}

void ZipPhysicalPackage::Impl::retirePart(detail::PartPtr part) {
    if (!part) {
        return;
    }
    // Kept first: the caller may hold the part and its streams until the
    // package closes.
    ZipPart& retired = *part;
    parts.retiredParts.push_back(std::move(part));
    if (package.currentInputStream != nullptr && package.currentInputStream == retired.heldInputStream()) {
        package.closeCurrentInputStream(true);
    }
    if (package.currentOutputStream != nullptr && package.currentOutputStream == retired.heldOutputStream()) {
        // Withdrawn, not finished: its item leaves the archive.
        package.currentOutputStream = nullptr;
    }
    retired.retire();
}

} // namespace zippackage
} // namespace opc
