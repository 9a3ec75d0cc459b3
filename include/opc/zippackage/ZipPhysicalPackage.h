// An OPC physical package on a ZIP archive.
//
// A package lives in a file (path constructor) or in the caller's streams. It
// never edits a ZIP file in place: open() reads the existing archive through
// one reader and builds the new archive in a temporary file through one
// writer; close(false) commits by carrying every untouched item over raw (its
// compressed bytes, CRC-32 and flags unchanged) and delivering the new archive:
// into the caller's output stream, or in place of the package file, which is
// first moved to a backup name and only removed once the new file is durable
// on disk, so that a failed commit leaves the user's file as it was.
//
// Threads: a package and everything reached from it are used by one thread at
// a time; nothing is locked.
//
// Failures: every failure is thrown. The package's own failures are
// opc::Exception with a fixed message and an error code (value 0 of the
// system category for its checks); a failed open() or close() leaves the
// package closed, with no parts, archive handles or temporary files.
#pragma once

#include <opc/interfaces/IPhysicalPackage.h>
#include <opc/zippackage/Export.h>
#include <opc/zippackage/ZipPartInfo.h>

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace opc {
class FileSystemOps;
class InputStream;
class OutputStream;
namespace util {
class TempfileGuard;
}

namespace zippackage {

class ZipPart;
class ZipInputStream;
class ZipOutputStream;
namespace detail {
struct PackageAccess;
}

class OPC_ZIPPACKAGE_API ZipPhysicalPackage : public opc::interfaces::IPhysicalPackage, private boost::noncopyable {
public:
    // The item name of the content-types part: "[Content_Types].xml".
    static const char* const CONTENT_TYPE_FILE_NAME;

    // Told how many bytes a commit has moved and how many it will move in all.
    using ProgressHandler = std::function<void(std::uint64_t done, std::uint64_t total)>;

    // A package in the file at path (normalised, not tested here). With an
    // empty backupSuffix the previous file is kept as path.bak (or .bak2 ...
    // .bak5 when that name is taken) during the commit and removed after it;
    // with a suffix it stays as path+suffix after the commit.
    ZipPhysicalPackage(const std::u16string& path, bool cacheOnWrite = false,
                       const std::u16string& backupSuffix = std::u16string());
    // A package read from in and committed (or passed through unchanged) to out.
    ZipPhysicalPackage(opc::InputStream& in, opc::OutputStream& out, bool cacheOnWrite = false);
    // A new package written to out.
    ZipPhysicalPackage(opc::OutputStream& out, bool cacheOnWrite = false);
    // A package read from in.
    explicit ZipPhysicalPackage(opc::InputStream& in);
    // Closes an open package as close(true) does; never throws.
    ~ZipPhysicalPackage() override;

    bool hasContentTypeStream() const override;
    opc::interfaces::IPhysicalInputStream* getContentTypeInputStream() override;
    opc::interfaces::IPhysicalOutputStream* getContentTypeOutputStream() override;
    std::vector<opc::interfaces::IPhysicalPart*> getParts() override;
    void open(opc::interfaces::OpenMode const& mode) override;
    void close(bool discardChanges) override;
    opc::interfaces::IPhysicalPart* createPart(std::u16string const& name, std::u16string const& contentType,
                                               opc::interfaces::IPhysicalPartInfo const& info) override;
    void deletePart(std::u16string const& name) override;

    bool isOpen() const;
    bool isDirty();
    opc::FileSystemOps* getFSImpl();
    // The backup that the last commit left in place; empty when none.
    std::u16string getNameUsedForBackup() const;

    // The information of the part named name (the content-types part
    // included), looked up as getContentTypesPart looks up its part. Throws
    // opc::Exception "Part does not exist" when there is none.
    ZipPartInfo getPartInfo(const std::u16string& name) const;

    // Optional: reports the bytes moved by a commit (the raw copies and the
    // final copy onto the package file). Off by default; changes nothing else.
    void setProgressHandler(ProgressHandler handler);

    /// Optional: deflates the parts written from now on with threads threads
    /// (0: one per core; 1, the default: on the calling thread, exactly as
    /// without this call, bytes of the archive included). With more than one,
    /// a part's bytes deflate in blocks of 128 KiB on a pool of threads that
    /// the package owns: the threads start when first needed and are joined
    /// when the package closes (close, or the destructor), so none outlives
    /// it. The items still land in the archive in the order their streams
    /// were made (cache-on-write: the order of the commit), each one ordinary
    /// deflate stream, and at most about two blocks' worth of bytes per
    /// thread are in flight. The package is still used from one thread.
    ///
    /// A part's stream no longer waits for its bytes to reach the archive, so
    /// a failure to write them (a full disk) is deferred: it is thrown, with
    /// the message it has without threads ("Could not write zip entry",
    /// "Could not open zip entry for write", "Could not close zip entry for
    /// write", or the ZIP64 message of a part that outgrew its item), by the
    /// next write or close of any part output stream of the package, by the
    /// making of the next direct-mode output stream, and at the latest by
    /// close(false), which then fails and leaves the package file or output
    /// stream as it was. Once thrown, the failure stays: every later one of
    /// those calls throws it again. The first call that deflates on the
    /// threads (the making of a direct-mode output stream, the close of a
    /// cached one) throws std::system_error when a thread cannot be started.
    void setCompressionThreads(unsigned threads);

    // The steps below are the package's own; they are public for the part
    // records and streams of the package.
    void revertChanges();
    void closeFiles(bool ignoreErrors);
    void cleanup();
    void readOriginalParts();
    ZipPart* getContentTypesPart() const;
    std::unique_ptr<ZipInputStream> createZipInputStream(ZipPart* part);
    void destroyZipInputStream(std::unique_ptr<ZipInputStream> stream);
    void closeCurrentInputStream(bool ignoreErrors);
    std::unique_ptr<ZipOutputStream> createZipOutputStream(ZipPart* part);
    void destroyZipOutputStream(std::unique_ptr<ZipOutputStream> stream);
    void closeCurrentOutputStream(bool ignoreErrors);
    void commitChanges();

protected:
    // Test seam: every later file operation of the package goes through
    // fileSystem, which the caller keeps alive as long as the package.
    void useFileSystem(opc::FileSystemOps& replacement);

private:
    friend struct detail::PackageAccess;
    // The machinery: part maps, archive handles and what the commit needs.
    struct Impl;

    void init();

    bool streamBased = false;
    bool hasInputStream = false;
    opc::InputStream* inputStream = nullptr;
    bool hasOutputStream = false;
    opc::OutputStream* outputStream = nullptr;
    std::u16string packagePath;
    bool cacheOnWrite = false;
    std::u16string backupSuffix;
    std::u16string backupName;
    std::unique_ptr<opc::util::TempfileGuard> sourceTempFile;
    std::unique_ptr<opc::util::TempfileGuard> destinationTempFile;
    bool dirty = false;
    bool opened = false;
    opc::interfaces::OpenMode openMode = opc::interfaces::OpenMode::Write;
    // newParts, originalParts, destinationZip and sourceZip live in Impl:
    // their types are the machinery's.
    ZipInputStream* currentInputStream = nullptr;
    ZipOutputStream* currentOutputStream = nullptr;
    std::u16string contentTypesPartName;
    std::unique_ptr<opc::FileSystemOps> ownedFileSystem;
    opc::FileSystemOps* fileSystem = nullptr;
    std::unique_ptr<Impl> impl;
};

} // namespace zippackage
} // namespace opc
