#include "ParallelDeflate.h"

#include "ZipError.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

namespace opc {
namespace zippackage {
namespace detail {

// --- ThreadPool ---------------------------------------------------------------

struct ThreadPool::Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    // Threads waiting for a task: a task queued while none waits needs no
    // wake-up call (a system call each, which small items would pay for).
    unsigned idle = 0;
};

unsigned ThreadPool::coreCount() {
    return std::max(1u, std::thread::hardware_concurrency());
}

ThreadPool::ThreadPool(unsigned count) : queue(std::make_unique<Queue>()) {
    const unsigned wanted = count == 0 ? coreCount() : count;
    threads.reserve(wanted);
    try {
        for (unsigned i = 0; i < wanted; ++i) {
            threads.emplace_back([this] { serve(); });
        }
    } catch (...) {
        stop();
        throw;
    }
}

ThreadPool::~ThreadPool() {
    stop();
}

void ThreadPool::stop() {
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->stopping = true;
    }
    queue->ready.notify_all();
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads.clear();
}

void ThreadPool::run(std::function<void()> task) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->tasks.push_back(std::move(task));
        wake = queue->idle > 0;
    }
    if (wake) {
        queue->ready.notify_one();
    }
}

void ThreadPool::serve() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(queue->mutex);
            ++queue->idle;
            queue->ready.wait(lock, [this] { return queue->stopping || !queue->tasks.empty(); });
            --queue->idle;
            if (queue->tasks.empty()) {
                return;
            }
            task = std::move(queue->tasks.front());
            queue->tasks.pop_front();
        }
        task();
    }
}

// --- OrderedWork --------------------------------------------------------------

// What the pool threads and the owner share: one lock for the done marks of
// every piece, and the count of compute halves not yet ended.
struct OrderedWork::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0; // queued on the pool and not yet ended
    bool cancelled = false;
    // The owner waits for a piece: only then does a finished piece wake it.
    bool ownerWaiting = false;
};

struct OrderedWork::Piece {
    std::function<void()> compute;
    std::function<void()> deliver;
    std::size_t weight = 0; // counted in weightQueued; 0: deliver only
    bool done = false;      // under Shared::mutex
    std::exception_ptr error;
};

OrderedWork::OrderedWork(ThreadPool& pool, std::size_t limit, std::size_t batchWeight)
    : pool(pool), weightLimit(std::max<std::size_t>(1, limit)), batchWeight(std::max<std::size_t>(1, batchWeight)),
      shared(std::make_shared<Shared>()) {}

OrderedWork::~OrderedWork() {
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->cancelled = true;
    shared->ownerWaiting = true;
    shared->changed.wait(lock, [this] { return shared->running == 0; });
}

void OrderedWork::check() const {
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void OrderedWork::push(std::function<void()> compute, std::function<void()> deliver, std::size_t weight) {
    check();
    weight = std::max<std::size_t>(1, weight);
    while (compute && !pieces.empty() && weightQueued + weight > weightLimit) {
        deliverHead(true);
        check();
    }
    auto piece = std::make_shared<Piece>();
    piece->deliver = std::move(deliver);
    if (!compute) {
        piece->done = true;
        pieces.push_back(std::move(piece));
        deliverReady();
        return;
    }
    piece->compute = std::move(compute);
    piece->weight = weight;
    weightQueued += weight;
    pieces.push_back(piece);
    batch.push_back(std::move(piece));
    batchGathered += weight;
    if (batchGathered >= batchWeight) {
        submitBatch();
    }
}

void OrderedWork::submitBatch() {
    if (batch.empty()) {
        return;
    }
    std::vector<std::shared_ptr<Piece>> task;
    task.swap(batch);
    batchGathered = 0;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->running += task.size();
    }
    std::shared_ptr<Shared> state = shared;
    auto run = [state, task] {
        for (const std::shared_ptr<Piece>& piece : task) {
            bool skip;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                skip = state->cancelled;
            }
            if (!skip) {
                try {
                    piece->compute();
                } catch (...) {
                    piece->error = std::current_exception();
                }
            }
            // The compute half's captures go on this thread, before the
            // owner can see the piece done.
            piece->compute = nullptr;
            std::lock_guard<std::mutex> lock(state->mutex);
            piece->done = true;
            --state->running;
            if (state->ownerWaiting) {
                state->changed.notify_all();
            }
        }
    };
    try {
        pool.run(run);
    } catch (...) {
        // The task never reached the pool: its pieces fail where they are.
        std::lock_guard<std::mutex> lock(shared->mutex);
        for (const std::shared_ptr<Piece>& piece : task) {
            piece->error = std::current_exception();
            piece->compute = nullptr;
            piece->done = true;
            --shared->running;
        }
    }
}

bool OrderedWork::deliverHead(bool wait) {
    const std::shared_ptr<Piece> piece = pieces.front();
    if (wait) {
        // The head may be among the pieces gathered for the pool.
        submitBatch();
    }
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        if (!piece->done && !wait) {
            return false;
        }
        shared->ownerWaiting = true;
        shared->changed.wait(lock, [&piece] { return piece->done; });
        shared->ownerWaiting = false;
    }
    pieces.pop_front();
    weightQueued -= piece->weight;
    if (!failure) {
        try {
            if (piece->error) {
                std::rethrow_exception(piece->error);
            }
            if (piece->deliver) {
                piece->deliver();
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    return true;
}

void OrderedWork::deliverReady() {
    while (!pieces.empty() && deliverHead(false)) {
    }
    check();
}

void OrderedWork::deliverAll() {
    while (!pieces.empty()) {
        deliverHead(true);
    }
    check();
}

} // namespace detail
} // namespace zippackage
} // namespace opc

// --- ParallelDeflate ----------------------------------------------------------

namespace opc {
namespace zippackage {
namespace detail {

namespace {

// The deflate streams of one pool thread, one per level, reset for every
// block: setting one up costs more than deflating a small block.
class ThreadDeflaters {
public:
    ThreadDeflaters() = default;
    ThreadDeflaters(const ThreadDeflaters&) = delete;
    ThreadDeflaters& operator=(const ThreadDeflaters&) = delete;
    ~ThreadDeflaters() {
        for (auto& entry : streams) {
            deflateEnd(entry.second.get());
        }
    }

    // A stream ready for a new block at level; throws opc::Exception "Could
    // not write zip entry" when zlib cannot make one.
    z_stream& start(int level) {
        for (auto& entry : streams) {
            if (entry.first == level) {
                const int fault = injectedCompressionFault(CompressionCall::DeflateInit);
                const int status = fault != Z_OK ? fault : deflateReset(entry.second.get());
                throwIfCompressionFailed(status, message::writeEntry, "deflateReset");
                return *entry.second;
            }
        }
        auto stream = std::make_unique<z_stream>();
        // Raw deflate with the window and memory level of the single-threaded
        // compressor (ItemCompressor).
        const int fault = injectedCompressionFault(CompressionCall::DeflateInit);
        const int status =
            fault != Z_OK ? fault : deflateInit2(stream.get(), level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        throwIfCompressionFailed(status, message::writeEntry, "deflateInit");
        streams.emplace_back(level, std::move(stream));
        return *streams.back().second;
    }

private:
    std::vector<std::pair<int, std::unique_ptr<z_stream>>> streams;
};

thread_local ThreadDeflaters threadDeflaters;

struct Block {
    std::shared_ptr<std::vector<unsigned char>> input; // dictionary, then the block's bytes
    std::size_t dictionary = 0;
    bool last = false;
    std::vector<unsigned char> output;
    std::uint32_t crc = 0;
    bool text = false;
};

// Where a pool thread's deflate writes, kept from block to block; a block
// then takes exactly its compressed bytes from it.
thread_local std::vector<unsigned char> threadOutput;

void deflateBlock(Block& block, int level) {
    z_stream& stream = threadDeflaters.start(level);
    unsigned char* data = block.input->data();
    const std::size_t size = block.input->size() - block.dictionary;
    if (block.dictionary > 0) {
        const int status = deflateSetDictionary(&stream, data, static_cast<uInt>(block.dictionary));
        throwIfCompressionFailed(status, message::writeEntry, "deflateSetDictionary");
    }
    block.crc = static_cast<std::uint32_t>(crc32_z(0, data + block.dictionary, size));
    // A sync flush ends the block on a byte boundary with an empty stored
    // block, so that the next block's bytes simply follow.
    std::vector<unsigned char>& output = threadOutput;
    const std::size_t bound = deflateBound(&stream, size) + 16;
    if (output.size() < bound) {
        output.resize(bound);
    }
    stream.next_in = data + block.dictionary;
    stream.avail_in = static_cast<uInt>(size);
    const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        stream.next_out = output.data() + stream.total_out;
        stream.avail_out = static_cast<uInt>(output.size() - stream.total_out);
        const int fault = injectedCompressionFault(CompressionCall::Deflate);
        const int result = fault != Z_OK ? fault : deflate(&stream, flush);
        if (result != Z_OK && result != Z_BUF_ERROR && result != Z_STREAM_END) {
            throwException(message::writeEntry, compressionCause(result, "deflate"));
        }
        const bool complete = block.last ? result == Z_STREAM_END : stream.avail_in == 0 && stream.avail_out > 0;
        if (complete) {
            break;
        }
        output.resize(output.size() * 2);
    }
    block.output.assign(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(stream.total_out));
    block.text = stream.data_type == Z_TEXT;
}

} // namespace

struct ParallelDeflate::Item {
    Sink sink;
    DeflateSummary summary;
    std::uint64_t blocks = 0;
};

ParallelDeflate::ParallelDeflate(OrderedWork& work, int level, Sink sink)
    : work(work), level(level), item(std::make_shared<Item>()),
      pending(std::make_shared<std::vector<unsigned char>>()) {
    item->sink = std::move(sink);
    item->summary.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
}

void ParallelDeflate::write(const unsigned char* bytes, std::size_t size) {
    // A failure of earlier work is reported by every write, not only by
    // those that fill a block.
    work.check();
    while (size > 0) {
        const std::size_t room = pendingDictionary + blockSize - pending->size();
        const std::size_t n = std::min(room, size);
        // Room as the bytes come: most parts are much smaller than a block.
        if (pending->capacity() < pending->size() + n) {
            pending->reserve(
                std::min(pendingDictionary + blockSize, std::max(pending->size() + n, 2 * pending->capacity())));
        }
        pending->insert(pending->end(), bytes, bytes + n);
        bytes += n;
        size -= n;
        given += n;
        if (n == room) {
            queueBlock(false);
        }
    }
}

void ParallelDeflate::finish(Done done) {
    finished = true;
    queueBlock(true);
    std::shared_ptr<Item> state = item;
    work.push({}, [state, done = std::move(done)] {
        if (done) {
            done(state->summary);
        }
    });
}

void ParallelDeflate::queueBlock(bool last) {
    auto block = std::make_shared<Block>();
    block->input = pending;
    block->dictionary = pendingDictionary;
    block->last = last;
    // The next block starts with the end of this one's input as its
    // dictionary.
    auto next = std::make_shared<std::vector<unsigned char>>();
    if (!last) {
        const std::size_t keep = std::min(dictionarySize, pending->size());
        next->reserve(keep + blockSize);
        next->insert(next->end(), pending->end() - keep, pending->end());
        pendingDictionary = keep;
    }
    pending = std::move(next);
    const int blockLevel = level;
    std::shared_ptr<Item> state = item;
    const std::size_t weight = block->input->size() - block->dictionary;
    work.push([block, blockLevel] { deflateBlock(*block, blockLevel); },
              [block, state] {
                  DeflateSummary& summary = state->summary;
                  const std::size_t size = block->input->size() - block->dictionary;
                  summary.crc = static_cast<std::uint32_t>(crc32_combine(summary.crc, block->crc, size));
                  summary.size += size;
                  summary.compressedSize += block->output.size();
                  if (state->blocks++ == 0) {
                      summary.text = block->text;
                  }
                  block->input.reset();
                  if (state->sink && !block->output.empty()) {
                      state->sink(block->output.data(), block->output.size(), block->last);
                  }
                  block->output = std::vector<unsigned char>();
              },
              weight);
}

} // namespace detail
} // namespace zippackage
} // namespace opc
