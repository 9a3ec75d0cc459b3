/*
 * Opens a ZIP package from a file or stream, keeps a record per listed part, and on close builds a
 * new archive for the package path or output stream. Opening fills originalParts from the source
 * directory, while created and rewritten parts live in newParts. Part streams share one minizip
 * handle for reading and one for writing, so the current-stream pointers track who holds them. A
 * commit finishes the new parts, copies the remaining originals still compressed, closes and
 * patches the archive, then delivers it. Until that last step the work stays in a temporary file.
 */
#include <opc/zippackage/ZipPhysicalPackage.h>

#include "CachedOutputStream.h"
#include "ZipDirectoryExtent.h"
#include "ZipError.h"
#include "ZipFileIO.h"
#include "ZipInputStream.h"
#include "ZipOutputStream.h"
#include "ZipPart.h"
#include "ZipPartInfoImpl.h"

#include <opc/core/Exception.h>
#include <opc/core/FileSystemOps.h>
#include <opc/core/StreamHelper.h>
#include <opc/core/Streams.h>
#include <opc/core/StringConversion.h>
#include <opc/core/TempfileGuard.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <istream>
#include <ostream>
#include <sys/stat.h>
#include <unzip.h>
#include <zip.h>

namespace opc {
namespace zippackage {

using opc::interfaces::CompressionType;
using opc::interfaces::IPhysicalInputStream;
using opc::interfaces::IPhysicalOutputStream;
using opc::interfaces::IPhysicalPart;
using opc::interfaces::IPhysicalPartInfo;
using opc::interfaces::OpenMode;

const char* const ZipPhysicalPackage::CONTENT_TYPE_FILE_NAME = "[Content_Types].xml";

namespace {

// Chunk size for raw copies that pass through a reader and a writer stream; direct file-to-file
// copies use storedCopyPiece.
constexpr std::size_t copyBufferSize = 65536;
// A raw copy that goes straight from file to file reports its progress
// after each piece of this size.
constexpr std::uint64_t storedCopyPiece = std::uint64_t(1) << 24;
// Starting size of the name buffer; readOriginalParts enlarges it when an item's name does not
// fit.
constexpr std::size_t nameBufferSize = 1024;
// Fixed part of a central directory entry; the name, extra field and comment follow it and have
// their own lengths.
constexpr std::uint64_t centralHeaderSize = 46;
constexpr unsigned long msDosHost = 0;
constexpr unsigned long skippedMsDosAttributes = 0x1A; // directory, volume label, hidden
// Used when no package file exists yet, and when the path is a symbolic link whose target cannot
// be examined.
constexpr mode_t newPackageMode = 0644;

// Key under which createPart asks a part info for its ZipPartInfoImpl record.
const std::u16string zipInfoKey = u"zipinfo";

boost::system::error_code permissionDenied() {
    return boost::system::error_code(EACCES, boost::system::generic_category());
}

// Moves path to the first free backup name of path+suffix, path+suffix+"2" ...
// path+suffix+"5"; throws the last failure when none can be used.
std::u16string renameToBackup(FileSystemOps& fileSystem, const std::u16string& path, const std::u16string& suffix) {
    for (int attempt = 1;; ++attempt) {
        std::u16string candidate = path + suffix;
        if (attempt >= 2) {
            candidate += opc::toString(std::to_wstring(attempt));
        }
        try {
            fileSystem.rename(path, candidate);
            return candidate;
        } catch (const opc::Exception&) {
            // Failures of attempts 1 to 4 just lead to the next name. The fifth is passed on, so
            // the loop ends by returning or throwing and needs no bound in its header.
            if (attempt == 5) {
                throw;
            }
        }
    }
}

// The permission bits the new package file must get: those of the file it
// replaces. For a symbolic link they are those of the file it points to, not
// the link's own 0777.
mode_t permissionBitsOf(const std::string& nativePath) {
    struct stat info {};
    // lstat looks at the link itself, which stat would follow; that is how the branch below can
    // tell a link from a plain file.
    if (::lstat(nativePath.c_str(), &info) != 0) {
        throw opc::Exception("Could not get attributes or permissions of existing package", permissionDenied());
    }
    if (S_ISLNK(info.st_mode)) {
        struct stat target {};
        return ::stat(nativePath.c_str(), &target) == 0 ? (target.st_mode & 07777) : newPackageMode;
    }
    // The mask drops the file type and keeps the permission, set-ID and sticky bits: 0100640
    // becomes 0640.
    return info.st_mode & 07777;
}

// minizip's reader and writer use separate structures for the same date fields. The values pass
// unchanged, so the month still counts from 0.
tm_zip toZipTime(const tm_unz& date) {
    tm_zip result{};
    result.tm_sec = date.tm_sec;
    result.tm_min = date.tm_min;
    result.tm_hour = date.tm_hour;
    result.tm_mday = date.tm_mday;
    result.tm_mon = date.tm_mon;
    result.tm_year = date.tm_year;
    return result;
}

} // namespace

// ---------------------------------------------------------------------------
// Construction and opening

ZipPhysicalPackage::ZipPhysicalPackage(const std::u16string& path, bool cacheOnWrite,
                                       const std::u16string& backupSuffix)
    : streamBased(false), hasInputStream(false), inputStream(nullptr), hasOutputStream(false), outputStream(nullptr),
      cacheOnWrite(cacheOnWrite), backupSuffix(backupSuffix), dirty(false), opened(false), openMode(OpenMode::Write),
      destinationZip(nullptr), sourceZip(nullptr), currentInputStream(nullptr), currentOutputStream(nullptr),
      ownedFileSystem(std::make_unique<LocalFileSystemOps>()), fileSystem(ownedFileSystem.get()) {
    packagePath = fileSystem->normalizePath(path);
    init();
}

// Both streams are kept by pointer and must outlive an open package: the input is read by open(),
// and the output is written by close(), even by the destructor's discarding close. The mode set
// here is a starting value that open() replaces.
ZipPhysicalPackage::ZipPhysicalPackage(opc::InputStream& in, opc::OutputStream& out, bool cacheOnWrite)
    : streamBased(true), hasInputStream(true), inputStream(&in), hasOutputStream(true), outputStream(&out),
      cacheOnWrite(cacheOnWrite), dirty(false), opened(false), openMode(OpenMode::ReadWrite), destinationZip(nullptr),
      sourceZip(nullptr), currentInputStream(nullptr), currentOutputStream(nullptr),
      ownedFileSystem(std::make_unique<LocalFileSystemOps>()), fileSystem(ownedFileSystem.get()) {
    init();
}

// The output stream gets its bytes at commit; discarding the changes writes nothing to it.
ZipPhysicalPackage::ZipPhysicalPackage(opc::OutputStream& out, bool cacheOnWrite)
    : streamBased(true), hasInputStream(false), inputStream(nullptr), hasOutputStream(true), outputStream(&out),
      cacheOnWrite(cacheOnWrite), dirty(false), opened(false), openMode(OpenMode::Write), destinationZip(nullptr),
      sourceZip(nullptr), currentInputStream(nullptr), currentOutputStream(nullptr),
      ownedFileSystem(std::make_unique<LocalFileSystemOps>()), fileSystem(ownedFileSystem.get()) {
    init();
}

ZipPhysicalPackage::ZipPhysicalPackage(opc::InputStream& in)
    : streamBased(true), hasInputStream(true), inputStream(&in), hasOutputStream(false), outputStream(nullptr),
      cacheOnWrite(false), dirty(false), opened(false), openMode(OpenMode::Read), destinationZip(nullptr),
      sourceZip(nullptr), currentInputStream(nullptr), currentOutputStream(nullptr),
      ownedFileSystem(std::make_unique<LocalFileSystemOps>()), fileSystem(ownedFileSystem.get()) {
    init();
}

void ZipPhysicalPackage::init() {
    opened = false;
    dirty = false;
    destinationZip = nullptr;
    destinationFile = nullptr;
    sourceZip = nullptr;
    sourceFile = nullptr;
    currentInputStream = nullptr;
    currentOutputStream = nullptr;
    // Part names start with a slash and ZIP item names do not, so the catalogue knows this item as
    // "/[Content_Types].xml".
    contentTypesPartName = opc::toString("/", true) + opc::toStringFromASCIIStringLiteral(CONTENT_TYPE_FILE_NAME);
}

void ZipPhysicalPackage::open(OpenMode const& mode) {
    // A second call changes nothing, not even the mode: the package must be closed before it can
    // be opened in another one.
    if (isOpen()) {
        return;
    }
    openMode = mode;
    try {
        // The reading side comes first, so a missing or unreadable source package is reported
        // before a destination archive is created.
        if (mode == OpenMode::Read || mode == OpenMode::ReadWrite) {
            openReadingSide();
        }
        if (mode == OpenMode::Write || mode == OpenMode::ReadWrite) {
            openWritingSide();
        }
        opened = true;
    } catch (...) {
        // close() returns at once for a package that is not open, so a half-finished opening has
        // to release its handles and records here.
        if (!opened) {
            closeFiles(true);
            cleanup();
        }
        throw;
    }
}

void ZipPhysicalPackage::openReadingSide() {
    std::u16string archive;
    if (!streamBased) {
        if (!fileSystem->exists(packagePath) || fileSystem->isFolder(packagePath)) {
            throw opc::Exception("Package does not exist",
                                 boost::system::error_code(ENOENT, boost::system::generic_category()));
        }
        archive = packagePath;
    } else {
        throwExceptionIf(!hasInputStream, "Input stream was not provided");
        // minizip needs random access to the archive, so the input stream is first copied whole
        // into a temporary file.
        sourceTempFile = std::make_unique<opc::util::TempfileGuard>(u"", u"", u"");
        std::shared_ptr<std::ostream> copy =
            fileSystem->createOutputStream(sourceTempFile->getFileName(), std::ios_base::out | std::ios_base::binary);
        opc::StreamHelper::copyStreamToStream(*inputStream, *copy);
        // The writer is let go before minizip opens the file, because bytes still in its buffer
        // would be missing from what the reader sees.
        copy.reset();
        archive = sourceTempFile->getFileName();
    }
    // The address of sourceFile goes to the file functions. copyOriginalPartsRaw later reads
    // stored bytes through that pointer, beside minizip's own handle.
    zlib_filefunc64_def functions = detail::fileFunctions(&sourceFile);
    sourceArchive = opc::detail::makeNativePath(archive);
    sourceZip = unzOpen2_64(sourceArchive.c_str(), &functions);
    throwExceptionIf(sourceZip == nullptr, "Could not open source package");
    readOriginalParts();
    // Called for its exception: an archive without a content types item is refused at opening, not
    // at first use.
    getContentTypesPart();
}

void ZipPhysicalPackage::openWritingSide() {
    if (streamBased) {
        throwExceptionIf(!hasOutputStream, "Output stream was was not provided");
    }
    // The new archive grows in a temporary file, so the package at packagePath stays untouched
    // until the commit has a complete replacement.
    destinationTempFile = std::make_unique<opc::util::TempfileGuard>(u"", u"", u"");
    zlib_filefunc64_def functions = detail::fileFunctions(&destinationFile);
    destinationZip = zipOpen2_64(opc::detail::makeNativePath(destinationTempFile->getFileName()).c_str(),
                                 APPEND_STATUS_CREATE, nullptr, &functions);
    throwExceptionIf(destinationZip == nullptr, "Could not open destination package");
    // In ReadWrite mode this part was read from the source; a new package has to create it.
    // createPart also marks the package dirty, so a new package with no other parts is still
    // written on close.
    if (openMode == OpenMode::Write) {
        const ZipPartInfo info(CompressionType::DefaultCompression, boost::posix_time::second_clock::local_time(), 0, 0,
                               false, false, u"", u"");
        createPart(contentTypesPartName, u"", info);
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
    // The replacement is not owned and must stay alive as long as this package uses it, which
    // includes the close made by the destructor.
    fileSystem = &replacement;
}

void ZipPhysicalPackage::setProgressHandler(ProgressHandler handler) {
    progressHandler = std::move(handler);
}

void ZipPhysicalPackage::reportProgress(std::uint64_t bytes) {
    // The count goes on without a handler; when there is one, it receives the running sum and not
    // the size of the latest piece.
    progressDone += bytes;
    if (progressHandler) {
        progressHandler(progressDone, progressTotal);
    }
}

// ---------------------------------------------------------------------------
// Closing

ZipPhysicalPackage::~ZipPhysicalPackage() {
    try {
        // Destroying an open package discards its changes; saving them takes an earlier
        // close(false).
        close(true);
    } catch (...) {
        // A destructor reports nothing; close has released everything anyway.
    }
}

void ZipPhysicalPackage::close(bool discardChanges) {
    if (!isOpen()) {
        return;
    }
    // Cleared before any step that can throw, so a failed close is not tried again by the
    // destructor.
    opened = false;
    try {
        closeCurrentInputStream(discardChanges);
        closeCurrentOutputStream(discardChanges);
        // A read-only package has nothing to save or restore. In the other modes discardChanges
        // wins over dirty, and an unchanged package takes the revert path too.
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
    if (destinationZip != nullptr) {
        const int result = zipClose(destinationZip, nullptr);
        // The handles are cleared before a failure is thrown. When close() then calls
        // closeFiles(true), the destination is not closed twice and a source left open by the
        // exception is still released.
        destinationZip = nullptr;
        destinationFile = nullptr;
        throwExceptionIf(result != ZIP_OK && !ignoreErrors, "Could not close destination package");
    }
    if (sourceZip != nullptr) {
        const int result = unzClose(sourceZip);
        sourceZip = nullptr;
        sourceFile = nullptr;
        throwExceptionIf(result != UNZ_OK && !ignoreErrors, "Could not close source package");
    }
}

void ZipPhysicalPackage::revertChanges() {
    closeFiles(true);
    // With separate input and output streams the caller expects a package in the output even when
    // nothing changed, so the original bytes are copied there. A path-based package needs no such
    // step, as its file was not touched.
    if (streamBased && openMode == OpenMode::ReadWrite) {
        std::shared_ptr<std::istream> original =
            fileSystem->createInputStream(sourceTempFile->getFileName(), std::ios_base::in | std::ios_base::binary);
        opc::StreamHelper::copyStreamToStream(*original, *outputStream);
    }
}

void ZipPhysicalPackage::cleanup() {
    // The handles below are merely set to null, so closeFiles must have run before. backupName is
    // left alone, which lets getNameUsedForBackup answer after the package is closed.
    originalParts.clear();
    newParts.clear();
    compressor.reset();
    storedSizes.clear();
    sourceArchive.clear();
    sourceTempFile.reset();
    destinationTempFile.reset();
    opened = false;
    dirty = false;
    destinationZip = nullptr;
    sourceZip = nullptr;
    currentInputStream = nullptr;
    currentOutputStream = nullptr;
    commitRefusal.clear();
}

// ---------------------------------------------------------------------------
// The part catalogue

void ZipPhysicalPackage::readOriginalParts() {
    std::vector<char> nameBuffer(nameBufferSize);
    // minizip walks the directory by the end record's count of items, a
    // 16-bit field that wraps in archives of more than 65,535 items written
    // without ZIP64 records: the walk follows the directory's own size
    // instead, so that no item is left out (and then lost by a save).
    const std::u16string archive = streamBased ? sourceTempFile->getFileName() : packagePath;
    const std::optional<detail::DirectoryExtent> extent =
        detail::readDirectoryExtent(opc::detail::makeNativePath(archive));
    // Without a readable extent, or with an empty one, the walk falls back to minizip's own count
    // of items.
    const bool walkBySize = extent && extent->end > extent->start;
    std::uint64_t nextEntry = walkBySize ? extent->start : 0;
    int result = unzGoToFirstFile(sourceZip);
    for (;;) {
        throwExceptionIf(result != UNZ_OK, "Could not seek to zip entry");
        unz_file_info64 info{};
        throwExceptionIf(unzGetCurrentFileInfo64(sourceZip, &info, nameBuffer.data(), nameBuffer.size(), nullptr, 0,
                                                 nullptr, 0) != UNZ_OK,
                         "Could not get zip entry information");
        // minizip ends the name with a zero only if there is room for it. A name of exactly 1024
        // bytes fills the first buffer without one, hence >= and the extra byte.
        if (info.size_filename >= nameBuffer.size()) {
            // The directory entry knows the whole length: read long names whole.
            nameBuffer.resize(info.size_filename + 1);
            throwExceptionIf(unzGetCurrentFileInfo64(sourceZip, &info, nameBuffer.data(), nameBuffer.size(), nullptr, 0,
                                                     nullptr, 0) != UNZ_OK,
                             "Could not get zip entry information");
        }
        const std::string itemName(nameBuffer.data()); // up to the terminator
        // Clearing bit 8 leaves zero for methods 0 (stored) and 8 (deflated) alone; method 12, for
        // example, leaves 4 and is refused.
        throwExceptionIf((info.compression_method & ~8ul) != 0, "Unsupported compression method");
        // The part name is made by putting a slash in front, so an item called "/a" would turn
        // into "//a".
        throwExceptionIf(!itemName.empty() && itemName.front() == '/',
                         "Zip entry names should not begin with a forward slash [M3.4]");

        // The upper byte names the host system: 0x0314 gives host 3, whose folders are told by a
        // trailing slash, while 0x0014 gives host 0, where the attribute bits decide. A skipped
        // entry gets no record and is therefore not copied by a commit.
        const unsigned long host = (info.version >> 8) & 0xFF;
        // The name ends where the part name and every copy of the item end:
        // at its first NUL byte. Judged by the bytes after it, "a/\0x" would
        // be a part here and a folder once copied under the name "a/".
        const bool isFolder = host != msDosHost ? !itemName.empty() && itemName.back() == '/'
                                                : (info.external_fa & skippedMsDosAttributes) != 0;
        if (!isFolder) {
            int method = 0;
            int level = 0;
            // The probe checks the local header and gives the level. Opened
            // raw, the reader sets up no inflate state for an item that is
            // closed at once; the one check that a decompressing open and
            // close would add, an empty item's CRC-32, is made here.
            ZipPart::SourceItem sourceItem{};
            bool probed = unzOpenCurrentFile2(sourceZip, &method, &level, 1) == UNZ_OK;
            if (probed) {
                // Where the data starts, past the local header just checked:
                // the commit copies untouched items from there.
                sourceItem.dataStart = static_cast<std::uint64_t>(unzGetCurrentFileZStreamPos64(sourceZip));
                // The item has to be closed again, since the reader works on one current item at a
                // time; a failed close counts as a failed probe.
                probed = unzCloseCurrentFile(sourceZip) == UNZ_OK;
            }
            throwExceptionIf(unzGetFilePos64(sourceZip, &sourceItem.position) != UNZ_OK,
                             "Could not get zip entry information");
            sourceItem.flags = static_cast<std::uint16_t>(info.flag);
            sourceItem.versionMadeBy = static_cast<std::uint16_t>(info.version);
            sourceItem.compressedSize = info.compressed_size;
            std::uint64_t uncompressedSize = info.uncompressed_size;
            // Sizes and offsets too large for the directory's 32-bit fields
            // (which then hold their largest value) are in the item's ZIP64
            // extra field; an offset there makes the probe fail.
            bool located = probed;
            // A field holding the largest 32-bit value may be a ZIP64 marker or a real size. So an
            // item that opened normally stays accepted even when takeZip64Facts finds nothing for
            // it.
            if (!probed || info.uncompressed_size == ZipPartInfoImpl::zip64Threshold ||
                info.compressed_size == ZipPartInfoImpl::zip64Threshold) {
                located = ZipInputStream::takeZip64Facts(sourceZip, info, opc::detail::makeNativePath(archive), probed,
                                                         sourceItem, uncompressedSize, level) ||
                          probed;
            }
            throwExceptionIf(!located || (info.uncompressed_size == 0 && info.crc != 0),
                             "Could not get compression level");
            // An item that needed ZIP64 records is copied with them.
            const bool zip64 = uncompressedSize >= ZipPartInfoImpl::zip64Threshold ||
                               sourceItem.compressedSize >= ZipPartInfoImpl::zip64Threshold;

            ZipPartInfoImpl record(static_cast<int>(info.compression_method), level, info.internal_fa, info.external_fa,
                                   false, info.crc, toZipTime(info.tmu_date), uncompressedSize, zip64, false, u"", u"",
                                   info.version);
            // The item "word/document.xml" becomes the part "/word/document.xml";
            // ZipPart::getZipItemName cuts the slash off again.
            std::u16string partName = opc::toStringFromASCIIStringLiteral("/") + opc::toString(itemName, true);
            auto part = std::make_unique<ZipPart>(this, std::move(partName), u"", ZipPartInfo(record));
            // The source item marks a record as read from the archive: the commit needs it to find
            // the stored bytes, and records made by createPart have none.
            part->setSourceItem(sourceItem);
            // A later item of the same name takes the place of the earlier
            // one; the displaced record has no streams yet.
            place(originalParts, std::move(part));
        }
        // Skipped folders count here as well, or the offset would drift from the directory. An
        // entry at 1000 with a 19-byte name, no extra field and no comment puts the next one at
        // 1000+46+19=1065.
        nextEntry += centralHeaderSize + info.size_filename + info.size_file_extra + info.size_file_comment;
        if (walkBySize && nextEntry >= extent->end) {
            return;
        }
        result = unzGoToNextFile(sourceZip);
        if (result == UNZ_END_OF_LIST_OF_FILE) {
            if (!walkBySize) {
                return;
            }
            // minizip stops when its own count runs out: with 65,537 items a wrapped count reads
            // 1, so that happens after the first. Setting the offset reads the entry found there,
            // and the loop's first check handles a failure.
            result = unzSetOffset64(sourceZip, nextEntry);
        }
    }
}

std::vector<IPhysicalPart*> ZipPhysicalPackage::getParts() {
    std::vector<IPhysicalPart*> parts;
    parts.reserve(originalParts.size() + newParts.size());
    for (const PartMap* map : {&originalParts, &newParts}) {
        for (const auto& entry : *map) {
            // The content types item is reached through its own methods and is not listed as a
            // part. The returned pointers stay owned by the package.
            if (entry.first != contentTypesPartName) {
                parts.push_back(entry.second.get());
            }
        }
    }
    return parts;
}

ZipPart* ZipPhysicalPackage::getContentTypesPart() const {
    // Callers need no null check, because a missing item ends in an exception.
    for (const PartMap* map : {&originalParts, &newParts}) {
        const auto found = map->find(contentTypesPartName);
        if (found != map->end()) {
            return found->second.get();
        }
    }
    throwExceptionIf(true, "Content types stream does not exist");
    return nullptr;
}

IPhysicalPart* ZipPhysicalPackage::getPart(const std::u16string& name) {
    // Originals are searched first: a record made by createPart under an existing name is not
    // found here until its output stream is opened, which removes the original.
    for (const PartMap* map : {&originalParts, &newParts}) {
        const auto found = map->find(name);
        if (found != map->end()) {
            return found->second.get();
        }
    }
    return nullptr;
}

ZipPartInfo ZipPhysicalPackage::getPartInfo(const std::u16string& name) const {
    for (const PartMap* map : {&originalParts, &newParts}) {
        const auto found = map->find(name);
        if (found != map->end()) {
            return found->second->getPartInfo();
        }
    }
    throwExceptionIf(true, "Part does not exist");
    throw std::logic_error("unreachable");
}

bool ZipPhysicalPackage::hasContentTypeStream() const {
    // Holds for an open package: openReadingSide refuses an archive without the item, and
    // openWritingSide creates it in Write mode.
    return true;
}

IPhysicalInputStream* ZipPhysicalPackage::getContentTypeInputStream() {
    return getContentTypesPart()->getInputStream();
}

IPhysicalOutputStream* ZipPhysicalPackage::getContentTypeOutputStream() {
    // Asking for the stream is enough to make close() commit, even if nothing is written to it.
    dirty = true;
    return getContentTypesPart()->getOutputStream();
}

IPhysicalPart* ZipPhysicalPackage::createPart(std::u16string const& name, std::u16string const& contentType,
                                              IPhysicalPartInfo const& info) {
    std::unique_ptr<ZipPart> part;
    // The cast is unchecked, so whatever answers to this key must be a ZipPartInfoImpl. Such a
    // record is copied whole, keeping its date and attributes; other infos contribute their
    // compression type, and the date is the current time.
    if (auto* record = static_cast<ZipPartInfoImpl*>(info.getExtraInfo(zipInfoKey))) {
        part = std::make_unique<ZipPart>(this, name, contentType, ZipPartInfo(*record));
    } else {
        const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
        const ZipPartInfo newInfo(info.getCompressionType(), now, 0, 0, false, false, u"", u"");
        part = std::make_unique<ZipPart>(this, name, contentType, newInfo);
    }
    ZipPart* created = part.get();
    // Creating a part twice replaces the first record, and pointers to it become invalid.
    // retirePart closes a current stream it may hold before it is destroyed.
    retirePart(place(newParts, std::move(part)));
    dirty = true;
    return created;
}

void ZipPhysicalPackage::deletePart(std::u16string const& name) {
    const auto found = originalParts.find(name);
    throwExceptionIf(found == originalParts.end(), "Part does not exist");
    // The record leaves the map before its streams are closed, so a failing close cannot leave the
    // part listed. The map key views the record's name, which this local owner keeps alive during
    // the erase.
    std::unique_ptr<ZipPart> part = std::move(found->second);
    originalParts.erase(found);
    try {
        part->closeStreams();
    } catch (...) {
        // The part is gone from the package either way; it must not leave a
        // current-stream pointer behind when it is destroyed.
        retirePart(std::move(part));
        throw;
    }
    part.reset();
    dirty = true;
}

std::unique_ptr<ZipPart> ZipPhysicalPackage::place(PartMap& map, std::unique_ptr<ZipPart> part) {
    std::unique_ptr<ZipPart> displaced;
    const std::u16string_view key = part->nameView();
    auto at = map.lower_bound(key);
    // The map holds views, not copies, of the names. Assigning the new part to the old entry would
    // leave its key pointing into the displaced record, which the caller may destroy. Moving the
    // pointer into the map does not move the name, so the new key stays valid.
    if (at != map.end() && !map.key_comp()(key, at->first)) {
        // The entry's key views the displaced part's name: the entry goes
        // first, then the new part comes in under its own name.
        displaced = std::move(at->second);
        at = map.erase(at);
    }
    map.emplace_hint(at, key, std::move(part));
    return displaced;
}

void ZipPhysicalPackage::retirePart(std::unique_ptr<ZipPart> part) {
    if (!part) {
        return;
    }
    // Destroying the part deletes its streams without closing them, so a current-stream pointer to
    // one would dangle. Errors are ignored because the part's content is being dropped; the part
    // itself dies when this function returns.
    if (currentInputStream != nullptr && currentInputStream == part->heldInputStream()) {
        closeCurrentInputStream(true);
    }
    if (currentOutputStream != nullptr && currentOutputStream == part->heldOutputStream()) {
        closeCurrentOutputStream(true);
    }
}

// ---------------------------------------------------------------------------
// Part streams

std::unique_ptr<ZipInputStream> ZipPhysicalPackage::createZipInputStream(ZipPart* part) {
    // The source handle has one open item at a time. The earlier stream is closed with errors
    // reported, but the object stays with the part that owns it.
    closeCurrentInputStream(false);
    auto stream = std::make_unique<ZipInputStream>(static_cast<unzFile>(sourceZip), part, false);
    currentInputStream = stream.get();
    return stream;
}

void ZipPhysicalPackage::destroyZipInputStream(std::unique_ptr<ZipInputStream> stream) {
    // The stream is deleted on return, so the pointer must be cleared first; a stream that is no
    // longer current leaves it alone.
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
    if (openMode == OpenMode::ReadWrite) {
        const std::u16string name = part->getName();
        const auto found = originalParts.find(name);
        // Opening a part for writing takes its name out of the raw copy, or the new archive would
        // hold two items of that name. An original being rewritten moves to newParts, perhaps
        // displacing a created record; otherwise the original itself is displaced.
        if (found != originalParts.end()) {
            std::unique_ptr<ZipPart> source = std::move(found->second);
            originalParts.erase(found);
            std::unique_ptr<ZipPart> displaced;
            if (source.get() == part) {
                displaced = place(newParts, std::move(source));
            } else {
                // part already sits in newParts; the source record of its name
                // is no longer copied at commit.
                displaced = std::move(source);
            }
            retirePart(std::move(displaced));
        }
    }
    dirty = true;
    // Cached streams are not tracked as current, so opening one does not close another and several
    // parts can be written side by side. The direct stream below holds the destination handle, so
    // its predecessor must be closed first.
    if (cacheOnWrite) {
        return std::make_unique<CachedOutputStream>(static_cast<zipFile>(destinationZip), part);
    }
    closeCurrentOutputStream(false);
    auto stream = std::make_unique<ZipOutputStream>(static_cast<zipFile>(destinationZip), part, false, true);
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

void ZipPhysicalPackage::refuseCommit(const std::string& reason) {
    // The first reason is kept, as later ones may just follow from it; commitChanges throws it
    // before doing any work.
    if (commitRefusal.empty()) {
        commitRefusal = reason;
    }
}

// ---------------------------------------------------------------------------
// Commit

void ZipPhysicalPackage::commitChanges() {
    throwExceptionIf(!commitRefusal.empty(), commitRefusal.c_str());

    progressDone = 0;
    progressTotal = 0;
    if (openMode == OpenMode::ReadWrite) {
        for (const auto& entry : originalParts) {
            if (const auto& source = entry.second->getSourceItem()) {
                // Raw copies move stored bytes, so progress is counted in compressed sizes.
                progressTotal += source->compressedSize;
            }
        }
    }

    for (auto& entry : newParts) {
        ZipPart* part = entry.second.get();
        // Opening the stream gives a part nobody wrote an empty item, and also removes an original
        // of the same name before the raw copy. The part is already in newParts, so that map does
        // not change under this loop.
        if (part->isUnwritten()) {
            part->getOutputStream();
        }
        part->closeStreams();
    }
    if (openMode == OpenMode::ReadWrite) {
        copyOriginalPartsRaw();
    }
    // Closing writes the central directory, so patching must wait until now. Errors are reported
    // here, because a destination that did not close properly must not replace the package.
    closeFiles(false);

    const std::u16string newArchive = destinationTempFile->getFileName();
    patchDirectory(opc::detail::makeNativePath(newArchive),
                   compressor ? std::move(compressor->textItems) : std::vector<std::uint64_t>(),
                   std::move(storedSizes));
    // A moved-from container has unspecified content, so it is emptied explicitly.
    storedSizes.clear();
    detail::completeEndRecord(opc::detail::makeNativePath(newArchive));
    // A stream receives the finished archive as it is; backups and permission bits concern
    // path-based packages.
    if (streamBased) {
        std::shared_ptr<std::istream> archive =
            fileSystem->createInputStream(newArchive, std::ios_base::in | std::ios_base::binary);
        opc::StreamHelper::copyStreamToStream(*archive, *outputStream);
        return;
    }
    replacePackageFile(newArchive);
}

void ZipPhysicalPackage::copyOriginalPartsRaw() {
    std::vector<char> buffer;
    for (auto& entry : originalParts) {
        ZipPart* part = entry.second.get();
        const auto& source = part->getSourceItem();
        ZipOutputStream out(static_cast<zipFile>(destinationZip), part, true, true);
        // The listing checked the item's local header and noted where its
        // data starts: the reader need not find and check them again.
        if (sourceFile != nullptr && source && !source->readDirectly && out.takesStoredBytes(source->compressedSize)) {
            // The bytes go from file to file with no reader stream. Items marked readDirectly, and
            // those the output does not take this way, use the loop further down.
            std::uint64_t offset = source->dataStart;
            // With pieces of 16 MiB, a 40 MiB item is copied as 16, 16 and 8 and reported three
            // times. An empty item skips the loop but is still closed, and so kept.
            for (std::uint64_t left = source->compressedSize; left > 0;) {
                const std::uint64_t piece = std::min<std::uint64_t>(left, storedCopyPiece);
                out.writeStoredBytes(sourceFile, offset, piece);
                offset += piece;
                left -= piece;
                reportProgress(piece);
            }
            out.close(false);
            continue;
        }
        // The reader is opened raw like the writer, so the compressed bytes pass unchanged and are
        // not inflated and deflated again.
        ZipInputStream in(static_cast<unzFile>(sourceZip), part, true);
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

// While it lives, the local file system reports the final copy's bytes
// through the package's progress handler, after those of the raw copies.
class ZipPhysicalPackage::CopyProgressScope {
public:
    explicit CopyProgressScope(ZipPhysicalPackage& package)
        : local(package.progressHandler ? dynamic_cast<LocalFileSystemOps*>(package.fileSystem) : nullptr) {
        if (local != nullptr) {
            // Fixed at the start and captured by value, as the local copy counts from zero. After
            // raw copies of 300 bytes out of 300, a 500-byte archive copied up to 200 is reported
            // as 500 of 800.
            const std::uint64_t before = package.progressDone;
            local->setCopyProgress([&package, before](std::uint64_t done, std::uint64_t total) {
                package.progressHandler(before + done, package.progressTotal + total);
            });
        }
    }
    ~CopyProgressScope() {
        if (local != nullptr) {
            // The callback refers to the package, so it must not outlive this scope; the
            // destructor also removes it when the copy throws.
            local->setCopyProgress(nullptr);
        }
    }
    CopyProgressScope(const CopyProgressScope&) = delete;
    CopyProgressScope& operator=(const CopyProgressScope&) = delete;

private:
    LocalFileSystemOps* local;
};

void ZipPhysicalPackage::replacePackageFile(const std::u16string& newArchive) {
    // The backup of an earlier commit may go below (a kept backup gives way
    // to the new one); only what this commit leaves in place is reported.
    backupName.clear();
    try {
        const std::u16string path = packagePath;
        const std::string nativePath = opc::detail::makeNativePath(path);
        std::u16string backup;
        bool removeBackup = false;
        mode_t mode = newPackageMode;
        if (fileSystem->exists(path)) {
            // The bits are read before the rename, because afterwards nothing is left at the path
            // to read them from.
            mode = permissionBitsOf(nativePath);
            if (backupSuffix.empty()) {
                backup = renameToBackup(*fileSystem, path, opc::toString(".bak", true));
                // With no suffix given, the backup just protects the old file during the exchange
                // and goes once the new one is in place.
                removeBackup = true;
            } else {
                // A file at path+suffix is the backup kept by the previous
                // save: it gives way to this one, as an editor's single
                // backup does. Should it not go, the numbered names are used.
                const std::u16string keptBackup = path + backupSuffix;
                try {
                    if (fileSystem->exists(keptBackup) && !fileSystem->isFolder(keptBackup)) {
                        fileSystem->remove(keptBackup);
                    }
                } catch (const opc::Exception&) {
                }
                backup = renameToBackup(*fileSystem, path, backupSuffix);
            }
        }

        try {
            // Confined to this block, so reporting has ended before the handler below starts to
            // restore the old file.
            CopyProgressScope progress(*this);
            fileSystem->copy(newArchive, path);
            // The new file must be durable before the old one may go.
            detail::syncFolderOf(nativePath);
        } catch (const opc::Exception&) {
            // Never leave a damaged file at the user's path: put the old one back.
            try {
                // The partial copy is removed first to free the name for the backup. Should that
                // fail, the rename is still tried.
                if (fileSystem->exists(path)) {
                    fileSystem->remove(path);
                }
            } catch (const opc::Exception&) {
            }
            // No backup means there was no earlier file, so removing the partial copy already
            // restores the former state.
            if (!backup.empty()) {
                try {
                    fileSystem->rename(backup, path);
                } catch (const opc::Exception&) {
                    // The old file is still whole under the backup name: say where.
                    backupName = backup;
                }
            }
            // Failures while restoring were swallowed above, so the caller learns why the copy
            // failed.
            throw;
        }

        if (removeBackup) {
            try {
                fileSystem->remove(backup);
            } catch (const opc::Exception&) {
                // If the backup cannot be removed, the exchange is undone: the new file makes way
                // and the old one returns to its name before the error is passed on.
                fileSystem->remove(path);
                fileSystem->rename(backup, path);
                throw;
            }
        } else {
            backupName = backup;
        }
        // chmod sets the bits exactly, whereas a mode given at creation would be filtered by the
        // process's umask.
        if (::chmod(nativePath.c_str(), mode) != 0) {
            throw opc::Exception("Could not set attributes or permissions of new package", permissionDenied());
        }
    } catch (const opc::Exception& error) {
        // The inner error code is kept beside the longer text, so callers can still test for the
        // cause.
        throw opc::Exception(std::string("Could not commit changes:  ") + error.what() + " " + error.code().message(),
                             error.code());
    }
}

} // namespace zippackage
} // namespace opc
