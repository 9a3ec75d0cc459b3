// Records of queued work: one that something still holds is never handed
// out again, and every take starts from a fresh record.
#include "write/LentRecords.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

namespace {

using opc::zippackage::detail::LentRecords;

struct Record {
    std::string name;
};

TEST(LentRecords, EveryTakeIsAFreshRecord) {
    // A record let go of leaves nothing behind for the next item: its
    // fields start as the type makes them.
    LentRecords<Record> records;
    std::shared_ptr<Record> first = records.take();
    first->name = "word/document.xml";
    first.reset();
    const std::shared_ptr<Record> again = records.take();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->name.empty());
}

TEST(LentRecords, ARecordStillHeldIsNeverLentAgain) {
    // Borrowers that hold on for different spans, as queued items do: one
    // record held throughout, others let go of one, two or five takes later.
    LentRecords<Record> records;
    const std::shared_ptr<Record> heldThroughout = records.take();
    std::deque<std::shared_ptr<Record>> borrowed;
    for (int take = 0; take < 2000; ++take) {
        std::shared_ptr<Record> record = records.take();
        ASSERT_NE(record.get(), heldThroughout.get());
        for (const std::shared_ptr<Record>& other : borrowed) {
            ASSERT_NE(record.get(), other.get()) << "take " << take;
        }
        borrowed.push_back(std::move(record));
        const std::size_t span = take % 7 == 0 ? 5 : take % 2 == 0 ? 2 : 1;
        while (borrowed.size() > span) {
            borrowed.pop_front();
        }
    }
}

} // namespace
