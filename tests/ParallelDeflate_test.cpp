// Deflate in blocks on a pool of threads: the stream that comes out is one
// ordinary raw deflate stream whatever the thread count and the block
// boundaries; work is delivered in order, failures come back later but
// always, memory stays within the limit, and no thread outlives its pool.
#include "write/ParallelDeflate.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using opc::test::threadsOfThisProcess;
using opc::test::threadsOfThisProcessOnceSettled;

using opc::zippackage::detail::DeflateSummary;
using opc::zippackage::detail::OrderedWork;
using opc::zippackage::detail::ParallelDeflate;
using opc::zippackage::detail::SpareBuffers;
using opc::zippackage::detail::ThreadPool;
using Bytes = std::vector<unsigned char>;

constexpr std::size_t block = ParallelDeflate::blockSize;

Bytes textBytes(std::size_t size) {
    std::string text;
    for (unsigned i = 0; text.size() < size; ++i) {
        text += "<w:p w:rsidR=\"00" + std::to_string(i * 7919 % 100000) + "\"><w:r><w:t>Paragraph " +
                std::to_string(i) + " of the report</w:t></w:r></w:p>\n";
    }
    text.resize(size);
    return Bytes(text.begin(), text.end());
}

Bytes noise(std::size_t size) {
    const std::string bytes = opc::test::randomBytes(size, 11);
    return Bytes(bytes.begin(), bytes.end());
}

// zlib's own inflate, which must take the stream as one raw deflate stream
// that ends exactly at its last byte.
Bytes inflateWithZlib(const Bytes& stream, std::size_t expectedSize) {
    z_stream inflater{};
    EXPECT_EQ(inflateInit2(&inflater, -MAX_WBITS), Z_OK);
    Bytes out(expectedSize + 1);
    inflater.next_in = const_cast<Bytef*>(stream.data());
    inflater.avail_in = static_cast<uInt>(stream.size());
    inflater.next_out = out.data();
    inflater.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&inflater, Z_FINISH);
    EXPECT_EQ(result, Z_STREAM_END);
    EXPECT_EQ(inflater.avail_in, 0u) << "bytes after the end of the stream";
    out.resize(inflater.total_out);
    inflateEnd(&inflater);
    return out;
}

std::size_t oneStreamSize(const Bytes& data, int level) {
    z_stream deflater{};
    EXPECT_EQ(deflateInit2(&deflater, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&deflater, data.size()));
    deflater.next_in = const_cast<Bytef*>(data.data());
    deflater.avail_in = static_cast<uInt>(data.size());
    deflater.next_out = out.data();
    deflater.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&deflater, Z_FINISH), Z_STREAM_END);
    const std::size_t size = deflater.total_out;
    deflateEnd(&deflater);
    return size;
}

struct Deflated {
    Bytes stream;
    DeflateSummary summary;
    bool done = false;
};

Deflated deflateInParallel(ThreadPool& pool, const Bytes& data, int level, std::size_t writePiece) {
    Deflated result;
    OrderedWork work(pool, 2 * pool.size() * block, block / 2);
    ParallelDeflate deflater(work, level, [&result](const unsigned char* bytes, std::size_t size, bool) {
        result.stream.insert(result.stream.end(), bytes, bytes + size);
    });
    for (std::size_t at = 0; at < data.size(); at += writePiece) {
        deflater.write(data.data() + at, std::min(writePiece, data.size() - at));
    }
    deflater.finish([&result](const DeflateSummary& summary) {
        result.summary = summary;
        result.done = true;
    });
    work.deliverAll();
    return result;
}

struct Case {
    const char* name;
    std::size_t size;
    bool incompressible;
};

const Case cases[] = {
    {"Empty", 0, false},
    {"OneByte", 1, false},
    {"BlockLessOne", block - 1, false},
    {"OneBlock", block, false},
    {"BlockAndOne", block + 1, false},
    {"ManyBlocks", 9 * block + 12345, false},
    {"Incompressible", 3 * block + 5, true},
    {"Repetitive", 20 * block, false}, // filled with one byte below
};

struct Threads {
    const char* name;
    unsigned count;
};

const Threads threadCounts[] = {{"OneThread", 1}, {"TwoThreads", 2}, {"AllCores", 0}};

class ParallelDeflateRoundTrip : public ::testing::TestWithParam<std::tuple<Case, Threads>> {};

TEST_P(ParallelDeflateRoundTrip, MakesOneStreamThatZlibInflatesWithTheCombinedCrc) {
    const Case& c = std::get<0>(GetParam());
    ThreadPool pool(std::get<1>(GetParam()).count);
    Bytes data = c.incompressible ? noise(c.size) : textBytes(c.size);
    if (std::string(c.name) == "Repetitive") {
        std::fill(data.begin(), data.end(), 'a');
    }
    // Whole, and in pieces that straddle every block boundary.
    for (const std::size_t piece : {std::max<std::size_t>(1, data.size()), std::size_t(1000)}) {
        SCOPED_TRACE(piece);
        const Deflated result = deflateInParallel(pool, data, 6, piece);
        ASSERT_TRUE(result.done);
        EXPECT_TRUE(inflateWithZlib(result.stream, data.size()) == data);
        EXPECT_EQ(result.summary.crc, crc32_z(0, data.data(), data.size()));
        EXPECT_EQ(result.summary.size, data.size());
        EXPECT_EQ(result.summary.compressedSize, result.stream.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParallelDeflateRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(cases), ::testing::ValuesIn(threadCounts)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

TEST(ParallelDeflate, StaysWithinHalfAPercentOfOneZlibStream) {
    ThreadPool pool(0);
    const Bytes data = textBytes(64 * block);
    for (const int level : {1, 6, 9}) {
        SCOPED_TRACE(level);
        const Deflated result = deflateInParallel(pool, data, level, 65536);
        const std::size_t single = oneStreamSize(data, level);
        EXPECT_LE(result.stream.size(), single + single / 200) << "one stream: " << single;
        EXPECT_TRUE(inflateWithZlib(result.stream, data.size()) == data);
    }
}

TEST(ParallelDeflate, TakesTextForTextAndNoiseForBinary) {
    ThreadPool pool(2);
    EXPECT_TRUE(deflateInParallel(pool, textBytes(3 * block), 6, block).summary.text);
    EXPECT_FALSE(deflateInParallel(pool, noise(3 * block), 6, block).summary.text);
}

TEST(ParallelDeflate, ManyItemsOnOneWorkComeBackInOrder) {
    ThreadPool pool(4);
    // Weighed in bytes, small items going to the pool in batches.
    OrderedWork work(pool, 8 * block, block / 2);
    std::vector<Bytes> inputs;
    for (std::size_t i = 0; i < 300; ++i) {
        // Mostly small items, some of a few blocks, one empty.
        const std::size_t size = i == 17 ? 0 : i % 50 == 0 ? 2 * block + i : 100 + i * 37;
        inputs.push_back(i % 3 == 0 ? noise(size) : textBytes(size));
    }
    std::vector<Bytes> outputs(inputs.size());
    std::vector<std::size_t> events; // item index at each start and end, as delivered
    std::vector<DeflateSummary> summaries(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        work.push({}, [&events, i] { events.push_back(i); });
        ParallelDeflate deflater(work, 6, [&outputs, i](const unsigned char* bytes, std::size_t size, bool) {
            outputs[i].insert(outputs[i].end(), bytes, bytes + size);
        });
        deflater.write(inputs[i].data(), inputs[i].size());
        // The deflater goes before its pieces are delivered.
        deflater.finish([&events, &summaries, i](const DeflateSummary& summary) {
            summaries[i] = summary;
            events.push_back(i);
        });
    }
    work.deliverAll();
    ASSERT_EQ(events.size(), 2 * inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[2 * i], i);
        EXPECT_EQ(events[2 * i + 1], i);
        EXPECT_TRUE(inflateWithZlib(outputs[i], inputs[i].size()) == inputs[i]);
        EXPECT_EQ(summaries[i].crc, crc32_z(0, inputs[i].data(), inputs[i].size()));
    }
}

// Items open at the same time on one work, after earlier items have left
// their buffers to be reused: each keeps its own bytes and sums.
TEST(ParallelDeflate, ItemsOpenTogetherAfterEarlierOnesKeepTheirOwnSums) {
    ThreadPool pool(3);
    OrderedWork work(pool, 8 * block, block / 2);
    for (std::size_t i = 0; i < 40; ++i) {
        const Bytes earlier = textBytes(300 + i);
        ParallelDeflate deflater(work, 6, {});
        deflater.write(earlier.data(), earlier.size());
        deflater.finish({});
    }
    work.deliverAll();

    // Text and noise, small and past a block, so that shared state would
    // carry a text flag, a block count, a sum or bytes from one to the next.
    const std::vector<Bytes> inputs = {textBytes(700), noise(block + 3000), textBytes(2 * block + 11), noise(5)};
    std::vector<Bytes> outputs(inputs.size());
    std::vector<DeflateSummary> summaries(inputs.size());
    std::vector<std::unique_ptr<ParallelDeflate>> open;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        open.push_back(std::make_unique<ParallelDeflate>(
            work, 6, [&outputs, i](const unsigned char* bytes, std::size_t size, bool) {
                outputs[i].insert(outputs[i].end(), bytes, bytes + size);
            }));
    }
    // Written in turns of a few hundred bytes, then finished last first.
    for (std::size_t at = 0; at < 2 * block + 11; at += 333) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (at < inputs[i].size()) {
                open[i]->write(inputs[i].data() + at, std::min<std::size_t>(333, inputs[i].size() - at));
            }
        }
    }
    for (std::size_t i = inputs.size(); i-- > 0;) {
        open[i]->finish([&summaries, i](const DeflateSummary& summary) { summaries[i] = summary; });
        open[i].reset();
    }
    work.deliverAll();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(inflateWithZlib(outputs[i], inputs[i].size()) == inputs[i]);
        EXPECT_EQ(summaries[i].crc, crc32_z(0, inputs[i].data(), inputs[i].size()));
        EXPECT_EQ(summaries[i].size, inputs[i].size());
        EXPECT_EQ(summaries[i].compressedSize, outputs[i].size());
        // The same as the item deflated alone on a work of its own.
        const Deflated alone = deflateInParallel(pool, inputs[i], 6, block);
        EXPECT_TRUE(outputs[i] == alone.stream);
        EXPECT_EQ(summaries[i].text, alone.summary.text);
    }
}

// What a piece keeps lives until the piece is delivered, however it goes,
// and no longer: its halves reach it by a plain pointer.
TEST(OrderedWork, KeepsWhatAPieceReachesUntilThePieceGoes) {
    struct Ending {
        const char* name;
        bool failEarlier; // a piece before it fails: its deliver half is skipped
        bool dropWork;    // the work goes before delivering it
    };
    const Ending endings[] = {
        {"Delivered", false, false},
        {"SkippedAfterAFailure", true, false},
        {"DroppedWithTheWork", false, true},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        ThreadPool pool(2);
        auto work = std::make_unique<OrderedWork>(pool, 1000, 1000);
        if (ending.failEarlier) {
            work->push([] { throw std::runtime_error("disk full"); }, {});
        }
        auto kept = std::make_shared<std::vector<int>>(1, 7);
        const std::weak_ptr<std::vector<int>> watch = kept;
        std::vector<int>* reached = kept.get();
        int seen = 0;
        work->push([reached] { reached->push_back(8); }, [reached, &seen] { seen = reached->back(); }, 1,
                   std::move(kept));
        EXPECT_FALSE(watch.expired()) << "held while queued";
        if (ending.dropWork) {
            work.reset();
        } else if (ending.failEarlier) {
            EXPECT_THROW(work->deliverAll(), std::runtime_error);
        } else {
            work->deliverAll();
            EXPECT_EQ(seen, 8);
        }
        EXPECT_TRUE(watch.expired()) << "let go once the piece is gone";
    }
}

TEST(OrderedWork, KeepsAtMostItsLimitOfComputedPiecesUndelivered) {
    ThreadPool pool(0);
    const std::size_t limit = 2 * pool.size();
    OrderedWork work(pool, limit);
    std::atomic<std::size_t> undelivered{0};
    std::size_t most = 0;
    std::vector<int> order;
    for (int i = 0; i < 500; ++i) {
        ++undelivered;
        work.push([] { std::this_thread::yield(); },
                  [&undelivered, &order, i] {
                      --undelivered;
                      order.push_back(i);
                  });
        most = std::max(most, undelivered.load());
    }
    work.deliverAll();
    EXPECT_LE(most, limit);
    ASSERT_EQ(order.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST(OrderedWork, AFailureComesBackLaterAndStays) {
    struct Failure {
        const char* name;
        bool inCompute; // else in a deliver half
    };
    for (const Failure failure : {Failure{"Compute", true}, Failure{"Deliver", false}}) {
        SCOPED_TRACE(failure.name);
        ThreadPool pool(3);
        OrderedWork work(pool, 4);
        std::vector<int> delivered;
        bool raised = false;
        for (int i = 0; i < 40; ++i) {
            const bool failing = i == 10;
            try {
                work.push(
                    [failing, &failure] {
                        if (failing && failure.inCompute) {
                            throw std::runtime_error("disk full");
                        }
                    },
                    [failing, &failure, &delivered, i] {
                        if (failing && !failure.inCompute) {
                            throw std::runtime_error("disk full");
                        }
                        delivered.push_back(i);
                    });
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "disk full");
                raised = true;
            }
        }
        // However the pushes went, the end reports the failure, every time,
        // and nothing after the failed piece was delivered.
        EXPECT_THROW(work.deliverAll(), std::runtime_error);
        EXPECT_THROW(work.deliverAll(), std::runtime_error);
        EXPECT_THROW(work.push({}, [] {}), std::runtime_error);
        EXPECT_TRUE(work.failed());
        EXPECT_TRUE(raised) << "a push past the limit delivers, and so meets the failure";
        ASSERT_EQ(delivered.size(), 10u);
        EXPECT_EQ(delivered.back(), 9);
    }
}

TEST(ParallelDeflate, ASinkThatFailsFailsTheWriteOrTheFinish) {
    ThreadPool pool(2);
    OrderedWork work(pool, 4);
    const Bytes data = noise(40 * block);
    int calls = 0;
    ParallelDeflate deflater(work, 6, [&calls](const unsigned char*, std::size_t, bool) {
        if (++calls == 3) {
            throw std::runtime_error("Could not write zip entry");
        }
    });
    bool raised = false;
    try {
        deflater.write(data.data(), data.size());
        deflater.finish({});
        work.deliverAll();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Could not write zip entry");
        raised = true;
    }
    EXPECT_TRUE(raised);
    EXPECT_EQ(calls, 3);
    // Any later write reports it, even one too small to fill a block.
    ParallelDeflate next(work, 6, {});
    EXPECT_THROW(next.write(data.data(), 1), std::runtime_error);
}

TEST(ThreadPool, NoThreadOutlivesItsPoolEvenWithWorkLeft) {
    const std::size_t before = threadsOfThisProcess();
    std::atomic<int> computed{0};
    int delivered = 0;
    {
        ThreadPool pool(6);
        EXPECT_EQ(pool.size(), 6u);
        // Threads start with the work, not with the pool.
        EXPECT_EQ(threadsOfThisProcess(), before);
        OrderedWork work(pool, 12);
        for (int i = 0; i < 12; ++i) {
            work.push(
                [&computed] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    ++computed;
                },
                [&delivered] { ++delivered; });
        }
        EXPECT_GE(threadsOfThisProcess(), before + 1);
        EXPECT_LE(threadsOfThisProcess(), before + 6);
        // The work goes undelivered: its destructor waits for what runs and
        // drops the rest.
    }
    EXPECT_EQ(threadsOfThisProcessOnceSettled(before), before);
    EXPECT_EQ(delivered, 0);
    EXPECT_LE(computed.load(), 12);
    EXPECT_EQ(ThreadPool(0).size(), ThreadPool::coreCount());
}

// Tasks that hold their threads until released: every task queued while
// the others block needs a thread of its own, up to the pool's limit.
TEST(ThreadPool, StartsAThreadForEachBusyTaskUpToItsLimit) {
    const std::size_t before = threadsOfThisProcess();
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> ran{0};
    {
        ThreadPool pool(3);
        for (unsigned i = 0; i < 8; ++i) {
            pool.run([&] {
                std::unique_lock<std::mutex> lock(mutex);
                released.wait(lock, [&] { return release; });
                ++ran;
            });
            EXPECT_EQ(threadsOfThisProcess(), before + std::min(i + 1, 3u)) << "after task " << i;
        }
        EXPECT_EQ(threadsOfThisProcess(), before + 3);
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        released.notify_all();
    }
    EXPECT_EQ(ran.load(), 8);
    EXPECT_EQ(threadsOfThisProcessOnceSettled(before), before);
}

// Work that the owner waits for before any batch is full (a small part)
// runs on the owner thread: no thread starts for it.
TEST(ThreadPool, WorkSmallerThanABatchStartsNoThread) {
    const std::size_t before = threadsOfThisProcess();
    ThreadPool pool(0);
    OrderedWork work(pool, 2 * pool.size() * block, block / 2);
    const Bytes data = textBytes(4096);
    Bytes out;
    ParallelDeflate deflate(work, 6, [&out](const unsigned char* bytes, std::size_t size, bool) {
        out.insert(out.end(), bytes, bytes + size);
    });
    deflate.write(data.data(), data.size());
    DeflateSummary summary;
    deflate.finish([&summary](const DeflateSummary& done) { summary = done; });
    work.deliverAll();
    EXPECT_EQ(threadsOfThisProcess(), before);
    EXPECT_EQ(summary.size, data.size());
    EXPECT_EQ(inflateWithZlib(out, data.size()), data);
}

// The cores of "one thread per core" are those the process may run on: a
// narrowed affinity (a taskset, a container's CPU set) narrows the pool.
TEST(ThreadPool, CoreCountFollowsTheAffinityOfTheProcess) {
    cpu_set_t original;
    CPU_ZERO(&original);
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    if (CPU_COUNT(&original) < 3) {
        GTEST_SKIP() << "needs three CPUs in the affinity mask to narrow it to two";
    }
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &original)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    const unsigned narrowed = ThreadPool::coreCount();
    const unsigned poolSize = ThreadPool(0).size();
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(narrowed, 2u);
    EXPECT_EQ(poolSize, 2u);
    EXPECT_EQ(ThreadPool::coreCount(), static_cast<unsigned>(CPU_COUNT(&original)));
}

TEST(SpareBuffers, KeepTheRoomOfSmallBuffersOnlyAndUpToTheirLimit) {
    SpareBuffers spares;
    Bytes large(SpareBuffers::largestKept + 1, 7);
    spares.giveBack(large);
    EXPECT_EQ(large.capacity(), 0u) << "the buffer given back is left empty";
    EXPECT_EQ(spares.take().capacity(), 0u) << "a large buffer's room is not kept";

    Bytes small(SpareBuffers::largestKept, 7);
    const unsigned char* room = small.data();
    spares.giveBack(small);
    const Bytes again = spares.take();
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(again.data(), room) << "a small buffer's room is taken again";
    EXPECT_EQ(spares.take().capacity(), 0u) << "and only once";

    // Given back beyond the limit, the room is let go of.
    const std::size_t fit = SpareBuffers::mostRoomKept / SpareBuffers::largestKept;
    for (std::size_t i = 0; i < fit + 3; ++i) {
        Bytes buffer(SpareBuffers::largestKept);
        spares.giveBack(buffer);
    }
    std::size_t kept = 0;
    while (spares.take().capacity() > 0) {
        ++kept;
    }
    EXPECT_EQ(kept, fit);
}

} // namespace
