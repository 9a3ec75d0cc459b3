#include "read/Inflater.h"

#include "base/ZipError.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace opc {
namespace zippackage {
namespace detail {

struct Inflater::State {
    z_stream stream{};
    bool finished = false;
    bool damaged = false;

    State() {
        // Negative window bits: raw deflate, no header or trailer.
        int status = injectedCompressionFault(CompressionCall::InflateInit);
        if (status == Z_OK) {
            status = inflateInit2(&stream, -MAX_WBITS);
        }
        throwIfCompressionFailed(status, message::openEntryForRead, "inflateInit", FailureDetail::InflaterFailed);
    }
    ~State() { inflateEnd(&stream); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

Inflater::Inflater() : state(std::make_unique<State>()) {}

Inflater::~Inflater() = default;

void Inflater::reset() {
    // Keeps the raw mode and the allocated memory, so no new set-up is needed.
    inflateReset(&state->stream);
    state->finished = false;
    state->damaged = false;
}

Inflater::Step Inflater::inflate(const unsigned char* in, std::size_t inSize, unsigned char* out, std::size_t outSize) {
    Step step;
    z_stream& stream = state->stream;
    // zlib counts in 32-bit units: larger requests go in several rounds.
    while (!state->finished && !state->damaged && outSize > step.produced) {
        const std::size_t inPiece = std::min<std::size_t>(inSize - step.consumed, UINT_MAX);
        const std::size_t outPiece = std::min<std::size_t>(outSize - step.produced, UINT_MAX);
        stream.next_in = const_cast<Bytef*>(in + step.consumed);
        stream.avail_in = static_cast<uInt>(inPiece);
        stream.next_out = out + step.produced;
        stream.avail_out = static_cast<uInt>(outPiece);
        const int fault = injectedCompressionFault(CompressionCall::Inflate);
        const int result = fault != Z_OK ? fault : ::inflate(&stream, Z_NO_FLUSH);
        const std::size_t used = inPiece - stream.avail_in;
        const std::size_t made = outPiece - stream.avail_out;
        step.consumed += used;
        step.produced += made;
        if (result == Z_STREAM_END) {
            state->finished = true;
        } else if (result == Z_DATA_ERROR || result == Z_NEED_DICT) {
            state->damaged = true;
        } else if (result == Z_MEM_ERROR || result == Z_STREAM_ERROR) {
            // Not the data's fault: the stream itself failed.
            state->damaged = true;
            throwException(message::readEntry, compressionCause(result, "inflate", FailureDetail::InflaterFailed));
        } else if (used == 0 && made == 0) {
            // Z_BUF_ERROR: more input is needed (or more room), neither of
            // which this call can give.
            break;
        }
    }
    step.finished = state->finished;
    step.damaged = state->damaged;
    return step;
}

} // namespace detail
} // namespace zippackage
} // namespace opc
