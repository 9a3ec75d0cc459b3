#include "write/ItemCompressor.h"

#include "base/ZipError.h"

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

z_stream* DeflateStreams::start(int level, int& status, const char*& failedCall) {
    for (auto& entry : streams) {
        if (entry.first == level) {
            const int fault = detail::injectedCompressionFault(detail::CompressionCall::DeflateInit);
            status = fault != Z_OK ? fault : deflateReset(entry.second.get());
            failedCall = "deflateReset";
            return status == Z_OK ? entry.second.get() : nullptr;
        }
    }
    auto stream = std::make_unique<z_stream>();
    const int fault = detail::injectedCompressionFault(detail::CompressionCall::DeflateInit);
    status = fault != Z_OK ? fault : deflateInit2(stream.get(), level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    failedCall = "deflateInit";
    if (status != Z_OK) {
        return nullptr;
    }
    streams.emplace_back(level, std::move(stream));
    return streams.back().second.get();
}

ItemCompressor::~ItemCompressor() = default;

bool ItemCompressor::fails(int status, const char* call) {
    if (status == Z_OK || status == Z_BUF_ERROR || status == Z_STREAM_END) {
        return false;
    }
    cause = compressionCause(status, call, FailureDetail::DeflaterFailed);
    return true;
}

bool ItemCompressor::begin(int level) {
    failed = false;
    cause = FailureCause();
    int status = Z_OK;
    const char* call = nullptr;
    current = streams.start(level, status, call);
    if (current == nullptr) {
        fails(status == Z_OK ? Z_STREAM_ERROR : status, call);
        return false;
    }
    output.resize(pieceSize);
    current->next_out = output.data();
    current->avail_out = static_cast<uInt>(output.size());
    return true;
}

int ItemCompressor::deflateStep(int flush) {
    const int fault = detail::injectedCompressionFault(detail::CompressionCall::Deflate);
    return fault != Z_OK ? fault : deflate(current, flush);
}

bool ItemCompressor::handOver(const Sink& sink) {
    const std::size_t length = output.size() - current->avail_out;
    current->next_out = output.data();
    current->avail_out = static_cast<uInt>(output.size());
    return sink(output.data(), length);
}

bool ItemCompressor::compress(const void* bytes, std::size_t size, const Sink& sink) {
    // deflate keeps where its input is; the caller's buffer may be gone the
    // moment this returns, so however the call ends, the stream points at
    // no input: a later finish (or a close after a failure) must never read
    // it.
    struct ForgetInput {
        z_stream* stream;
        ~ForgetInput() {
            stream->next_in = nullptr;
            stream->avail_in = 0;
        }
    } forget{current};
    const auto* in = static_cast<const Bytef*>(bytes);
    for (std::size_t done = 0; done < size && !failed;) {
        const std::size_t piece = std::min(size - done, inputPiece);
        current->next_in = const_cast<Bytef*>(in + done);
        current->avail_in = static_cast<uInt>(piece);
        while (current->avail_in > 0 && !failed) {
            failed = (current->avail_out == 0 && !handOver(sink)) || fails(deflateStep(Z_NO_FLUSH), "deflate");
        }
        done += piece;
    }
    return !failed;
}

bool ItemCompressor::finish(const Sink& sink, bool& text) {
    text = false;
    if (failed) {
        // Part of the item's bytes never reached the archive: ending the
        // stream would only make a whole-looking item of them.
        current = nullptr;
        return false;
    }
    bool sound = true;
    int status = Z_OK;
    while (sound && status == Z_OK) {
        if (current->avail_out == 0) {
            sound = handOver(sink);
        }
        status = sound ? deflateStep(Z_FINISH) : status;
    }
    fails(status, "deflate");
    sound = sound && status == Z_STREAM_END && handOver(sink);
    // deflate judges the data when it ends its first block.
    text = sound && current->data_type == Z_TEXT;
    current = nullptr;
    return sound;
}

} // namespace zippackage
} // namespace opc
