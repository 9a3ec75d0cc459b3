// Construction, opening, closing, the part streams, the parts and the small
// accessors of the package.
#include "package/ZipPhysicalPackageImpl.h"

#include "base/ZipError.h"
#include "io/ZipPackageReplacement.h"
#include "read/ZipInputStream.h"
#include "write/CachedOutputStream.h"
#include "write/ItemCompressor.h"
#include "write/ParallelDeflate.h"
#include "write/ZipOutputStream.h"

#include <opc/core/Exception.h>
#include <opc/core/FileSystemOps.h>
#include <opc/core/Streams.h>
#include <opc/core/StringConversion.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cerrno>
#include <istream>
#include <ostream>
#include <typeinfo>
#include <utility>

namespace opc {
namespace zippackage {

using opc::interfaces::CompressionType;
using opc::interfaces::IPhysicalInputStream;
using opc::interfaces::IPhysicalOutputStream;
using opc::interfaces::IPhysicalPart;
using opc::interfaces::IPhysicalPartInfo;
using opc::interfaces::OpenMode;

const char* const ZipPhysicalPackage::CONTENT_TYPE_FILE_NAME = "[Content_Types].xml";

ZipPhysicalPackage::Impl::Impl(ZipPhysicalPackage& package) : package(package) {}

ZipPhysicalPackage::Impl::~Impl() = default;

ZipPhysicalPackage::ZipPhysicalPackage(const std::u16string& path, bool cacheOnWrite,
                                       const std::u16string& backupSuffix)
    : cacheOnWrite(cacheOnWrite), backupSuffix(backupSuffix), ownedFileSystem(std::make_unique<LocalFileSystemOps>()),
      fileSystem(ownedFileSystem.get()), impl(std::make_unique<Impl>(*this)) {
    packagePath = fileSystem->normalizePath(path);
    init();
}

ZipPhysicalPackage::ZipPhysicalPackage(opc::InputStream& in, opc::OutputStream& out, bool cacheOnWrite)
    : ZipPhysicalPackage(in, out, cacheOnWrite, StreamUse::Copy) {}

ZipPhysicalPackage::ZipPhysicalPackage(opc::InputStream& in, opc::OutputStream& out, bool cacheOnWrite, StreamUse use)
    : streamBased(true), hasInputStream(true), inputStream(&in), hasOutputStream(true), outputStream(&out),
      cacheOnWrite(cacheOnWrite), openMode(OpenMode::ReadWrite),
      ownedFileSystem(std::make_unique<LocalFileSystemOps>()), fileSystem(ownedFileSystem.get()),
      impl(std::make_unique<Impl>(*this)) {
    impl->files.streamUse = use;
    init();
}

ZipPhysicalPackage::ZipPhysicalPackage(opc::OutputStream& out, bool cacheOnWrite)
    : ZipPhysicalPackage(out, cacheOnWrite, StreamUse::Copy) {}

ZipPhysicalPackage::ZipPhysicalPackage(opc::OutputStream& out, bool cacheOnWrite, StreamUse use)
    : streamBased(true), hasOutputStream(true), outputStream(&out), cacheOnWrite(cacheOnWrite),
      ownedFileSystem(std::make_unique<LocalFileSystemOps>()), fileSystem(ownedFileSystem.get()),
      impl(std::make_unique<Impl>(*this)) {
    impl->files.streamUse = use;
    init();
}

ZipPhysicalPackage::ZipPhysicalPackage(opc::InputStream& in) : ZipPhysicalPackage(in, StreamUse::Copy) {}

ZipPhysicalPackage::ZipPhysicalPackage(opc::InputStream& in, StreamUse use)
    : streamBased(true), hasInputStream(true), inputStream(&in), openMode(OpenMode::Read),
      ownedFileSystem(std::make_unique<LocalFileSystemOps>()), fileSystem(ownedFileSystem.get()),
      impl(std::make_unique<Impl>(*this)) {
    impl->files.streamUse = use;
    init();
}

void ZipPhysicalPackage::init() {
    opened = false;
    dirty = false;
    impl->files.reset();
    currentInputStream = nullptr;
    currentOutputStream = nullptr;
    contentTypesPartName = opc::toString("/", true) + opc::toStringFromASCIIStringLiteral(CONTENT_TYPE_FILE_NAME);
}

void ZipPhysicalPackage::open(OpenMode const& mode) {
    if (isOpen()) {
        return;
    }
    openMode = mode;
    try {
        if (mode == OpenMode::Read || mode == OpenMode::ReadWrite) {
            impl->openReadingSide();
        }
        if (mode == OpenMode::Write || mode == OpenMode::ReadWrite) {
            impl->openWritingSide();
        }
        opened = true;
    } catch (...) {
        if (!opened) {
            closeFiles(true);
            cleanup();
        }
        throw;
    }
}

void ZipPhysicalPackage::Impl::openReadingSide() {
    if (!package.streamBased) {
        if (!package.fileSystem->exists(package.packagePath) || package.fileSystem->isFolder(package.packagePath)) {
            throw opc::Exception(message::packageDoesNotExist,
                                 boost::system::error_code(ENOENT, boost::system::generic_category()));
        }
        files.openSourceFile(opc::detail::makeNativePath(package.packagePath), package.openMode == OpenMode::ReadWrite);
    } else {
        throwExceptionIf(!package.hasInputStream, message::inputStreamNotProvided);
        files.openSourceStream(*package.inputStream);
    }
    package.readOriginalParts();
    package.getContentTypesPart();
}

void ZipPhysicalPackage::Impl::openWritingSide() {
    if (package.streamBased) {
        throwExceptionIf(!package.hasOutputStream, message::outputStreamNotProvided);
        files.openDestinationStream(*package.outputStream);
    } else {
        files.openDestinationFile(opc::detail::makeNativePath(package.packagePath));
    }
    if (package.openMode == OpenMode::Write) {
        const ZipPartInfo info(CompressionType::DefaultCompression, boost::posix_time::second_clock::local_time(), 0, 0,
                               false, false, u"", u"");
        package.createPart(package.contentTypesPartName, u"", info);
    }
}

bool ZipPhysicalPackage::isOpen() const {
    return opened;
}

bool ZipPhysicalPackage::isDirty() {
    return dirty;
}

opc::FileSystemOps* ZipPhysicalPackage::getFSImpl() {
    return fileSystem;
}

std::u16string ZipPhysicalPackage::getNameUsedForBackup() const {
    return backupName;
}

void ZipPhysicalPackage::useFileSystem(opc::FileSystemOps& replacement) {
    fileSystem = &replacement;
}

ZipPhysicalPackage::~ZipPhysicalPackage() {
    try {
        close(true);
    } catch (...) {
        // A destructor reports nothing; close has released everything anyway.
    }
}

void ZipPhysicalPackage::close(bool discardChanges) {
    if (!isOpen()) {
        return;
    }
    opened = false;
    try {
        closeCurrentInputStream(discardChanges);
        closeCurrentOutputStream(discardChanges);
        if (openMode == OpenMode::Read) {
            closeFiles(true);
        } else if (isDirty() && !discardChanges) {
            commitChanges();
        } else {
            revertChanges();
        }
    } catch (...) {
        // Handles a failed step left open are closed, so that nothing leaks.
        closeFiles(true);
        cleanup();
        throw;
    }
    cleanup();
}

void ZipPhysicalPackage::closeFiles(bool ignoreErrors) {
    // Work still queued on the compression threads writes into the new
    // archive: it goes first.
    impl->compression.stop();
    impl->files.close(ignoreErrors);
}

void ZipPhysicalPackage::revertChanges() {
    closeFiles(true);
    if (streamBased && openMode == OpenMode::ReadWrite) {
        impl->files.copyInputTo(*outputStream);
    }
}

// The part streams: one current input stream per reader, one current output
// stream per writer (in direct mode).

std::unique_ptr<ZipInputStream> ZipPhysicalPackage::createZipInputStream(ZipPart* part) {
    closeCurrentInputStream(false);
    auto stream =
        std::make_unique<ZipInputStream>(impl->files.sourceFile != nullptr ? impl->files.sourceZip.get() : nullptr,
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
    if (openMode == OpenMode::ReadWrite && impl->files.replacement && !cacheOnWrite) {
        try {
            detail::refuseWritingIfPackageWrittenSinceOpened(*impl->files.replacement);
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
        impl->retirePart(impl->parts.rewrite(part));
    }
    if (cacheOnWrite) {
        return std::make_unique<CachedOutputStream>(impl->files.destinationZip.get(), impl.get(), part->itemToWrite());
    }
    closeCurrentOutputStream(false);
    auto stream = std::make_unique<ZipOutputStream>(impl->files.destinationZip.get(), impl.get(), part->itemToWrite(),
                                                    false, true);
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

// The parts: the catalogue (detail::PartCatalogue) holds them; a part that
// leaves it stays valid for its caller (Impl::retirePart).

void ZipPhysicalPackage::readOriginalParts() {
    // The catalogue read the directory and checked every item when the
    // source archive was opened; here each file item becomes a record.
    throwExceptionIf(impl->files.sourceZip == nullptr, message::seekToEntry);
    impl->parts.readOriginalParts(this, impl->files.sourceZip->catalogue());
}

std::vector<IPhysicalPart*> ZipPhysicalPackage::getParts() {
    return impl->parts.list(contentTypesPartName);
}

ZipPart* ZipPhysicalPackage::getContentTypesPart() const {
    ZipPart* part = impl->parts.findPart(contentTypesPartName);
    throwExceptionIf(part == nullptr, message::contentTypesMissing);
    return part;
}

IPhysicalPart* ZipPhysicalPackage::getPart(const std::u16string& name) {
    return impl->parts.findPart(name);
}

ZipPartInfo ZipPhysicalPackage::getPartInfo(const std::u16string& name) const {
    // A value made for the asking: listing many parts keeps no record for
    // each.
    return impl->parts.existingPart(name).partInfoValue();
}

bool ZipPhysicalPackage::hasContentTypeStream() const {
    return true;
}

IPhysicalInputStream* ZipPhysicalPackage::getContentTypeInputStream() {
    return getContentTypesPart()->getInputStream();
}

IPhysicalOutputStream* ZipPhysicalPackage::getContentTypeOutputStream() {
    dirty = true;
    return getContentTypesPart()->getOutputStream();
}

IPhysicalPart* ZipPhysicalPackage::createPart(std::u16string const& name, std::u16string const& contentType,
                                              IPhysicalPartInfo const& info) {
    auto [created, displaced] = impl->parts.create(this, name, contentType, info);
    impl->retirePart(std::move(displaced));
    dirty = true;
    return created;
}

void ZipPhysicalPackage::deletePart(std::u16string const& name) {
    detail::PartPtr part = impl->parts.takeOriginal(name);
    try {
        part->closeStreams();
    } catch (...) {
        // The part is gone from the package either way; it must not leave a
        // current-stream pointer behind when it is destroyed.
        impl->retirePart(std::move(part));
        throw;
    }
    part.reset();
    dirty = true;
}

void ZipPhysicalPackage::renamePart(const std::u16string& from, const std::u16string& to) {
    throwExceptionIf(from == contentTypesPartName || to == contentTypesPartName,
                     "The content types part cannot be renamed");
    detail::PartPtr part = impl->parts.rename(this, from, to);
    dirty = true;
    // The record under the old name stays valid for its caller until the
    // package closes, its streams (held by the caller, so kept) failing with
    // "Part was replaced".
    impl->retirePart(std::move(part));
}

std::uint64_t ZipPhysicalPackage::getCompressedSize(const std::u16string& name) const {
    return impl->parts.compressedSize(name);
}

namespace {

// The record behind a part that the caller says is this package's.
const ZipPart& recordOf(const ZipPhysicalPackage* package, const IPhysicalPart& part) {
    // Compared by its exact type, which is cheaper than a dynamic_cast once
    // a part; the package makes no other kind of part.
    throwExceptionIf(typeid(part) != typeid(ZipPart), message::partDoesNotExist);
    const auto& record = static_cast<const ZipPart&>(part);
    throwExceptionIf(record.getPackage() != package, message::partDoesNotExist);
    return record;
}

} // namespace

ZipPartDetails ZipPhysicalPackage::getPartDetails(const IPhysicalPart& part) const {
    return recordOf(this, part).detailsValue();
}

std::uint64_t ZipPhysicalPackage::getCompressedSize(const IPhysicalPart& part) const {
    // A created part has no item of the source archive; a part of the
    // archive keeps its item however it was renamed.
    const ZipPart::SourceItem* source = recordOf(this, part).getSourceItem();
    return source ? source->compressedSize : 0;
}

std::vector<std::u16string> ZipPhysicalPackage::getDuplicateItemNames() const {
    return impl->parts.duplicateItemNames;
}

void ZipPhysicalPackage::commitChanges() {
    impl->committer.commit();
}

void ZipPhysicalPackage::setProgressHandler(ProgressHandler handler) {
    impl->committer.setProgressHandler(std::move(handler));
}

void ZipPhysicalPackage::setCompressionThreads(unsigned threads) {
    impl->compression.setThreads(threads);
}

void ZipPhysicalPackage::cleanup() {
    impl->reset();
    opened = false;
    dirty = false;
    currentInputStream = nullptr;
    currentOutputStream = nullptr;
}

void ZipPhysicalPackage::Impl::reset() {
    compression.stop();
    parts.clear();
    compression.releaseCompressor();
    files.reset();
    committer.reset();
}

} // namespace zippackage
} // namespace opc
