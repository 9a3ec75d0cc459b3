// The package's machinery, behind its public header.
#pragma once

#include "io/File.h"
#include "io/PackageFileReplacement.h"
#include "io/SystemCalls.h"
#include "io/TemporaryFile.h"
#include "package/PackageCommit.h"
#include "package/PackageCompression.h"
#include "package/PartCatalogue.h"
#include "package/PartRecords.h"
#include "package/ZipPart.h"
#include "read/SourceCatalogue.h"
#include "write/ArchiveWriter.h"
#include "write/PackageSink.h"

#include <opc/zippackage/ZipPhysicalPackage.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace opc {
namespace zippackage {

// CachedOutputStream, ItemCompressor, OrderedWork and ThreadPool come
// declared with PackageSink.
// The package's side of its output streams (detail::PackageSink) is part of
// its machinery; the streams reach nothing else of it.
struct ZipPhysicalPackage::Impl : detail::PackageSink {
    explicit Impl(ZipPhysicalPackage& package);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Opening (ZipPhysicalPackage.cpp).
    void openReadingSide();
    void openWritingSide();
    // Retiring a part (ZipPhysicalPackage.cpp): a part that another of its name
    // displaces, or that is renamed, leaves the maps but stays valid for its
    // caller: the package forgets its streams as current ones, retires it
    // (ZipPart::retire) and keeps it in retiredParts until it closes.
    void retirePart(detail::PartPtr part);
    // The output streams' side of the commit (see detail::PackageCommitter).
    void refuseCommit(const std::string& reason) override { committer.refuse(reason); }
    // Drops everything that one opening of the package made.
    void reset();
    // The output streams' side of the package's compression (see
    // detail::PackageCompression).
    detail::OrderedWork* compressionWork() override { return compression.work(); }
    detail::ThreadPool* compressionThreadPool() override { return compression.threadPool(); }
    void finishCompression() override { compression.finish(); }
    ItemCompressor& sharedCompressor() override { return compression.sharedCompressor(); }
    detail::LentRecords<detail::ParallelItem>& parallelItems() override { return compression.parallelItems(); }
    detail::CachedStreamTurns& cachedStreamTurns() override { return cachedTurns; }

    ZipPhysicalPackage& package;

    // The reader of the existing archive: its file and its catalogue, whose
    // names and items the records of originalParts view (so it is declared
    // before the catalogue, and goes after it); null while there is none. Its
    // file closes with closeFiles, the catalogue stays until reset.
    std::unique_ptr<detail::SourceArchive> sourceZip;

    // In cache-on-write mode, the output stream written last: when another
    // one is written, this one is taken for done and starts deflating on
    // the threads (CachedOutputStream), small ones a few together.
    // Declared before the catalogue, whose streams clear it as they go.
    detail::CachedStreamTurns cachedTurns;

    // The parts, their memory and the two part maps: after sourceZip and
    // cachedTurns, which their names and streams need.
    detail::PartCatalogue parts;
    // The writer of the new archive; null while closed.
    std::unique_ptr<detail::ArchiveWriter> destinationZip;

    // The seam through which every system call of the package on a file or
    // a folder goes: the local system, unless a test puts a wrapper there.
    detail::SystemCalls* systemCalls = &detail::localSystemCalls();
    // Path-based packages opened for writing: the package file (resolved
    // through a link at the path), the file opened for reading in ReadWrite
    // mode, and the temporary file beside it that the writer builds the new
    // archive in; null otherwise.
    std::unique_ptr<detail::PackageFileReplacement> replacement;
    // Stream-based packages: how the caller's streams are used (the
    // constructor's StreamUse).
    StreamUse streamUse = StreamUse::Copy;
    // Stream-based packages: the copy of the input stream and the new
    // archive before it goes to the output stream; null otherwise. A
    // seekable stream used in place needs neither: it is read where it is
    // (sourceBytes) or written to directly (destinationBytes).
    std::unique_ptr<detail::TemporaryFile> sourceCopy;
    std::unique_ptr<detail::TemporaryFile> streamArchive;
    std::unique_ptr<detail::InputStreamBytes> sourceBytes;
    std::unique_ptr<detail::OutputStreamBytes> destinationBytes;
    // Stream-based, ReadWrite: the unchanged input into the output stream.
    void copyInputToOutput();
    // The native name of the file that holds the new archive.
    std::string destinationArchive;
    // The native path of the archive under sourceZip.
    std::string sourceArchive;
    // The file of sourceZip while it is open, from which item streams and
    // raw copies read the stored bytes; null while there is no reader.
    detail::File* sourceFile = nullptr;

    // The commit, with its refusal and its progress reports
    // (ZipPhysicalPackage::commitChanges).
    detail::PackageCommitter committer{package};
    // The deflate streams that the output streams share, released by
    // cleanup, and the compression threads (setCompressionThreads);
    // declared after destinationZip, into which the queued work writes, so
    // that they go first.
    detail::PackageCompression compression;
};

namespace detail {

// The internal units' way to the package's machinery.
struct PackageAccess {
    using NameOrder = PartCatalogue::NameOrder;
    static ZipPhysicalPackage::Impl& impl(ZipPhysicalPackage& package) { return *package.impl; }
    // Test seam: every system call that package makes from its next open on
    // goes through calls, which must outlive the package's files.
    static void useSystemCalls(ZipPhysicalPackage& package, SystemCalls& calls) { package.impl->systemCalls = &calls; }
};

} // namespace detail
} // namespace zippackage
} // namespace opc
