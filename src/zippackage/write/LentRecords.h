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
template <class Record> class LentRecords {
public:
    std::shared_ptr<Record> take() {
        if (!lent.empty()) {
            std::shared_ptr<Record> oldest = std::move(lent.front());
            lent.pop_front();
            if (oldest.use_count() == 1) {
                lent.push_back(oldest);
                return oldest;
            }
            // Still held (a large item, or one its writer keeps open): it
            // goes to the back, and the list does not wait for it.
            if (lent.size() < mostLent) {
                lent.push_back(std::move(oldest));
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
    std::deque<std::shared_ptr<Record>> lent;
};

} // namespace detail
} // namespace zippackage
} // namespace opc
