// The pool of a package's part records: records alive at once never share
// a byte, a record given back serves the next of its size, and the memory
// held follows the most records alive at once, not the records ever made.
#include "package/PartRecords.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <utility>

namespace {

using opc::zippackage::detail::PartRecordPool;

struct Held {
    unsigned char* bytes;
    std::size_t size;
    unsigned char mark;
};

// Live records of mixed sizes, some above the pool's records (they go to the
// heap), made and dropped in a random order, each filled with a mark of its
// own: a record that shares room with another finds its mark overwritten.
TEST(PartRecordPool, RecordsAliveAtOnceNeverShareAByte) {
    PartRecordPool pool;
    const std::size_t sizes[] = {1, 8, 40, 48, 56, 120, 512, 513, 4096};
    std::mt19937 random(7);
    std::deque<Held> held;
    unsigned char mark = 0;
    auto intact = [](const Held& record) {
        for (std::size_t i = 0; i < record.size; ++i) {
            if (record.bytes[i] != record.mark) {
                return false;
            }
        }
        return true;
    };
    for (int step = 0; step < 20000; ++step) {
        if (held.size() < 300 && random() % 3 != 0) {
            const std::size_t size = sizes[random() % (sizeof(sizes) / sizeof(sizes[0]))];
            auto* bytes = static_cast<unsigned char*>(pool.allocate(size, alignof(std::max_align_t)));
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % alignof(std::max_align_t), 0u);
            std::memset(bytes, ++mark, size);
            held.push_back({bytes, size, mark});
        } else if (!held.empty()) {
            const std::size_t at = random() % held.size();
            ASSERT_TRUE(intact(held[at])) << "a record of " << held[at].size << " bytes was overwritten";
            pool.deallocate(held[at].bytes, held[at].size, alignof(std::max_align_t));
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    for (const Held& record : held) {
        EXPECT_TRUE(intact(record));
        pool.deallocate(record.bytes, record.size, alignof(std::max_align_t));
    }
}

TEST(PartRecordPool, ARecordGivenBackServesTheNextOfItsSize) {
    PartRecordPool pool;
    // A part replaced again and again: one record and one map node alive,
    // however many were made.
    std::set<void*> seen;
    for (int round = 0; round < 10000; ++round) {
        void* part = pool.allocate(200, 8);
        void* node = pool.allocate(64, 8);
        seen.insert(part);
        seen.insert(node);
        pool.deallocate(part, 200, 8);
        pool.deallocate(node, 64, 8);
    }
    EXPECT_EQ(seen.size(), 2u);
    // Sizes that round to the same record share its list.
    void* first = pool.allocate(60, 8);
    pool.deallocate(first, 60, 8);
    EXPECT_EQ(pool.allocate(64, 8), first);
}

} // namespace
