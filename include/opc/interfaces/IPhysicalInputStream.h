/// @file
/// Reads the data of one part.
#pragma once

#include <cstddef>
#include <cstdint>

namespace opc {
namespace interfaces {

/// Reads the uncompressed data of one part, from its start to its end.
///
/// A stream belongs to the part that made it (IPhysicalPart::getInputStream());
/// never delete it. In a ZIP package only one part input stream reads at a
/// time: asking any part for its input stream closes the stream that was
/// reading before, and that stream then refuses every read.
class IPhysicalInputStream {
public:
    /// Reads up to count bytes into buffer.
    /// @return how many bytes were placed in buffer; 0 at the end of the part
    ///         (and for a count of 0).
    /// @throws opc::Exception in a ZIP package:
    ///   - "Could not read from a stream that has been closed. Interleaved use
    ///     of part input streams is not allowed." when another part's input
    ///     stream was made since, or the package closed the stream;
    ///   - "Could not read zip entry" when the stored data is damaged.
    ///
    /// A CRC-32 that does not match the data is reported when the stream is
    /// closed: by the package's close(false), or when the next input stream is
    /// made, as "Could not close zip entry for read".
    virtual std::int64_t read(char* buffer, std::size_t count) = 0;
    /// True once a read() has returned 0.
    virtual bool isEOF() = 0;
    /// Releases the stream; only its part calls it.
    virtual ~IPhysicalInputStream() {}
};

} // namespace interfaces
} // namespace opc
