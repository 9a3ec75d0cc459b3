// The zlib inflater, for builds without ISA-L.
#include "Inflater.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

namespace opc {
namespace zippackage {
namespace detail {

struct Inflater::State {
    z_stream stream{};
    bool finished = false;
    bool damaged = false;
};

Inflater::Inflater() : state(std::make_unique<State>()) {
    // Negative window bits tell zlib to expect raw deflate, without a header or checksum.
    if (inflateInit2(&state->stream, -MAX_WBITS) != Z_OK) {
        throw std::bad_alloc();
    }
}

Inflater::~Inflater() {
    inflateEnd(&state->stream);
}

void Inflater::reset() {
    // Keeps the allocated state, so reuse is cheaper than a new Inflater. Both flags must be
    // cleared too, or inflate would never enter its loop.
    inflateReset(&state->stream);
    state->finished = false;
    state->damaged = false;
}

Inflater::Step Inflater::inflate(const unsigned char* in, std::size_t inSize, unsigned char* out, std::size_t outSize) {
    Step step;
    z_stream& stream = state->stream;
    // zlib counts in unsigned ints: larger buffers go in pieces.
    while (!state->finished && !state->damaged) {
        const auto inPiece = static_cast<uInt>(std::min<std::size_t>(inSize - step.consumed, UINT_MAX));
        const auto outPiece = static_cast<uInt>(std::min<std::size_t>(outSize - step.produced, UINT_MAX));
        // Out of room. An empty input does not end the loop here, since zlib may still hold output
        // from bytes consumed earlier.
        if (outPiece == 0) {
            break;
        }
        stream.next_in = const_cast<Bytef*>(in + step.consumed);
        stream.avail_in = inPiece;
        stream.next_out = out + step.produced;
        stream.avail_out = outPiece;
        const int result = ::inflate(&stream, Z_NO_FLUSH);
        const std::size_t used = inPiece - stream.avail_in;
        const std::size_t made = outPiece - stream.avail_out;
        step.consumed += used;
        step.produced += made;
        state->finished = result == Z_STREAM_END;
        // Z_BUF_ERROR is left out on purpose: it means only that no progress was possible, and a
        // later call with more input or room can go on.
        state->damaged =
            result == Z_DATA_ERROR || result == Z_NEED_DICT || result == Z_MEM_ERROR || result == Z_STREAM_ERROR;
        // Without this, a call that has used up its input before the stream's end would loop
        // forever.
        if (used == 0 && made == 0) {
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
