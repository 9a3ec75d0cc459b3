// The package's compression: the deflate streams that its output streams
// share on the calling thread, and its compression threads with their
// ordered work.
#pragma once

#include <memory>

namespace opc {
namespace zippackage {

class ItemCompressor;

namespace detail {

class OrderedWork;
class ThreadPool;
struct ParallelItem;

// The compression threads a package starts with: one (off) unless a test
// program has set another number for every package it makes from then on
// (0: one per core), so that the whole suite can run with threads on.
unsigned startingCompressionThreads();
void setStartingCompressionThreads(unsigned threads);

// Owner only: the package's caller makes, uses and drops all of it; the pool
// threads reach only what their tasks hold (see write/ParallelDeflate.h).
// stop drops the work first (its destructor waits for the pieces on the
// pool), then the pool (it joins its threads): after that no thread of the
// package is left. The package declares it after the writer of the new
// archive, into which the queued work writes, so that it goes first.
class PackageCompression {
public:
    PackageCompression();
    ~PackageCompression();
    PackageCompression(const PackageCompression&) = delete;
    PackageCompression& operator=(const PackageCompression&) = delete;

    // The number of threads from the next item on (0: one per core; 1:
    // off).
    void setThreads(unsigned threads);
    // The ordered work of the threads, made on first use; null when the
    // package compresses on the calling thread.
    OrderedWork* work();
    // The threads, made on first use; null when the package compresses on
    // the calling thread.
    ThreadPool* threadPool();
    // Writes every item still queued on the threads into the new archive.
    void finish();
    // Drops the work not yet written (its items are then incomplete), then
    // joins the threads.
    void stop();
    // The deflate streams that the output streams share, made by the first
    // one that compresses.
    ItemCompressor& sharedCompressor();
    // Drops the shared deflate streams (at the end of an opening).
    void releaseCompressor();

private:
    std::unique_ptr<ItemCompressor> compressor;
    // The threads and their work live from the first item deflated on them
    // to the closing of the writer (work) and the end of the opening
    // (threads).
    unsigned compressionThreads;
    std::unique_ptr<ThreadPool> compressionPool;
    std::unique_ptr<OrderedWork> parallelWork;
};

} // namespace detail
} // namespace zippackage
} // namespace opc
