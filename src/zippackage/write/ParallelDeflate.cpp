#include "write/ParallelDeflate.h"

#include "base/ZipError.h"
#include "read/Checksum.h"
#include "write/ItemCompressor.h"

#include <zlib.h>

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

namespace opc {
namespace zippackage {
namespace detail {

namespace {

// The deflate streams of one thread, one per level, reset for every block
// (setting one up costs more than deflating a small block), and the room
// its deflate writes into, kept from block to block.
class ThreadDeflaters {
public:
    // A stream ready for a new block at level; throws opc::Exception "Could
    // not write zip entry" when zlib cannot make one.
    z_stream& start(int level) {
        int status = Z_OK;
        const char* call = nullptr;
        z_stream* stream = streams.start(level, status, call);
        if (stream == nullptr) {
            throwIfCompressionFailed(status == Z_OK ? Z_STREAM_ERROR : status, message::writeEntry, call,
                                     FailureDetail::DeflaterFailed);
        }
        return *stream;
    }

    std::vector<unsigned char> output;

private:
    DeflateStreams streams;
};

// Each thread reaches only its own (thread_local): nothing to order.
// A pool thread keeps its deflaters for its life. The owner thread, when it
// computes pieces itself (OrderedWork::computeGathered), uses deflaters that
// last only while it does: the caller's thread keeps no deflate state of the
// package's after the work.
thread_local ThreadDeflaters threadDeflaters;
thread_local ThreadDeflaters* ownerDeflaters = nullptr;

ThreadDeflaters& deflatersOfThisThread() {
    return ownerDeflaters != nullptr ? *ownerDeflaters : threadDeflaters;
}

class OwnerDeflatersScope {
public:
    OwnerDeflatersScope() : previous(ownerDeflaters) { ownerDeflaters = &own; }
    ~OwnerDeflatersScope() { ownerDeflaters = previous; }
    OwnerDeflatersScope(const OwnerDeflatersScope&) = delete;
    OwnerDeflatersScope& operator=(const OwnerDeflatersScope&) = delete;

private:
    ThreadDeflaters own;
    ThreadDeflaters* previous;
};

} // namespace

// --- ThreadPool ---------------------------------------------------------------

// What the owner and the pool threads share; every field under mutex.
struct ThreadPool::Queue {
    std::mutex mutex;
    // Signalled by the owner (run, stop) after a change under mutex; waited
    // on by the idle pool threads.
    std::condition_variable ready;
    // Pushed by the owner (run), popped by a pool thread (serve), both under
    // mutex: what the owner wrote before it queued a task is seen by the
    // thread that runs it.
    std::deque<std::function<void()>> tasks;
    // Set by the owner (stop), read by the pool threads; under mutex.
    bool stopping = false;
    // Threads waiting for a task: a task queued while none waits needs no
    // wake-up call (a system call each, which small items would pay for).
    // Counted by the pool threads, read by the owner (run); under mutex.
    unsigned idle = 0;
};

unsigned ThreadPool::coreCount() {
    // The mask may name more CPUs than a cpu_set_t holds: the kernel then
    // refuses the size, and a larger set is tried.
    for (std::size_t cpus = CPU_SETSIZE; cpus <= 64 * 1024; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) {
            break;
        }
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        const int result = sched_getaffinity(0, bytes, set);
        const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (result == 0 && count > 0) {
            return static_cast<unsigned>(count);
        }
        if (result != 0 && error != EINVAL) {
            break;
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

ThreadPool::ThreadPool(unsigned count) : queue(std::make_unique<Queue>()), limit(count == 0 ? coreCount() : count) {
    threads.reserve(limit);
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
    // No task comes any more, so no thread is started: the list holds still.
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
        // More tasks wait than threads do: one more thread, while the limit
        // allows. A thread that is woken but not yet running still counts
        // as waiting, so a burst of tasks may start fewer threads than it
        // could use; the threads that run take the rest in turn.
        if (queue->tasks.size() > queue->idle && threads.size() < limit) {
            try {
                threads.emplace_back([this] { serve(); });
            } catch (...) {
                if (threads.empty()) {
                    queue->tasks.pop_back();
                    throw;
                }
            }
        }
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

// --- SpareBuffers -------------------------------------------------------------

std::vector<unsigned char> SpareBuffers::take() {
    if (kept.empty()) {
        return {};
    }
    std::vector<unsigned char> buffer = std::move(kept.back());
    kept.pop_back();
    room -= buffer.capacity();
    return buffer;
}

void SpareBuffers::giveBack(std::vector<unsigned char>& buffer) {
    if (buffer.capacity() > 0 && buffer.capacity() <= largestKept && room + buffer.capacity() <= mostRoomKept) {
        buffer.clear();
        room += buffer.capacity();
        kept.push_back(std::move(buffer));
    }
    buffer = std::vector<unsigned char>();
}

// --- OrderedWork --------------------------------------------------------------

// What the pool threads and the owner share: one lock for the done marks of
// every piece, and the count of compute halves not yet ended. Held by the
// work and by every task it hands the pool, so that it outlives both.
struct OrderedWork::Shared {
    std::mutex mutex;
    // Signalled by a pool thread after it marks a piece done, when the
    // owner waits (ownerWaiting); waited on by the owner (deliverHead, the
    // destructor).
    std::condition_variable changed;
    // Pieces queued on the pool and not yet ended: added to by the owner
    // (submitBatch) before it hands their task over, taken from by the pool
    // thread as it marks each done; under mutex. The destructor waits for
    // 0, after which no pool thread reaches a piece.
    std::size_t running = 0;
    // Set by the owner (destructor), read by the pool threads before each
    // compute half; under mutex.
    bool cancelled = false;
    // The owner waits for a piece: only then does a finished piece wake it.
    // Written by the owner, read by the pool threads; under mutex.
    bool ownerWaiting = false;
};

// A piece with a compute half belongs to the pool thread that runs it from
// the hand-off of its task (pool queue) to its done mark (Shared::mutex),
// and to the owner before and after: the owner reads what the thread wrote
// once it has seen done under the mutex, and the thread touches the piece no
// more after marking it. A piece the owner computes itself (computeGathered)
// or that never reached the pool (submitBatch's failure) is owner only.
struct OrderedWork::Piece {
    // Set by the owner (push) before the hand-off; run and then cleared by
    // the pool thread before it marks the piece done, so that its captures
    // go on that thread.
    std::function<void()> compute;
    // Owner only: set by push, run by deliverHead.
    std::function<void()> deliver;
    // Owner only (the shared_ptr; what it holds is what compute reaches,
    // ordered as compute is): set by push, let go with the piece, after
    // done.
    std::shared_ptr<void> keep;
    // Owner only; counted in weightQueued; 0: deliver only.
    std::size_t weight = 0;
    // Set by the pool thread under Shared::mutex, read by the owner under
    // it; a piece that is not on the pool the owner marks itself.
    bool done = false;
    // Written by the pool thread before it marks the piece done; read by the
    // owner after it has seen done.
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

void OrderedWork::push(std::function<void()> compute, std::function<void()> deliver, std::size_t weight,
                       std::shared_ptr<void> keep) {
    check();
    weight = std::max<std::size_t>(1, weight);
    while (compute && !pieces.empty() && weightQueued + weight > weightLimit) {
        deliverHead(true);
        check();
    }
    auto piece = std::make_unique<Piece>();
    piece->deliver = std::move(deliver);
    piece->keep = std::move(keep);
    if (!compute) {
        piece->done = true;
        pieces.push_back(std::move(piece));
        deliverReady();
        return;
    }
    piece->compute = std::move(compute);
    piece->weight = weight;
    weightQueued += weight;
    batch.push_back(piece.get());
    pieces.push_back(std::move(piece));
    batchGathered += weight;
    if (batchGathered >= batchWeight) {
        submitBatch();
    }
}

void OrderedWork::submitBatch() {
    if (batch.empty()) {
        return;
    }
    // A copy, so that the batch keeps its room for the next.
    const std::vector<Piece*> task(batch.begin(), batch.end());
    batch.clear();
    batchGathered = 0;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->running += task.size();
    }
    std::shared_ptr<Shared> state = shared;
    auto run = [state, task] { computePieces(*state, task, true); };
    try {
        pool.run(run);
    } catch (...) {
        // The task never reached the pool: its pieces fail where they are.
        std::lock_guard<std::mutex> lock(shared->mutex);
        for (Piece* piece : task) {
            piece->error = std::current_exception();
            piece->compute = nullptr;
            piece->done = true;
            --shared->running;
        }
    }
}

void OrderedWork::computePieces(Shared& state, const std::vector<Piece*>& task, bool counted) {
    // A piece marked done may be delivered and dropped by the owner at
    // once: it is not touched afterwards.
    for (Piece* piece : task) {
        bool skip;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            skip = state.cancelled;
        }
        if (!skip) {
            try {
                piece->compute();
            } catch (...) {
                piece->error = std::current_exception();
            }
        }
        // The compute half's captures go on this thread, before the owner
        // can see the piece done.
        piece->compute = nullptr;
        std::lock_guard<std::mutex> lock(state.mutex);
        piece->done = true;
        if (counted) {
            --state.running;
            if (state.ownerWaiting) {
                state.changed.notify_all();
            }
        }
    }
}

void OrderedWork::computeGathered() {
    std::vector<Piece*> task;
    task.swap(batch);
    batchGathered = 0;
    {
        OwnerDeflatersScope deflaters;
        computePieces(*shared, task, false);
    }
    // The batch keeps its room.
    task.clear();
    if (batch.empty()) {
        batch.swap(task);
    }
}

bool OrderedWork::deliverHead(bool wait) {
    Piece* const piece = pieces.front().get();
    if (wait && !batch.empty() && batch.front() == piece) {
        // The owner would only wait for a thread to take the pieces
        // gathered for the pool: it computes them itself. The work of a
        // small part then starts no thread at all.
        computeGathered();
    } else if (wait) {
        // The head may be among the pieces gathered for the pool.
        submitBatch();
    }
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        if (!piece->done && !wait) {
            return false;
        }
        shared->ownerWaiting = true;
        shared->changed.wait(lock, [piece] { return piece->done; });
        shared->ownerWaiting = false;
    }
    std::unique_ptr<Piece> head = std::move(pieces.front());
    pieces.pop_front();
    weightQueued -= head->weight;
    if (!failure) {
        try {
            if (head->error) {
                std::rethrow_exception(head->error);
            }
            if (head->deliver) {
                head->deliver();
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

// A block is the pool thread's that deflates it from the hand-off of its
// piece (the pool queue; for a prepared block, of its task) to its done mark
// (OrderedWork::Shared::mutex; PreparedDeflate::State::mutex), and the
// owner's before and after: the owner fills the input fields before it
// queues the block and reads the results after it has seen the mark. The
// block's record (its shared_ptr) is owner only: a pool thread holds a
// plain reference.
struct ParallelDeflate::Block {
    // Owner only: the item that the block belongs to, until the block is
    // delivered (none for a prepared block).
    std::shared_ptr<Item> item;
    // Input, written before the hand-off and read by the pool thread: the
    // dictionary, then the block's bytes. Moved into the block by the owner
    // (queueBlock), which gives its room back to the spares (deliverBlock)
    // only after done; a prepared block's thread makes and drops its own
    // before done.
    std::vector<unsigned char> input;
    // Input, as input: written by the owner (queueBlock, plan) before the
    // hand-off, read by the pool thread and by the owner after done.
    std::size_t dictionary = 0;
    bool last = false;
    // The bytes the block takes, kept once input is gone (input as well).
    std::size_t size = 0;
    // Results, written by the pool thread (deflateBlock) before the done
    // mark, read by the owner after it (deliverBlock).
    std::vector<unsigned char> output;
    std::uint32_t crc = 0;
    bool text = false;
};

namespace {

using Block = ParallelDeflate::Block;

void deflateBlock(Block& block, int level) {
    ThreadDeflaters& deflaters = deflatersOfThisThread();
    z_stream& stream = deflaters.start(level);
    unsigned char* data = block.input.data();
    const std::size_t size = block.input.size() - block.dictionary;
    if (block.dictionary > 0) {
        const int status = deflateSetDictionary(&stream, data, static_cast<uInt>(block.dictionary));
        throwIfCompressionFailed(status, message::writeEntry, "deflateSetDictionary", FailureDetail::DeflaterFailed);
    }
    block.crc = updateCrc32(0, data + block.dictionary, size);
    // A sync flush ends the block on a byte boundary with an empty stored
    // block, so that the next block's bytes simply follow.
    // A block takes exactly its compressed bytes from the thread's room.
    std::vector<unsigned char>& output = deflaters.output;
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
            throwException(message::writeEntry, compressionCause(result, "deflate", FailureDetail::DeflaterFailed));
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

// Owner only, every field: the pool threads reach the blocks, never their
// item; the item's steps (deliverBlock, deliverEnd) are deliver halves.
struct ParallelDeflate::Item {
    Sink sink;
    // What the sink reaches (ParallelDeflate's sinkKeep).
    std::shared_ptr<void> sinkKeep;
    Done done;
    // The work, whose spares (OrderedWork::inputSpares, outputSpares)
    // delivered blocks give their buffers back to.
    OrderedWork* work = nullptr;
    DeflateSummary summary;
    std::uint64_t blocks = 0;
};

ParallelDeflate::ParallelDeflate(OrderedWork& work, int level, Sink sink, std::shared_ptr<void> sinkKeep)
    : work(work), level(level), item(std::make_shared<Item>()), pending(work.inputSpares().take()) {
    item->sink = std::move(sink);
    item->sinkKeep = std::move(sinkKeep);
    item->work = &work;
}

void ParallelDeflate::write(const unsigned char* bytes, std::size_t size) {
    // A failure of earlier work is reported by every write, not only by
    // those that fill a block.
    work.check();
    while (size > 0) {
        const std::size_t room = pendingDictionary + blockSize - pending.size();
        const std::size_t n = std::min(room, size);
        // Room as the bytes come: most parts are much smaller than a block.
        if (pending.capacity() < pending.size() + n) {
            pending.reserve(
                std::min(pendingDictionary + blockSize, std::max(pending.size() + n, 2 * pending.capacity())));
        }
        pending.insert(pending.end(), bytes, bytes + n);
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
    if (!adopted) {
        queueBlock(true);
    }
    item->done = std::move(done);
    Item* const state = item.get();
    work.push(
        {}, [state] { deliverEnd(*state); }, 1, item);
}

void ParallelDeflate::queueBlock(bool last) {
    auto block = std::make_shared<Block>();
    block->item = item;
    block->input = std::move(pending);
    block->dictionary = pendingDictionary;
    // deflateBlock fills the output's room, when it has enough.
    block->output = work.outputSpares().take();
    block->last = last;
    // The next block starts with the end of this one's input as its
    // dictionary.
    const std::vector<unsigned char>& input = block->input;
    std::vector<unsigned char> next;
    if (!last) {
        next = work.inputSpares().take();
        const std::size_t keep = std::min(dictionarySize, input.size());
        next.reserve(keep + blockSize);
        next.insert(next.end(), input.end() - static_cast<std::ptrdiff_t>(keep), input.end());
        pendingDictionary = keep;
    }
    pending = std::move(next);
    const int blockLevel = level;
    const std::size_t weight = block->input.size() - block->dictionary;
    block->size = weight;
    Block* const queued = block.get();
    work.push([queued, blockLevel] { deflateBlock(*queued, blockLevel); },
              [queued] {
                  // The item goes with the block, so that it goes once its
                  // last piece is delivered.
                  const std::shared_ptr<Item> owner = std::move(queued->item);
                  deliverBlock(*owner, *queued);
              },
              weight, std::move(block));
}

void ParallelDeflate::deliverBlock(Item& item, Block& block) {
    DeflateSummary& summary = item.summary;
    // The first block's CRC-32 is the item's so far: combining it with the
    // empty start's would give the same, at a cost near a small part's
    // whole deflate.
    summary.crc =
        item.blocks == 0 ? block.crc : static_cast<std::uint32_t>(crc32_combine(summary.crc, block.crc, block.size));
    summary.size += block.size;
    summary.compressedSize += block.output.size();
    if (item.blocks++ == 0) {
        summary.text = block.text;
    }
    item.work->inputSpares().giveBack(block.input);
    if (item.sink && !block.output.empty()) {
        item.sink(block.output.data(), block.output.size(), block.last);
    }
    item.work->outputSpares().giveBack(block.output);
}

void ParallelDeflate::deliverEnd(Item& item) {
    // The sink is not called any more: what it reaches can go.
    item.sink = nullptr;
    item.sinkKeep.reset();
    const Done done = std::move(item.done);
    item.done = nullptr;
    if (done) {
        done(item.summary);
    }
}

// --- PreparedDeflate ----------------------------------------------------------

// What the pool threads and the owner share: the blocks, their done marks
// and failures under one lock. Held by the PreparedDeflate (owner) and by
// each block's task, so that it outlives both. The vectors are sized by
// plan() before any task is handed over and never resized: each thread
// reaches only its own block's elements.
struct PreparedDeflate::State {
    std::mutex mutex;
    // Signalled by a pool thread after it marks a block done, when the owner
    // waits (ownerWaiting); waited on by the owner (adopt's deliver halves).
    std::condition_variable changed;
    // Block i: its input fields written by plan() before the hand-off of its
    // task (the pool queue); its results written by the block's pool thread
    // before done[i], read by the owner after it has seen done[i] (see Block).
    std::vector<Block> blocks;
    // Written by block i's pool thread, read by the owner; under mutex.
    std::vector<std::exception_ptr> errors;
    // Set by block i's pool thread, read by the owner; under mutex. A char
    // each (not vector<bool>'s bits), one element per thread.
    std::vector<char> done;
    // Set by the owner (~PreparedDeflate), read by the pool threads before
    // each block; under mutex.
    bool dropped = false;
    // Written by the owner, read by the pool threads; under mutex.
    bool ownerWaiting = false;
};

namespace {

// Copies size bytes from offset of the pieces (whose starts are at starts)
// to the end of out.
void gatherBytes(const std::vector<PreparedDeflate::Piece>& pieces, const std::vector<std::uint64_t>& starts,
                 std::uint64_t offset, std::size_t size, std::vector<unsigned char>& out) {
    auto at = std::upper_bound(starts.begin(), starts.end(), offset);
    std::size_t index = static_cast<std::size_t>(at - starts.begin()) - 1;
    while (size > 0) {
        const std::vector<unsigned char>& piece = *pieces[index];
        const std::size_t from = static_cast<std::size_t>(offset - starts[index]);
        const std::size_t n = std::min(size, piece.size() - from);
        out.insert(out.end(), piece.begin() + static_cast<std::ptrdiff_t>(from),
                   piece.begin() + static_cast<std::ptrdiff_t>(from + n));
        offset += n;
        size -= n;
        ++index;
    }
}

} // namespace

PreparedDeflate::PreparedDeflate(int level, std::uint64_t total, std::shared_ptr<State> state)
    : deflateLevel(level), total(total), state(std::move(state)) {}

PreparedDeflate::~PreparedDeflate() {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->dropped = true;
}

std::shared_ptr<PreparedDeflate> PreparedDeflate::plan(int level, std::vector<Piece> pieces,
                                                       std::vector<std::function<void()>>& blockWork) {
    // The blocks of ParallelDeflate::write and finish: full blocks, each
    // primed with the dictionary before it, and a last one of the rest
    // (empty when the bytes fill their blocks exactly).
    auto starts = std::make_shared<std::vector<std::uint64_t>>();
    std::uint64_t total = 0;
    std::vector<Piece> kept;
    for (Piece& piece : pieces) {
        if (!piece->empty()) {
            starts->push_back(total);
            total += piece->size();
            kept.push_back(std::move(piece));
        }
    }
    auto bytes = std::make_shared<const std::vector<Piece>>(std::move(kept));
    const std::size_t blockCount = static_cast<std::size_t>(total / ParallelDeflate::blockSize) + 1;
    auto state = std::make_shared<State>();
    state->blocks.resize(blockCount);
    state->errors.resize(blockCount);
    state->done.resize(blockCount, 0);
    for (std::size_t i = 0; i < blockCount; ++i) {
        const std::uint64_t begin = std::uint64_t(i) * ParallelDeflate::blockSize;
        Block& block = state->blocks[i];
        block.last = i + 1 == blockCount;
        block.size = static_cast<std::size_t>(std::min<std::uint64_t>(ParallelDeflate::blockSize, total - begin));
        block.dictionary = static_cast<std::size_t>(std::min<std::uint64_t>(ParallelDeflate::dictionarySize, begin));
    }
    std::shared_ptr<PreparedDeflate> prepared(new PreparedDeflate(level, total, state));
    for (std::size_t i = 0; i < blockCount; ++i) {
        auto task = [state, bytes, starts, i, level] {
            bool skip;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                skip = state->dropped;
            }
            Block& block = state->blocks[i];
            std::exception_ptr error;
            if (!skip) {
                try {
                    const std::uint64_t begin = std::uint64_t(i) * ParallelDeflate::blockSize;
                    block.input.reserve(block.dictionary + block.size);
                    gatherBytes(*bytes, *starts, begin - block.dictionary, block.dictionary + block.size, block.input);
                    deflateBlock(block, level);
                } catch (...) {
                    error = std::current_exception();
                }
                block.input = std::vector<unsigned char>();
            }
            std::lock_guard<std::mutex> lock(state->mutex);
            state->errors[i] = error;
            state->done[i] = 1;
            if (state->ownerWaiting) {
                state->changed.notify_all();
            }
        };
        blockWork.push_back(std::move(task));
    }
    return prepared;
}

std::shared_ptr<PreparedDeflate> PreparedDeflate::start(ThreadPool& pool, int level, std::vector<Piece> pieces) {
    std::vector<std::function<void()>> blockWork;
    std::shared_ptr<PreparedDeflate> prepared = plan(level, std::move(pieces), blockWork);
    for (std::function<void()>& task : blockWork) {
        try {
            pool.run(std::move(task));
        } catch (...) {
            // The blocks queued so far go on, to be dropped with the object.
            return nullptr;
        }
    }
    return prepared;
}

std::vector<std::shared_ptr<PreparedDeflate>> PreparedDeflate::startTogether(ThreadPool& pool,
                                                                             std::vector<Request> requests) {
    std::vector<std::shared_ptr<PreparedDeflate>> prepared;
    prepared.reserve(requests.size());
    auto blockWork = std::make_shared<std::vector<std::function<void()>>>();
    for (Request& request : requests) {
        prepared.push_back(plan(request.level, std::move(request.pieces), *blockWork));
    }
    try {
        pool.run([blockWork] {
            for (const std::function<void()>& task : *blockWork) {
                task();
            }
        });
    } catch (...) {
        return {};
    }
    return prepared;
}

bool ParallelDeflate::adopt(const std::shared_ptr<PreparedDeflate>& prepared) {
    if (given != 0 || finished || adopted || prepared->level() != level) {
        return false;
    }
    adopted = true;
    given = prepared->size();
    std::shared_ptr<Item> state = item;
    for (std::size_t i = 0; i < prepared->state->blocks.size(); ++i) {
        // The owner waits for the block when its turn comes: what comes
        // before it in the archive is written by then.
        work.push({}, [prepared, state, i] {
            PreparedDeflate::State& blocks = *prepared->state;
            {
                std::unique_lock<std::mutex> lock(blocks.mutex);
                blocks.ownerWaiting = true;
                blocks.changed.wait(lock, [&blocks, i] { return blocks.done[i] != 0; });
                blocks.ownerWaiting = false;
                if (blocks.errors[i]) {
                    std::rethrow_exception(blocks.errors[i]);
                }
            }
            deliverBlock(*state, blocks.blocks[i]);
        });
    }
    return true;
}

} // namespace detail
} // namespace zippackage
} // namespace opc
