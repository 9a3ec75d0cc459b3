// Memory for the records that a package keeps one of per part: the parts
// themselves and the nodes of the part maps.
#pragma once

#include "package/ZipPart.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <new>
#include <utility>
#include <vector>

// Under AddressSanitizer the pool marks the room it holds but has not handed
// out, so that a part used after it is gone is still caught (the macros do
// nothing in other builds).
#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace opc {
namespace zippackage {
namespace detail {

// Hands out small records (a part, a map node, a part's extras and own name,
// its streams' record) from large blocks, and keeps each record given back
// for the next one of its size: opening an archive of many items, or writing
// many parts, then costs few allocations per part, and the memory held is
// that of the most records of each size alive at once. Larger requests go to
// the heap. Not for use by more than one thread at a time (the package's records
// are made and dropped on the caller's thread).
class PartRecordPool : public std::pmr::memory_resource {
public:
    PartRecordPool() = default;
    ~PartRecordPool() override { release(); }
    PartRecordPool(const PartRecordPool&) = delete;
    PartRecordPool& operator=(const PartRecordPool&) = delete;

    // Gives every block back, to start afresh: every record taken from the
    // pool must be gone by then.
    void release() {
        for (const auto& block : blocks) {
            ASAN_UNPOISON_MEMORY_REGION(block.bytes.get(), block.size);
        }
        blocks.clear();
        freeLists.fill(nullptr);
        cursor = nullptr;
        left = 0;
        nextBlock = firstBlock;
    }

private:
    static constexpr std::size_t grain = alignof(std::max_align_t);
    static constexpr std::size_t largestRecord = 512;
    static constexpr std::size_t firstBlock = 16 * 1024;
    static constexpr std::size_t largestBlock = 1024 * 1024;

    struct FreeRecord {
        FreeRecord* next;
    };

    static std::size_t rounded(std::size_t bytes) { return (bytes + grain - 1) / grain * grain; }

    // The records of one size given back, a list threaded through them;
    // sizes are whole grains, so that each has its own list.
    FreeRecord*& freeListOf(std::size_t size) { return freeLists[size / grain]; }

    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        if (bytes > largestRecord || alignment > grain) {
            return ::operator new(bytes, std::align_val_t(alignment));
        }
        const std::size_t size = rounded(bytes == 0 ? 1 : bytes);
        FreeRecord*& free = freeListOf(size);
        if (free != nullptr) {
            FreeRecord* record = free;
            free = record->next;
            ASAN_UNPOISON_MEMORY_REGION(record, size);
            return record;
        }
        if (left < size) {
            // The tail of the block before is too small for this size: it
            // stays unused.
            blocks.push_back({std::unique_ptr<unsigned char[]>(new unsigned char[nextBlock]), nextBlock});
            cursor = blocks.back().bytes.get();
            left = nextBlock;
            ASAN_POISON_MEMORY_REGION(cursor, left);
            nextBlock = std::min(nextBlock * 2, largestBlock);
        }
        void* record = cursor;
        cursor += size;
        left -= size;
        ASAN_UNPOISON_MEMORY_REGION(record, size);
        return record;
    }

    void do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) override {
        if (bytes > largestRecord || alignment > grain) {
            ::operator delete(pointer, std::align_val_t(alignment));
            return;
        }
        const std::size_t size = rounded(bytes == 0 ? 1 : bytes);
        FreeRecord*& free = freeListOf(size);
        free = new (pointer) FreeRecord{free};
        // The link to the next free record stays readable; the rest is
        // held back until the record is handed out again.
        ASAN_POISON_MEMORY_REGION(static_cast<unsigned char*>(pointer) + sizeof(FreeRecord), size - sizeof(FreeRecord));
    }

    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    struct Block {
        std::unique_ptr<unsigned char[]> bytes;
        std::size_t size;
    };
    std::vector<Block> blocks;
    std::array<FreeRecord*, largestRecord / grain + 1> freeLists{};
    unsigned char* cursor = nullptr;
    std::size_t left = 0;
    std::size_t nextBlock = firstBlock;
};

// Drops a part made in a pool (makePart) and gives its memory back.
struct PartRecordDeleter {
    std::pmr::memory_resource* pool = nullptr;
    void operator()(ZipPart* part) const noexcept {
        part->~ZipPart();
        pool->deallocate(part, sizeof(ZipPart), alignof(ZipPart));
    }
};

using PartPtr = std::unique_ptr<ZipPart, PartRecordDeleter>;

// A part made in pool with ZipPart's constructor of arguments; the records
// the part makes for itself come from pool too.
template <typename... Arguments> PartPtr makePart(std::pmr::memory_resource& pool, Arguments&&... arguments) {
    void* room = pool.allocate(sizeof(ZipPart), alignof(ZipPart));
    try {
        return PartPtr(new (room) ZipPart(std::forward<Arguments>(arguments)..., &pool), PartRecordDeleter{&pool});
    } catch (...) {
        pool.deallocate(room, sizeof(ZipPart), alignof(ZipPart));
        throw;
    }
}

} // namespace detail
} // namespace zippackage
} // namespace opc
