// The package's files: the reader of the existing archive, the writer of the
// new one, and the files and streams under them.
#pragma once

#include "io/File.h"
#include "io/PackageFileReplacement.h"
#include "io/StreamBytes.h"
#include "io/SystemCalls.h"
#include "io/TemporaryFile.h"
#include "read/SourceCatalogue.h"
#include "write/ArchiveWriter.h"

#include <opc/zippackage/ZipPhysicalPackage.h>

#include <memory>
#include <string>

namespace opc {
class InputStream;
class OutputStream;

namespace zippackage {
namespace detail {

// What one opening of the package opened, and how: reset drops it all. The
// package declares it before its part records, which view the reader's
// catalogue, and before its compression, whose queued work writes into the
// writer, so that both go first.
class PackageFiles {
public:
    PackageFiles() = default;
    PackageFiles(const PackageFiles&) = delete;
    PackageFiles& operator=(const PackageFiles&) = delete;

    // The reader on the package file at path (native), opened once through
    // the replacement when the commit is to replace it (forReplacement).
    void openSourceFile(const std::string& path, bool forReplacement);
    // The reader on the caller's input stream: used in place when streamUse
    // says so and it can seek, else copied whole first.
    void openSourceStream(opc::InputStream& in);
    // The writer of the new archive in a temporary file beside the package
    // file at path (native), which the commit puts in its place.
    void openDestinationFile(const std::string& path);
    // The writer of the new archive for the caller's output stream: into the
    // stream itself when streamUse says so and it can seek, else into a
    // temporary file that the commit copies there.
    void openDestinationStream(opc::OutputStream& out);
    // The writer finished, then the reader's file closed (the catalogue
    // stays, for the part records); failures thrown unless ignoreErrors.
    void close(bool ignoreErrors);
    // Stream-based, ReadWrite: the unchanged input into out, or into the
    // output stream used in place.
    void copyInputTo(opc::OutputStream& out);
    // Drops everything that one opening made; the system calls and the
    // stream use stay.
    void reset();

    // The reader of the existing archive: its file and its catalogue, whose
    // names and items the part records view; null while there is none. Its
    // file closes with close, the catalogue stays until reset.
    std::unique_ptr<SourceArchive> sourceZip;
    // The writer of the new archive; null while closed.
    std::unique_ptr<ArchiveWriter> destinationZip;
    // The file of sourceZip while it is open, from which item streams and
    // raw copies read the stored bytes; null while there is no reader.
    File* sourceFile = nullptr;

    // The seam through which every system call of the package on a file or
    // a folder goes: the local system, unless a test puts a wrapper there.
    SystemCalls* systemCalls = &localSystemCalls();
    // Path-based packages opened for writing: the package file (resolved
    // through a link at the path), the file opened for reading in ReadWrite
    // mode, and the temporary file beside it that the writer builds the new
    // archive in; null otherwise.
    std::unique_ptr<PackageFileReplacement> replacement;
    // Stream-based packages: how the caller's streams are used (the
    // constructor's StreamUse).
    StreamUse streamUse = StreamUse::Copy;
    // Stream-based packages: the copy of the input stream and the new
    // archive before it goes to the output stream; null otherwise. A
    // seekable stream used in place needs neither: it is read where it is
    // (sourceBytes) or written to directly (destinationBytes).
    std::unique_ptr<TemporaryFile> sourceCopy;
    std::unique_ptr<TemporaryFile> streamArchive;
    std::unique_ptr<InputStreamBytes> sourceBytes;
    std::unique_ptr<OutputStreamBytes> destinationBytes;
    // The native name of the file that holds the new archive.
    std::string destinationArchive;
    // The native path of the archive under sourceZip.
    std::string sourceArchive;

private:
    // sourceZip on sourceBytes or on the file sourceArchive.
    void openSourceArchive();
    // destinationZip on destinationBytes or on the file destinationArchive.
    void openDestinationArchive();
};

} // namespace detail
} // namespace zippackage
} // namespace opc
