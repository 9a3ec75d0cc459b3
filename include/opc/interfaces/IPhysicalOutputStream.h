/// @file
/// Writes the data of one part.
#pragma once

#include <cstddef>

namespace opc {
namespace interfaces {

/// Writes the new data of one part; what it writes replaces the part's data.
///
/// A stream belongs to the part that made it (IPhysicalPart::getOutputStream());
/// never delete it. In a ZIP package in direct mode (the default) the data
/// goes straight into the new archive, so only one part output stream writes
/// at a time: asking another part for its output stream closes the one before
/// for good. In cache-on-write mode each part's data is held in memory until
/// the commit, and any number of streams may be written in any order.
class IPhysicalOutputStream {
public:
    /// Writes all count bytes of buffer.
    /// @return count.
    /// @throws opc::Exception in a ZIP package:
    ///   - "Could not write to a stream that has been closed. Interleaved use
    ///     of part output streams is not allowed unless in cache-on-write
    ///     mode." when another part's output stream was made since (direct
    ///     mode);
    ///   - "Could not write zip entry" when the new archive cannot be written
    ///     (for example, the disk is full);
    ///   - "Could not write zip entry: a part of 4294967295 bytes or more needs
    ///     ZIP64; create it with zip64 set in its part information" when the
    ///     part outgrows an item without ZIP64 records; the package then
    ///     refuses to commit with the same message.
    ///
    /// In cache-on-write mode a write fails only for lack of memory
    /// (`std::bad_alloc`), or with "Could not write to a cached part stream
    /// that has been closed: its item is already written." once the commit
    /// has written the part; the other errors above come from the commit.
    virtual std::size_t write(const char* buffer, std::size_t count) = 0;
    /// True when the stream no longer accepts bytes.
    virtual bool isClosed() = 0;
    /// Has no effect: the package takes the data on every write().
    virtual void flush() = 0;
    /// Releases the stream; only its part calls it.
    virtual ~IPhysicalOutputStream() {}
};

} // namespace interfaces
} // namespace opc
