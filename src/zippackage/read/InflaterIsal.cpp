// The ISA-L inflater: the same raw deflate streams as zlib's, decompressed
// about three times as fast.
#include "read/Inflater.h"

#include "base/ZipError.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>

namespace opc {
namespace zippackage {
namespace detail {

struct Inflater::State {
    inflate_state stream{};
    bool finished = false;
    bool damaged = false;
};

Inflater::Inflater() : state(std::make_unique<State>()) {
    // ISA-L's state lives in State and its set-up allocates nothing; the
    // fault hook stands for a set-up that fails all the same.
    const int fault = injectedCompressionFault(CompressionCall::InflateInit);
    throwIfCompressionFailed(fault, message::openEntryForRead, "isal_inflate_init", FailureDetail::InflaterFailed);
    reset();
}

Inflater::~Inflater() = default;

void Inflater::reset() {
    isal_inflate_init(&state->stream);
    state->stream.crc_flag = ISAL_DEFLATE;
    state->finished = false;
    state->damaged = false;
}

Inflater::Step Inflater::inflate(const unsigned char* in, std::size_t inSize, unsigned char* out, std::size_t outSize) {
    Step step;
    inflate_state& stream = state->stream;
    // ISA-L counts in 32 bits: larger buffers go in pieces.
    constexpr std::size_t largest = UINT32_MAX;
    while (!state->finished && !state->damaged) {
        const auto inPiece = static_cast<std::uint32_t>(std::min(inSize - step.consumed, largest));
        const auto outPiece = static_cast<std::uint32_t>(std::min(outSize - step.produced, largest));
        if (outPiece == 0) {
            break;
        }
        stream.next_in = const_cast<std::uint8_t*>(in + step.consumed);
        stream.avail_in = inPiece;
        stream.next_out = out + step.produced;
        stream.avail_out = outPiece;
        const int fault = injectedCompressionFault(CompressionCall::Inflate);
        throwIfCompressionFailed(fault, message::readEntry, "isal_inflate", FailureDetail::InflaterFailed);
        const int result = isal_inflate(&stream);
        const std::size_t used = inPiece - stream.avail_in;
        const std::size_t made = outPiece - stream.avail_out;
        step.consumed += used;
        step.produced += made;
        state->damaged = result < 0;
        state->finished = !state->damaged && stream.block_state == ISAL_BLOCK_FINISH;
        if (state->finished) {
            // ISA-L reads ahead in 64-bit words: the whole bytes still in its
            // bit buffer follow the stream and are not the stream's.
            const std::size_t unread = std::min<std::size_t>(step.consumed, stream.read_in_length / 8);
            step.consumed -= unread;
            stream.read_in_length = 0;
        }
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
