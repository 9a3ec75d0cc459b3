// The package's compression: its shared deflate streams, and the pool and
// ordered work that the output streams deflate on.
#include "package/PackageCompression.h"

#include "write/ItemCompressor.h"
#include "write/ParallelDeflate.h"

#include <atomic>

namespace opc {
namespace zippackage {
namespace detail {

namespace {
// Set by a test program (its main, before its tests), read by every package
// it makes, on whatever thread makes it: atomic, relaxed, since only the
// number itself passes between them.
std::atomic<unsigned> startingThreads{1};
} // namespace

unsigned startingCompressionThreads() {
    return startingThreads.load(std::memory_order_relaxed);
}

void setStartingCompressionThreads(unsigned threads) {
    startingThreads.store(threads == 0 ? ThreadPool::coreCount() : threads, std::memory_order_relaxed);
}

PackageCompression::PackageCompression() : compressionThreads(startingCompressionThreads()) {}

PackageCompression::~PackageCompression() = default;

void PackageCompression::setThreads(unsigned threads) {
    compressionThreads = threads == 0 ? ThreadPool::coreCount() : threads;
}

OrderedWork* PackageCompression::work() {
    if (parallelWork) {
        return parallelWork.get();
    }
    if (threadPool() == nullptr) {
        return nullptr;
    }
    // Two blocks' worth of bytes per thread: one being deflated, one
    // deflated and waiting for its turn in the archive. Small parts go to a
    // thread half a block at a time.
    constexpr std::size_t block = ParallelDeflate::blockSize;
    parallelWork = std::make_unique<OrderedWork>(*compressionPool, 2 * compressionPool->size() * block, block / 2);
    return parallelWork.get();
}

ThreadPool* PackageCompression::threadPool() {
    if (compressionThreads <= 1) {
        return nullptr;
    }
    if (!compressionPool) {
        compressionPool = std::make_unique<ThreadPool>(compressionThreads);
    }
    return compressionPool.get();
}

void PackageCompression::finish() {
    if (parallelWork) {
        parallelWork->deliverAll();
    }
}

void PackageCompression::stop() {
    parallelWork.reset();
    compressionPool.reset();
}

ItemCompressor& PackageCompression::sharedCompressor() {
    if (!compressor) {
        compressor = std::make_unique<ItemCompressor>();
    }
    return *compressor;
}

void PackageCompression::releaseCompressor() {
    compressor.reset();
}

} // namespace detail
} // namespace zippackage
} // namespace opc
