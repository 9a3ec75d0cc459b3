/// @file
/// An OPC physical package on a ZIP archive.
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

namespace zippackage {

class ZipPart;
class ZipInputStream;
class ZipOutputStream;
namespace detail {
class PackageCommitter;
struct PackageAccess;
} // namespace detail

/// How a stream-based package uses the caller's streams (the last argument
/// of the stream constructors that take one): copied through temporary files
/// (Copy, the default), or, for a stream that can seek, used where it is. An
/// extension of this library. See @ref streams for what each way promises
/// and the caller's rules for a stream used in place.
enum class StreamUse {
    /// Both streams copied: the input at open(), the output written only
    /// after a successful commit (or a discard).
    Copy,
    /// The input read in place; the output as by Copy.
    ReadInPlace,
    /// The output written in place; the input as by Copy.
    WriteInPlace,
    /// Both in place.
    InPlace,
};

/// An OPC package in a ZIP archive: a file, or the caller's streams.
///
/// Construct it, open() it in a mode, work with its parts, then close() it:
/// close(false) commits the changes, close(true) discards them. The
/// destructor closes an open package as close(true) does.
///
/// @code
/// opc::zippackage::ZipPhysicalPackage package(u"report.docx");
/// package.open(opc::interfaces::OpenMode::ReadWrite);
/// if (opc::interfaces::IPhysicalPart* part = package.getPart(u"/word/document.xml")) {
///     part->getOutputStream()->write(xml.data(), xml.size());   // the part's new bytes
/// }
/// package.deletePart(u"/docProps/thumbnail.jpeg");
/// package.close(false);   // commit: the other parts are copied raw, the file replaced safely
/// @endcode
///
/// Every failure is thrown: the package's own are opc::Exception with a fixed
/// message and an error code (value 0 of the system category for its
/// checks), listed with each call. A failed open() or close() leaves the
/// package closed, with no parts, archive handles or temporary files.
///
/// The members come in two groups: the stable interface, which stays as
/// it is (signatures and behaviour), and the extensions of this library
/// (see @ref stability).
///
/// - @ref saving tells what close(false) does with the new archive, how the
///   package file is replaced, and why a file's write protection does not
///   protect it.
/// - @ref streams tells how part output streams write in direct and in
///   cache-on-write mode, and how the caller's streams are used (StreamUse).
/// - @ref threads tells of the one thread at a time, and of the compression
///   threads of setCompressionThreads() with the deferred failures they
///   bring.
///
/// @nosubgrouping
class OPC_ZIPPACKAGE_API ZipPhysicalPackage : public opc::interfaces::IPhysicalPackage, private boost::noncopyable {
public:
    /// @name Stable interface
    /// The four constructors, the IPhysicalPackage operations, the accessors
    /// and the package's own steps, with these signatures and this behaviour.
    /// The package's own steps (revertChanges() to commitChanges()) are
    /// public for the part records and streams of the package, and called by
    /// open() and close(); an application has no need to call them.
    ///@{

    /// The item name of the content-types part: "[Content_Types].xml". Its
    /// part name is "/" followed by this text.
    static const char* const CONTENT_TYPE_FILE_NAME;

    /// A package in the file at path; nothing is read before open().
    /// @param path the package file, normalised (not tested here). In Write
    ///        mode it need not exist; the commit creates or replaces it. A
    ///        symbolic link at path is kept: the file it leads to is the one
    ///        replaced.
    /// @param cacheOnWrite hold each part's new data in memory until the
    ///        commit, so that output streams may be written in any order.
    /// @param backupSuffix empty: a commit keeps no backup. A suffix: the
    ///        previous file stays as the replaced file's path followed by the
    ///        suffix (or the suffix and 2 ... 5 when that name is taken), as
    ///        getNameUsedForBackup() tells: a hard link to the old file, or a
    ///        copy of it where the kernel refuses the link, so the path never
    ///        goes missing.
    ZipPhysicalPackage(const std::u16string& path, bool cacheOnWrite = false,
                       const std::u16string& backupSuffix = std::u16string());
    /// A package read from in and written to out at close(): the new package
    /// at a commit, the unchanged input otherwise. Both streams must outlive
    /// the package. Open it in ReadWrite mode. The input is copied whole at
    /// open() and the output written only once the commit has succeeded
    /// (StreamUse::Copy).
    /// @param in the package to read.
    /// @param out where the package goes at close().
    /// @param cacheOnWrite as for a package in a file.
    ZipPhysicalPackage(opc::InputStream& in, opc::OutputStream& out, bool cacheOnWrite = false);
    /// A new package, written to out; out must outlive the package. Opened in
    /// Write mode. out receives the archive only once the commit has
    /// succeeded.
    ZipPhysicalPackage(opc::OutputStream& out, bool cacheOnWrite = false);
    /// A package read from in; in must outlive the package. Opened in Read
    /// mode. in is read whole at open() and never again.
    explicit ZipPhysicalPackage(opc::InputStream& in);
    /// Closes an open package as close(true) does; never throws.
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

    /// True between a successful open() and the start of close().
    bool isOpen() const;
    /// True when the open package has changes to commit: a part was created,
    /// deleted or given an output stream (always so after open() in Write
    /// mode).
    bool isDirty();
    /// The file system that the package asks, before it opens a package file
    /// for reading, whether something is at the path and whether it is a
    /// folder (exists(), isFolder()); its normalizePath() gave the path at
    /// construction. The package reads, writes and replaces its files through
    /// its own system calls, not through this object; it stays the package's.
    opc::FileSystemOps* getFSImpl();
    /// The backup that the last commit left in place (path plus the backup
    /// suffix); empty when none.
    std::u16string getNameUsedForBackup() const;

    /// Drops the changes: closes both archives and, for a stream-based
    /// package opened in ReadWrite mode, copies the unchanged input to the
    /// output stream (one written in place: from the position it had at
    /// open()).
    void revertChanges();
    /// Closes the writer (finishing the new archive), then the reader.
    /// @param ignoreErrors swallow the failures below.
    /// @throws opc::Exception "Could not close destination package" or
    ///         "Could not close source package".
    void closeFiles(bool ignoreErrors);
    /// Deletes every part and temporary file and leaves the package closed.
    void cleanup();
    /// Lists the existing archive's file items as parts, as its catalogue
    /// read and checked them when the archive was opened (open() throws the
    /// failures of that reading); of two items of one name the later one is
    /// the part.
    /// @throws opc::Exception "Could not seek to zip entry" when no existing
    ///         archive is open.
    void readOriginalParts();
    /// The content-types part, from the existing archive or created anew.
    /// @throws opc::Exception "Content types stream does not exist".
    ZipPart* getContentTypesPart() const;
    /// Makes the input stream of part, closing the current one first.
    std::unique_ptr<ZipInputStream> createZipInputStream(ZipPart* part);
    /// Forgets stream if it is the current input stream.
    void destroyZipInputStream(std::unique_ptr<ZipInputStream> stream);
    /// Closes the current input stream, if any, and forgets it.
    void closeCurrentInputStream(bool ignoreErrors);
    /// Makes the output stream of part (closing the current one first in
    /// direct mode) and marks the package dirty.
    std::unique_ptr<ZipOutputStream> createZipOutputStream(ZipPart* part);
    /// Forgets stream if it is the current output stream.
    void destroyZipOutputStream(std::unique_ptr<ZipOutputStream> stream);
    /// Closes the current output stream, if any, and forgets it.
    void closeCurrentOutputStream(bool ignoreErrors);
    /// Writes the new archive and delivers it; close(false) calls it on a
    /// dirty package.
    void commitChanges();
    ///@}

    /// Told how many bytes a commit has moved (done) and how many it will move
    /// in all (total); see setProgressHandler(). An extension of this library.
    using ProgressHandler = std::function<void(std::uint64_t done, std::uint64_t total)>;

    /// @name Extensions of this library
    /// Additions to the stable interface: the choice of streams used in
    /// place, lookups by name, renaming, the ZIP facts of parts, progress
    /// reports (with the type ProgressHandler) and compression threads. None
    /// of them is virtual.
    ///@{

    /// A package read from in and written to out at close(), as the stream
    /// constructor without use makes it, with the streams used as use says
    /// (see StreamUse, and @ref streams for the rules of streams used in
    /// place).
    /// @param in the package to read.
    /// @param out where the package goes at close().
    /// @param cacheOnWrite as for a package in a file.
    /// @param use how the streams are used.
    ZipPhysicalPackage(opc::InputStream& in, opc::OutputStream& out, bool cacheOnWrite, StreamUse use);
    /// A new package written to out, as the constructor without use makes
    /// it, with out used as use says: StreamUse::WriteInPlace or
    /// StreamUse::InPlace has a seekable out receive the archive while it is
    /// built (see @ref streams).
    /// @param out where the package goes.
    /// @param cacheOnWrite as for a package in a file.
    /// @param use how out is used.
    ZipPhysicalPackage(opc::OutputStream& out, bool cacheOnWrite, StreamUse use);
    /// A package read from in, as the constructor without use makes it, with
    /// in used as use says: StreamUse::ReadInPlace or StreamUse::InPlace has
    /// a seekable in read where it is while the package is open (see
    /// @ref streams).
    /// @param in the package to read.
    /// @param use how in is used.
    ZipPhysicalPackage(opc::InputStream& in, StreamUse use);

    /// The part named name, or null when the package holds none of that name.
    ///
    /// The name is compared exactly, by code unit: "/word/document.xml", not
    /// "word/document.xml" nor "/Word/document.xml". The content-types part
    /// "/[Content_Types].xml" is found too, as getContentTypesPart() finds it.
    /// When a created part shares its name with a part of the existing archive
    /// whose data it has not yet replaced, the existing part is found, as
    /// getContentTypesPart() finds it. A closed package holds no parts. The
    /// part stays the package's; never throws.
    opc::interfaces::IPhysicalPart* getPart(const std::u16string& name);

    /// The ZIP facts of the part named name (the content-types part
    /// included), looked up as getPart() looks it up.
    /// @code
    /// const opc::zippackage::ZipPartDetails details = package.getPartInfo(u"/word/document.xml").getDetails();
    /// std::printf("%llu bytes, CRC-32 %08x\n", (unsigned long long)details.uncompressedSize, details.crc32);
    /// @endcode
    /// @throws opc::Exception "Part does not exist" when there is none.
    ZipPartInfo getPartInfo(const std::u16string& name) const;

    /// Renames the part named from to the name to, keeping its stored bytes:
    /// the commit copies its item raw (compressed bytes, CRC-32, time and
    /// attributes unchanged) under the new item name. Only a part read from
    /// the archive and not rewritten since can be renamed; the package is
    /// dirty afterwards. Names compare by code unit, as everywhere in the
    /// package.
    ///
    /// Throws opc::Exception "The content types part cannot be renamed" when
    /// either name is the content-types part's, "Invalid part name" when to
    /// is not "/" followed by an item name that the package writes (the
    /// cause says why: opc::zippackage::itemNameProblem()), "Part does not
    /// exist" when from names no such part, and "Part already exists" when a
    /// part is named to. A failure changes nothing. The part that
    /// getPart(from) gave stays valid until the package closes, its streams
    /// failing with "Part was replaced"; getPart(to) gives the renamed one.
    void renamePart(const std::u16string& from, const std::u16string& to);

    /// The number of stored (compressed) bytes of the part's item in the
    /// archive the package was read from; 0 for a part created or rewritten
    /// since it was opened, whose item exists only once committed. Throws
    /// opc::Exception "Part does not exist" when no part is named name.
    std::uint64_t getCompressedSize(const std::u16string& name) const;

    /// The ZIP facts of a part that getParts() or getPart() gave and the
    /// package still holds, without a search by its name: what
    /// getPartInfo() tells of it. A listing of every part asks this once a
    /// part.
    /// @throws opc::Exception "Part does not exist" when part is not one of
    ///         this package's.
    ZipPartDetails getPartDetails(const opc::interfaces::IPhysicalPart& part) const;

    /// The stored size of a part that getParts() or getPart() gave and the
    /// package still holds, as getCompressedSize() of its name tells it,
    /// without a search by its name.
    /// @throws opc::Exception "Part does not exist" when part is not one of
    ///         this package's.
    std::uint64_t getCompressedSize(const opc::interfaces::IPhysicalPart& part) const;

    /// The part names that more than one item of the archive carries, each
    /// once, in the order of the archive's directory. Such a package lists
    /// one part under the name, the last item's, and a commit keeps only
    /// that one. Empty for a package opened in mode Write.
    std::vector<std::u16string> getDuplicateItemNames() const;

    /// Sets the function that a commit calls as it moves bytes: the raw copies
    /// of the untouched parts. done never decreases and never passes total.
    /// The handler runs inside close() and must not throw. An empty function
    /// (the default) turns the reports off; nothing else changes.
    void setProgressHandler(ProgressHandler handler);

    /// Optional: deflates the parts written from now on with threads threads
    /// (0: one per CPU that the calling thread may run on; 1, the default: on
    /// the calling thread, exactly as without this call). With more than one,
    /// a part's bytes deflate in blocks on a pool of threads that the package
    /// owns and joins when it closes; the package is still used from one
    /// thread. A failure to write the new archive (a full disk) is then
    /// deferred to the next write or close of a part output stream, the
    /// making of the next direct-mode one, or close(false); and the first
    /// call that deflates on the threads throws std::system_error when a
    /// thread cannot be started. See @ref threads for the pool, the order of
    /// the items and the deferred failures.
    void setCompressionThreads(unsigned threads);
    ///@}

protected:
    /// An extension of this library, a test seam: later questions of the
    /// package whether something is at its path and whether it is a folder
    /// (see getFSImpl()) go to replacement, which the caller keeps alive as
    /// long as the package. The package's reads, writes and replacement of
    /// files do not.
    void useFileSystem(opc::FileSystemOps& replacement);

private:
    friend class detail::PackageCommitter;
    friend struct detail::PackageAccess;
    // The machinery: its files, part catalogue, compression and commit.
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
