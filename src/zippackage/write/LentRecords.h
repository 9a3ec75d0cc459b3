// The records that queued work holds, one made for each item.
#pragma once

#include <memory>

namespace opc {
namespace zippackage {
namespace detail {

// Makes the record of one queued item: a fresh one, as its type makes it,
// owned by whatever holds it and gone when the last holder lets go. Kept
// records were measured against this and gained nothing on the write rows,
// so none is kept: take() is the one place the callers get their records,
// and a record is never handed from one item to another.
//
// Threads: the shared_ptrs are owner only; a pool thread reaches a record
// only by a plain reference, between the hand-off of its work and the done
// mark the owner sees under a mutex.
template <class Record> class LentRecords {
public:
    std::shared_ptr<Record> take() { return std::make_shared<Record>(); }
};

} // namespace detail
} // namespace zippackage
} // namespace opc
