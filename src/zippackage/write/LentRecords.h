// Records that queued work borrows and gives back by letting go of them, so
// that a stream of small items makes none in steady state.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>

namespace opc {
namespace zippackage {
namespace detail {

// The records lent so far, oldest first. A record that only this list still
// holds has been let go of by everything that borrowed it and is lent
// again, as its last borrower left it: the borrower sets every field it
// reads (a string field keeps its room). One owner thread takes them; a
// thread that borrowed one must be done with it (and have said so under a
// lock the owner takes) before letting go.
//
// Threads: the list and every shared_ptr to a record are owner only. A
// use count of 1 seen here orders nothing by itself (it is read relaxed):
// the record is free of other threads because those reach it only by a
// plain reference, and only between a hand-off and a done mark that the
// owner has seen under a mutex (ParallelDeflate::Block, the only record that
// a pool thread reaches; ParallelDeflate::Item and ParallelItem are owner
// only).
template <class Record> class LentRecords {
public:
    std::shared_ptr<Record> take() {
        // The oldest few are looked at: one record held long (a large item,
        // or one its writer keeps open) goes to the back and does not stop
        // the list from lending the ones behind it.
        for (std::size_t looked = 0; looked < mostLookedAt && !lent.empty(); ++looked) {
            std::shared_ptr<Record> oldest = std::move(lent.front());
            lent.pop_front();
            const bool free = oldest.use_count() == 1;
            if (free || lent.size() < mostLent) {
                lent.push_back(oldest);
            }
            if (free) {
                return oldest;
            }
        }
        auto record = std::make_shared<Record>();
        if (lent.size() < mostLent) {
            lent.push_back(record);
        }
        return record;
    }

private:
    // About as many as a package's work holds at once when its items are
    // small.
    static constexpr std::size_t mostLent = 8192;
    static constexpr std::size_t mostLookedAt = 4;
    std::deque<std::shared_ptr<Record>> lent;
};

} // namespace detail
} // namespace zippackage
} // namespace opc
