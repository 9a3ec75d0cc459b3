// What an output stream may reach of the package that made it: the
// package's side of writing an item, and nothing else of its machinery.
#pragma once

#include "write/LentRecords.h"

#include <string>

namespace opc {
namespace zippackage {

class CachedOutputStream;
class ItemCompressor;

namespace detail {

class OrderedWork;
class ThreadPool;
struct ParallelItem;

class PackageSink {
public:
    // The ordered work of the package's compression threads, made on first
    // use; null when the package compresses on the calling thread.
    virtual OrderedWork* compressionWork() = 0;
    // The package's compression threads, made on first use; null when the
    // package compresses on the calling thread.
    virtual ThreadPool* compressionThreadPool() = 0;
    // Writes every item still queued on the threads into the new archive,
    // so that an item written straight to the writer comes after them.
    virtual void finishCompression() = 0;
    // The deflate streams that the package's output streams share, made by
    // the first one that compresses.
    virtual ItemCompressor& sharedCompressor() = 0;
    // The records of the items that its output streams deflate on the
    // threads, which they reuse (ZipOutputStream).
    virtual LentRecords<ParallelItem>& parallelItems() = 0;
    // Marks the package as one that can no longer be committed, for reason
    // (the first reason given stays).
    virtual void refuseCommit(const std::string& reason) = 0;
    // The cache-on-write stream written last, null when none: the streams
    // set and clear it as they are written and go.
    virtual CachedOutputStream*& lastCachedStream() = 0;

protected:
    ~PackageSink() = default;
};

} // namespace detail
} // namespace zippackage
} // namespace opc
