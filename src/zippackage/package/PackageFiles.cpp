// The package's files: the reader of the existing archive, the writer of the
// new one, and the files and streams under them.
#include "package/PackageFiles.h"

#include "base/ZipError.h"

#include <opc/core/Exception.h>
#include <opc/core/Streams.h>

#include <cerrno>
#include <vector>

namespace opc {
namespace zippackage {
namespace detail {

namespace {

constexpr std::uint64_t writebackPiece = std::uint64_t(8) << 20;

// The output stream from its start on, as a seekable stream written in
// order.
class WrittenInOrder : public opc::OutputStream {
public:
    explicit WrittenInOrder(OutputStreamBytes& bytes) : bytes(bytes) {}
    void write(const char* buffer, std::size_t count) override {
        if (const int failure = bytes.writeAt(buffer, count, at)) {
            throw opc::Exception("Could not write to output stream",
                                 boost::system::error_code(EIO, boost::system::generic_category()),
                                 opc::systemCause(failure));
        }
        at += count;
    }

private:
    OutputStreamBytes& bytes;
    std::uint64_t at = 0;
};

} // namespace

void PackageFiles::openSourceFile(const std::string& path, bool forReplacement) {
    if (forReplacement) {
        // The commit replaces the very file read here, and only while the
        // path still names it unchanged: it is opened once, through the
        // replacement, and read through its descriptor.
        replacement = std::make_unique<PackageFileReplacement>(path, *systemCalls);
        replacement->openPackageFile();
        sourceArchive = replacement->readableName();
    } else {
        sourceArchive = path;
    }
    openSourceArchive();
}

void PackageFiles::openSourceStream(opc::InputStream& in) {
    std::uint64_t size = 0;
    const bool inPlace = streamUse == StreamUse::ReadInPlace || streamUse == StreamUse::InPlace;
    if (inPlace && in.seekable(size)) {
        // Read where it is, as the caller asked: no copy, and the stream
        // stays in use until the package closes.
        sourceBytes = std::make_unique<InputStreamBytes>(in, size);
    } else {
        // Taken whole now: the caller's stream is free once open returns.
        sourceCopy = std::make_unique<TemporaryFile>(*systemCalls);
        sourceCopy->fillFrom(in);
        sourceArchive = sourceCopy->name();
    }
    openSourceArchive();
}

void PackageFiles::openSourceArchive() {
    if (sourceBytes) {
        sourceZip = std::make_unique<SourceArchive>(*sourceBytes, *systemCalls);
    } else {
        // A FIFO or a device at the path is refused there, never waited on.
        sourceZip = std::make_unique<SourceArchive>(sourceArchive, *systemCalls);
    }
    sourceFile = &sourceZip->file();
}

void PackageFiles::openDestinationFile(const std::string& path) {
    // The new archive grows beside the package file, so that the commit is
    // one rename; nothing reaches the package path before it.
    if (!replacement) {
        replacement = std::make_unique<PackageFileReplacement>(path, *systemCalls);
    }
    // A FIFO, a device, a socket or a folder at the path is never replaced
    // by a file: refused before anything is made.
    replacement->refuseAnythingButAFile();
    replacement->createTemporaryFile();
    destinationArchive = replacement->temporaryFileName();
    openDestinationArchive();
    // The commit makes the new archive durable: its bytes go to disk as
    // they are written, not all at the end.
    destinationZip->startWritebackBehind(writebackPiece);
}

void PackageFiles::openDestinationStream(opc::OutputStream& out) {
    const bool inPlace = streamUse == StreamUse::WriteInPlace || streamUse == StreamUse::InPlace;
    if (inPlace && out.seekable()) {
        // The new archive goes straight into the caller's stream as it is
        // built, at the offsets a file would give it, as the caller asked.
        destinationBytes = std::make_unique<OutputStreamBytes>(out);
    } else {
        // The caller's stream receives the archive only once the commit has
        // succeeded.
        streamArchive = std::make_unique<TemporaryFile>(*systemCalls);
        destinationArchive = streamArchive->name();
    }
    openDestinationArchive();
}

void PackageFiles::openDestinationArchive() {
    destinationZip = destinationBytes ? ArchiveWriter::create(*destinationBytes, *systemCalls)
                                      : ArchiveWriter::create(destinationArchive, *systemCalls);
    if (destinationZip == nullptr) {
        throwSystemFailure(message::openDestinationPackage, errno);
    }
}

void PackageFiles::close(bool ignoreErrors) {
    if (destinationBytes && ignoreErrors) {
        // A failed or discarded commit into the caller's stream: the archive
        // stays unfinished there, with no directory that would pass it off
        // as whole.
        destinationBytes->refuseWrites(true);
    }
    if (destinationZip != nullptr) {
        const bool finished = destinationZip->finish();
        // The first failure of its file is why the archive cannot be
        // finished, also when later calls failed too.
        const FailureCause failure = destinationZip->failure();
        destinationZip.reset();
        if (!finished && !ignoreErrors) {
            throwException(message::closeDestinationPackage, failure);
        }
    }
    if (sourceFile != nullptr) {
        // The catalogue stays: the records view it until reset.
        sourceFile = nullptr;
        const bool closed = sourceZip->close();
        if (!closed && !ignoreErrors) {
            throwSystemFailure(message::closeSourcePackage, sourceZip->file().lastError());
        }
    }
}

void PackageFiles::copyInputTo(opc::OutputStream& out) {
    std::unique_ptr<WrittenInOrder> direct;
    if (destinationBytes) {
        destinationBytes->refuseWrites(false);
        direct = std::make_unique<WrittenInOrder>(*destinationBytes);
    }
    opc::OutputStream& target = direct ? static_cast<opc::OutputStream&>(*direct) : out;
    if (sourceCopy) {
        sourceCopy->copyTo(target);
        return;
    }
    std::vector<char> buffer(std::size_t(1) << 18);
    for (std::uint64_t at = 0; at < sourceBytes->size();) {
        const ssize_t n = sourceBytes->readAt(buffer.data(), buffer.size(), at);
        if (n <= 0) {
            throw opc::Exception("Could not read the stream to copy",
                                 boost::system::error_code(EIO, boost::system::generic_category()),
                                 opc::systemCause(n < 0 ? errno : EIO));
        }
        target.write(buffer.data(), static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
}

void PackageFiles::reset() {
    sourceArchive.clear();
    destinationZip.reset();
    destinationArchive.clear();
    // Removes the temporary file beside the package unless a commit put it
    // in place.
    replacement.reset();
    sourceFile = nullptr;
    sourceZip.reset();
    sourceCopy.reset();
    streamArchive.reset();
    sourceBytes.reset();
    destinationBytes.reset();
}

} // namespace detail
} // namespace zippackage
} // namespace opc
