// What an output stream may reach of the package that made it: the
// package's side of writing an item, and nothing else of its machinery.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace opc {
namespace zippackage {

class CachedOutputStream;
class ItemCompressor;

namespace detail {

class OrderedWork;
class ThreadPool;

// The package's record of its cache-on-write streams' turns. Owner only:
// the streams keep it on the package's caller's thread; what goes to the
// threads is the streams' bytes, through PreparedDeflate.
struct CachedStreamTurns {
    // The stream written last, null when none.
    CachedOutputStream* last = nullptr;
    // Small streams that their writer has left, in that order, waiting to
    // deflate together on the threads, and their bytes.
    std::vector<CachedOutputStream*> waiting;
    std::uint64_t waitingBytes = 0;
};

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
    // Marks the package as one that can no longer be committed, for reason
    // (the first reason given stays).
    virtual void refuseCommit(const std::string& reason) = 0;
    // Which cache-on-write streams were written last and which wait to
    // deflate early: the streams keep it as they are written and go.
    virtual CachedStreamTurns& cachedStreamTurns() = 0;

protected:
    ~PackageSink() = default;
};

} // namespace detail
} // namespace zippackage
} // namespace opc
