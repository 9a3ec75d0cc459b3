// Deflate on many threads: a pool of threads, ordered work that runs its
// heavy half on the pool and its finishing half on the owner's thread, and
// the deflate of one item's bytes in blocks across them.
//
// Threading rule: every object here belongs to one owner thread, the one
// that makes it and calls its members (the package's caller). Only the
// compute half of a piece of work runs on a pool thread; everything that
// touches the archive (deliver) runs on the owner thread, in the order the
// work was queued. No pool thread outlives the ThreadPool that started it.
//
// Each field that more than one thread reaches says below who writes it, who
// reads it and what orders the two: a mutex they both hold, the hand-off of
// a task through the pool's queue (what the owner writes before run() is
// seen by the task), a done mark set under a mutex (what a pool thread
// writes before it is seen by the owner once it has seen the mark), or a
// join. A field marked "owner only" is never reached by a pool thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace opc {
namespace zippackage {
namespace detail {

// Up to a fixed number of threads that run tasks in the order given. The
// threads start as the work comes: a task finds a thread waiting for it or
// starts one, while fewer than the limit run, so that a package writing one
// small part starts no thread at all.
class ThreadPool {
public:
    // threads 0: one per core this process may run on (coreCount).
    explicit ThreadPool(unsigned threads);
    // Runs the tasks still queued, then joins every thread.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The most threads the pool starts.
    unsigned size() const { return limit; }
    // Queues task; it must not throw. Starts a thread when every thread is
    // busy and fewer than size() run; throws std::system_error when the
    // pool has no thread yet and none can be started (task is not queued
    // then). Failing to start one more thread is no failure: the threads
    // already there serve the task.
    void run(std::function<void()> task);

    // What threads 0 stands for here: the CPUs in this process's affinity
    // mask (a taskset or a container's CPU set), or the machine's cores
    // where the mask cannot be read.
    static unsigned coreCount();

private:
    void serve();
    // Lets the threads run out of tasks and joins them.
    void stop();

    struct Queue;
    // Set by the constructor, before any thread starts (a thread's start
    // orders it before the thread's reads); read by the pool threads, gone
    // after stop() has joined them.
    std::unique_ptr<Queue> queue;
    // Owner only, set once.
    unsigned limit;
    // Owner only (run, stop): the pool threads never reach it.
    std::vector<std::thread> threads;
};

// Small byte buffers given back by the work done and taken again by the
// next, on the owner thread: a stream of small items allocates none of
// them in steady state (a fresh buffer of a kilobyte or more also costs
// glibc's malloc a sweep of its small free chunks: writing many small
// parts on several threads is measurably slower without them, see
// bench/RESULTS.md). Only small buffers are kept, and only up to a few
// megabytes of room.
//
// Owner only: a buffer kept here is reached by no pool thread. One taken
// goes to a pool thread only as a block's input or output, moved into the
// block (see Block), and is given back only after its block is delivered,
// past its done mark.
class SpareBuffers {
public:
    // An empty buffer, with the room of one given back when there is one.
    std::vector<unsigned char> take();
    // Keeps buffer's room for a later take when it is small; buffer is
    // empty afterwards.
    void giveBack(std::vector<unsigned char>& buffer);

    static constexpr std::size_t largestKept = 16 * 1024;
    static constexpr std::size_t mostRoomKept = 4 * 1024 * 1024;

private:
    std::vector<std::vector<unsigned char>> kept;
    std::size_t room = 0;
};

// Work queued in order; each piece has a compute half, run on the pool, and
// a deliver half, run on the owner thread once the piece and every piece
// before it are done. Each piece with a compute half weighs something (the
// bytes it holds, say); at most limit of weight is queued and not yet
// delivered: push delivers (waiting if need be) to stay below. Light pieces
// go to the pool together, batchWeight of them at a time, so that a stream
// of small items does not pay a thread's wake-up for each.
//
// Failures are deferred and sticky: an exception from a compute half is
// raised when its piece is delivered; the first exception of a deliver half
// is kept, the deliver halves after it are skipped, and every later push,
// deliverReady and deliverAll raises it again.
class OrderedWork {
public:
    OrderedWork(ThreadPool& pool, std::size_t limit, std::size_t batchWeight = 1);
    // Waits for the compute halves that have started; drops the rest and
    // every deliver half not yet run.
    ~OrderedWork();
    OrderedWork(const OrderedWork&) = delete;
    OrderedWork& operator=(const OrderedWork&) = delete;

    // compute may be empty (deliver only, weightless); deliver may be empty
    // too. weight counts at least 1. keep is held until the piece is
    // delivered or dropped: what compute and deliver reach, so that they can
    // capture plain pointers to it (a capture of two pointers or less costs
    // no allocation, and a stream of small items queues a few pieces each).
    void push(std::function<void()> compute, std::function<void()> deliver, std::size_t weight = 1,
              std::shared_ptr<void> keep = nullptr);
    // Delivers the finished pieces at the head, without waiting.
    void deliverReady();
    // Waits for and delivers every piece.
    void deliverAll();
    // Raises the kept failure, if any.
    void check() const;
    bool failed() const { return failure != nullptr; }
    bool empty() const { return pieces.empty(); }
    // The buffers that the work's pieces reuse (owner thread only): the
    // inputs of blocks and their outputs, kept apart so that each kind
    // gets back the room it needs.
    SpareBuffers& inputSpares() { return spareInputs; }
    SpareBuffers& outputSpares() { return spareOutputs; }

private:
    struct Piece;
    struct Shared;

    // Delivers the head piece, waiting for its compute half if wait is set;
    // false when it is not done and wait is not set.
    bool deliverHead(bool wait);
    // Hands the pieces gathered for the pool to one of its threads.
    void submitBatch();
    // Computes the pieces gathered for the pool on the owner thread.
    void computeGathered();
    // Runs the compute halves of task in order and marks each done;
    // counted: they were counted as running on the pool.
    static void computePieces(Shared& state, const std::vector<Piece*>& task, bool counted);

    // Every member here is owner only; what the pool threads share with the
    // owner is in Shared and in the pieces (see Piece for each field).
    ThreadPool& pool;
    std::size_t weightLimit;
    std::size_t batchWeight;
    std::size_t weightQueued = 0;
    // Held by every task handed to the pool too, so that it outlives them.
    std::shared_ptr<Shared> shared;
    // Pool threads reach a piece only while it is queued and not done; the
    // owner owns every piece, and the destructor waits for those threads.
    // The deque itself is owner only: a task holds plain pointers to its
    // pieces, copied before it is handed to the pool.
    std::deque<std::unique_ptr<Piece>> pieces;
    std::vector<Piece*> batch;
    std::size_t batchGathered = 0;
    std::exception_ptr failure;
    SpareBuffers spareInputs;
    SpareBuffers spareOutputs;
};

// Facts of a finished deflate stream.
struct DeflateSummary {
    std::uint32_t crc = 0;
    std::uint64_t size = 0;           // bytes given
    std::uint64_t compressedSize = 0; // bytes handed to the sink
    bool text = false;                // deflate took the data for text
};

class PreparedDeflate;

// One item's bytes deflated in blocks of blockSize on the pool of work, each
// block primed with the dictionarySize bytes of input before it and ended
// on a byte boundary (the last with the stream's final block), so that the
// blocks make one ordinary raw deflate stream. The sink gets the compressed
// bytes in order on the owner thread (a deliver half: it may throw to fail
// the work). The compressed size is within a few bytes per block of what
// one zlib stream at the same level makes.
class ParallelDeflate {
public:
    // last: the bytes end the stream.
    using Sink = std::function<void(const unsigned char* bytes, std::size_t size, bool last)>;
    using Done = std::function<void(const DeflateSummary&)>;

    static constexpr std::size_t blockSize = 128 * 1024;
    static constexpr std::size_t dictionarySize = 32 * 1024;

    // level as zlib takes it (-1 to 9). The work must outlive the pieces
    // this object queues, not the object itself. sinkKeep is held while the
    // sink may be called: what the sink reaches, which it may then capture
    // by a plain pointer.
    ParallelDeflate(OrderedWork& work, int level, Sink sink, std::shared_ptr<void> sinkKeep = nullptr);
    ParallelDeflate(const ParallelDeflate&) = delete;
    ParallelDeflate& operator=(const ParallelDeflate&) = delete;

    // Queues every full block; may deliver earlier pieces. Raises the
    // work's kept failure (OrderedWork::check, push).
    void write(const unsigned char* bytes, std::size_t size);
    // Queues the last block; done runs on the owner thread after the sink
    // has had the last compressed bytes. Later writes are not allowed.
    void finish(Done done);
    // Takes prepared's blocks as the item's whole bytes, in place of
    // writes: the sink gets them in turn, each once it is deflated (the
    // owner thread waits for it then), and finish adds nothing. False, and
    // nothing done, when bytes were written already or prepared deflates at
    // another level.
    bool adopt(const std::shared_ptr<PreparedDeflate>& prepared);

    // A block's bytes and what deflating them made.
    struct Block;
    // What the pieces of one item share.
    struct Item;

private:
    void queueBlock(bool last);
    // Hands a deflated block to the item: its sums, then its bytes to the sink.
    static void deliverBlock(Item& item, Block& block);
    // Hands the item's summary to its done, after its last block.
    static void deliverEnd(Item& item);

    // Owner only, every member: a pool thread reaches only the Block it
    // deflates.
    OrderedWork& work;
    int level;
    std::shared_ptr<Item> item;
    // The block being filled, after the dictionary that primes it.
    std::vector<unsigned char> pending;
    std::size_t pendingDictionary = 0;
    // The bytes written (or adopted): an item that has some cannot adopt.
    std::uint64_t given = 0;
    bool finished = false;
    bool adopted = false;
};

// The bytes of an item known in full ahead of its turn in the archive (a
// cached part that its writer has left), deflated in the blocks that
// ParallelDeflate makes of the same bytes, so that the compressed bytes
// are the same, on the pool's threads as soon as they are free. The bytes
// are read in place: the pieces must not change while the object lives.
// Dropping the object skips the blocks not yet started.
class PreparedDeflate {
public:
    using Piece = std::shared_ptr<const std::vector<unsigned char>>;

    // Queues the blocks of pieces (in order) on pool; null when the pool
    // could not take them (no thread could be started).
    static std::shared_ptr<PreparedDeflate> start(ThreadPool& pool, int level, std::vector<Piece> pieces);

    // The bytes of one of several items deflated together.
    struct Request {
        int level;
        std::vector<Piece> pieces;
    };
    // Queues the blocks of every request on pool as one task, run by one
    // thread in turn: small items, each of which alone is not worth a
    // thread's wake-up. One result per request, in order; none when the
    // pool could not take the task.
    static std::vector<std::shared_ptr<PreparedDeflate>> startTogether(ThreadPool& pool, std::vector<Request> requests);
    ~PreparedDeflate();
    PreparedDeflate(const PreparedDeflate&) = delete;
    PreparedDeflate& operator=(const PreparedDeflate&) = delete;

    int level() const { return deflateLevel; }
    std::uint64_t size() const { return total; }

private:
    friend class ParallelDeflate;
    struct State;
    PreparedDeflate(int level, std::uint64_t total, std::shared_ptr<State> state);
    // Makes the object for pieces and adds the work of each of its blocks,
    // in order, to blockWork (each function catches its own failures).
    static std::shared_ptr<PreparedDeflate> plan(int level, std::vector<Piece> pieces,
                                                 std::vector<std::function<void()>>& blockWork);

    // Owner only, set once; the pool threads reach only the State, which
    // their tasks hold.
    int deflateLevel;
    std::uint64_t total;
    std::shared_ptr<State> state;
};

} // namespace detail
} // namespace zippackage
} // namespace opc
