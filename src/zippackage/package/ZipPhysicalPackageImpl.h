// The package's machinery, behind its public header.
#pragma once

#include "package/PackageCommit.h"
#include "package/PackageCompression.h"
#include "package/PackageFiles.h"
#include "package/PartCatalogue.h"
#include "package/PartRecords.h"
#include "package/ZipPart.h"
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
    detail::CachedStreamTurns& cachedStreamTurns() override { return cachedTurns; }

    ZipPhysicalPackage& package;

    // The reader and the writer, and the files and streams under them:
    // before the catalogue, whose records view the reader's names and
    // items, and before the compression, whose queued work writes into the
    // writer.
    detail::PackageFiles files;

    // In cache-on-write mode, the output stream written last: when another
    // one is written, this one is taken for done and starts deflating on
    // the threads (CachedOutputStream), small ones a few together.
    // Declared before the catalogue, whose streams clear it as they go.
    detail::CachedStreamTurns cachedTurns;

    // The parts, their memory and the two part maps: after files and
    // cachedTurns, which their names and streams need.
    detail::PartCatalogue parts;

    // The commit, with its refusal and its progress reports
    // (ZipPhysicalPackage::commitChanges).
    detail::PackageCommitter committer{package};
    // The deflate streams that the output streams share, released by
    // cleanup, and the compression threads (setCompressionThreads);
    // declared after files, whose writer the queued work writes into, so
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
    static void useSystemCalls(ZipPhysicalPackage& package, SystemCalls& calls) {
        package.impl->files.systemCalls = &calls;
    }
};

} // namespace detail
} // namespace zippackage
} // namespace opc
