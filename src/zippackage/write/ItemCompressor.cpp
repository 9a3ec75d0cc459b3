#include "write/ItemCompressor.h"

#include <climits>

namespace opc {
namespace zippackage {

namespace {
// zlib takes an unsigned count: larger inputs go in pieces.
constexpr std::size_t inputPiece = std::size_t(1) << 30;
} // namespace

DeflateStreams::~DeflateStreams() {
    for (auto& entry : streams) {
        deflateEnd(entry.second.get());
    }
}

z_stream* DeflateStreams::start(int level) {
    for (auto& entry : streams) {
        if (entry.first == level) {
            return deflateReset(entry.second.get()) == Z_OK ? entry.second.get() : nullptr;
        }
    }
    auto stream = std::make_unique<z_stream>();
    if (deflateInit2(stream.get(), level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return nullptr;
    }
    streams.emplace_back(level, std::move(stream));
    return streams.back().second.get();
}

ItemCompressor::~ItemCompressor() = default;

bool ItemCompressor::begin(int level) {
    current = streams.start(level);
    if (current == nullptr) {
        return false;
    }
    output.resize(pieceSize);
    current->next_out = output.data();
    current->avail_out = static_cast<uInt>(output.size());
    return true;
}

bool ItemCompressor::handOver(const Sink& sink) {
    const std::size_t length = output.size() - current->avail_out;
    current->next_out = output.data();
    current->avail_out = static_cast<uInt>(output.size());
    return sink(output.data(), length);
}

bool ItemCompressor::compress(const void* bytes, std::size_t size, const Sink& sink) {
    const auto* in = static_cast<const Bytef*>(bytes);
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min(size - done, inputPiece);
        current->next_in = const_cast<Bytef*>(in + done);
        current->avail_in = static_cast<uInt>(piece);
        while (current->avail_in > 0) {
            if (current->avail_out == 0 && !handOver(sink)) {
                return false;
            }
            if (deflate(current, Z_NO_FLUSH) == Z_STREAM_ERROR) {
                return false;
            }
        }
        done += piece;
    }
    return true;
}

bool ItemCompressor::finish(const Sink& sink, bool& text) {
    bool sound = true;
    int status = Z_OK;
    while (sound && status == Z_OK) {
        if (current->avail_out == 0) {
            sound = handOver(sink);
        }
        status = sound ? deflate(current, Z_FINISH) : status;
    }
    sound = sound && status == Z_STREAM_END && handOver(sink);
    // deflate judges the data when it ends its first block.
    text = sound && current->data_type == Z_TEXT;
    current = nullptr;
    return sound;
}

} // namespace zippackage
} // namespace opc
