// Deflates the items that the package writes itself.
#pragma once

#include <opc/core/Exception.h>

#include <zlib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace opc {
namespace zippackage {

// zlib's raw deflate streams, one for each level in use, reset for each new
// item or block: setting up deflate's state (about 260 KiB, zeroed) costs
// more than compressing a few kilobytes. zlib's default window and memory
// level, which every deflater of the package uses: the bytes are those every
// earlier version of the package wrote, and the blocks deflated on threads
// are as large as one stream's.
//
// Reached by one thread only: the package's own (in ItemCompressor) by the
// owner thread, each pool thread's (ParallelDeflate's deflaters) by that
// thread; nothing to order.
class DeflateStreams {
public:
    DeflateStreams() = default;
    ~DeflateStreams();
    DeflateStreams(const DeflateStreams&) = delete;
    DeflateStreams& operator=(const DeflateStreams&) = delete;

    // A stream at level ready for new input; null when zlib cannot make or
    // reset one (or the compression fault hook says so), with failedCall and
    // status telling which call failed and how.
    z_stream* start(int level, int& status, const char*& failedCall);

private:
    std::vector<std::pair<int, std::unique_ptr<z_stream>>> streams;
};

// Compresses one item at a time into raw deflate, handing the compressed
// bytes on in pieces as they come. One per package, so that its streams
// serve every item. Owner only: the package's caller's thread uses it, no
// pool thread does (items deflated on the threads go through
// ParallelDeflate).
class ItemCompressor {
public:
    // Takes a piece of compressed bytes; false stops the compression.
    using Sink = std::function<bool(const unsigned char* bytes, std::size_t size)>;

    ItemCompressor() = default;
    ~ItemCompressor();
    ItemCompressor(const ItemCompressor&) = delete;
    ItemCompressor& operator=(const ItemCompressor&) = delete;

    // Starts a new item at level; false when zlib cannot make the stream.
    bool begin(int level);
    // Compresses size bytes, handing full pieces to sink; false when sink
    // refused a piece or deflate failed. The stream keeps no pointer into
    // bytes once this returns. After a failure the item is failed: finish
    // only returns false.
    bool compress(const void* bytes, std::size_t size, const Sink& sink);
    // Ends the item: the rest of its bytes go to sink. text tells whether
    // deflate found the data to be text. False as compress.
    bool finish(const Sink& sink, bool& text);

    // Why the last begin, compress or finish failed when zlib failed it;
    // FailureReason::Unknown when the sink refused a piece.
    const FailureCause& failure() const { return cause; }

    // The piece of compressed output handed over at a time.
    static constexpr std::size_t pieceSize = 64 * 1024;

private:
    bool handOver(const Sink& sink);
    // One call of deflate on the current stream (or the failure the fault
    // hook makes of it).
    int deflateStep(int flush);
    // True, with the cause kept, when status is a failure of call.
    bool fails(int status, const char* call);

    DeflateStreams streams;
    z_stream* current = nullptr;
    // The current item lost bytes (a refused piece, a deflate error).
    bool failed = false;
    FailureCause cause;
    std::vector<unsigned char> output;
};

} // namespace zippackage
} // namespace opc
