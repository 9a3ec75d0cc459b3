// The package's compression threads: setCompressionThreads, and the pool
// and ordered work that the output streams deflate on.
#include "package/ZipPhysicalPackageImpl.h"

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
} // namespace detail

// The package's compressionThreads, compressionPool, parallelWork and
// parallelItemRecords are owner only: the package's caller makes, uses and
// drops them; the pool threads reach only what their tasks hold (see
// write/ParallelDeflate.h). stopCompression drops the work first (its
// destructor waits for the pieces on the pool), then the pool (it joins its
// threads): after that no thread of the package is left.
void ZipPhysicalPackage::setCompressionThreads(unsigned threads) {
    impl->compressionThreads = threads == 0 ? detail::ThreadPool::coreCount() : threads;
}

detail::OrderedWork* ZipPhysicalPackage::Impl::compressionWork() {
    if (parallelWork) {
        return parallelWork.get();
    }
    if (compressionThreadPool() == nullptr) {
        return nullptr;
    }
    // Two blocks' worth of bytes per thread: one being deflated, one
    // deflated and waiting for its turn in the archive. Small parts go to a
    // thread half a block at a time.
    constexpr std::size_t block = detail::ParallelDeflate::blockSize;
    parallelWork =
        std::make_unique<detail::OrderedWork>(*compressionPool, 2 * compressionPool->size() * block, block / 2);
    return parallelWork.get();
}

detail::ThreadPool* ZipPhysicalPackage::Impl::compressionThreadPool() {
    if (compressionThreads <= 1) {
        return nullptr;
    }
    if (!compressionPool) {
        compressionPool = std::make_unique<detail::ThreadPool>(compressionThreads);
    }
    return compressionPool.get();
}

void ZipPhysicalPackage::Impl::finishCompression() {
    if (parallelWork) {
        parallelWork->deliverAll();
    }
}

ItemCompressor& ZipPhysicalPackage::Impl::sharedCompressor() {
    if (!compressor) {
        compressor = std::make_unique<ItemCompressor>();
    }
    return *compressor;
}

void ZipPhysicalPackage::Impl::stopCompression() {
    parallelWork.reset();
    compressionPool.reset();
}

} // namespace zippackage
} // namespace opc
