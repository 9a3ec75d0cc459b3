// Records lent to queued work: one that something still holds is never lent
// again, and one that only the list holds is, as its last borrower left it.
#include "write/LentRecords.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <set>
#include <string>

namespace {

using opc::zippackage::detail::LentRecords;

struct Record {
    std::string name;
};

TEST(LentRecords, ARecordLetGoOfIsLentAgainAsItWasLeft) {
    LentRecords<Record> records;
    std::shared_ptr<Record> first = records.take();
    first->name = "word/document.xml";
    const Record* address = first.get();
    first.reset();
    const std::shared_ptr<Record> again = records.take();
    EXPECT_EQ(again.get(), address);
    EXPECT_EQ(again->name, "word/document.xml") << "the borrower reuses what the last one left, its room with it";
}

TEST(LentRecords, ARecordStillHeldIsNeverLentAgain) {
    // Borrowers that hold on for different spans, as queued items do: one
    // record held throughout, others let go of one, two or five takes later.
    LentRecords<Record> records;
    const std::shared_ptr<Record> heldThroughout = records.take();
    std::deque<std::shared_ptr<Record>> borrowed;
    std::set<const Record*> made;
    for (int take = 0; take < 2000; ++take) {
        std::shared_ptr<Record> record = records.take();
        ASSERT_NE(record.get(), heldThroughout.get());
        for (const std::shared_ptr<Record>& other : borrowed) {
            ASSERT_NE(record.get(), other.get()) << "take " << take;
        }
        made.insert(record.get());
        borrowed.push_back(std::move(record));
        const std::size_t span = take % 7 == 0 ? 5 : take % 2 == 0 ? 2 : 1;
        while (borrowed.size() > span) {
            borrowed.pop_front();
        }
    }
    // Records let go of are taken again: a handful serve every take.
    EXPECT_LT(made.size(), 20u);
}

} // namespace
