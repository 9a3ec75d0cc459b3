/*
 * Keeps one deflate stream per level, made on first use and reset on later ones, until the
 * destructor ends them.
 */
#include "ItemCompressor.h"

namespace opc {
namespace zippackage {

ItemCompressor::~ItemCompressor() {
    for (auto& entry : streams) {
        deflateEnd(entry.second.get());
    }
}

z_stream* ItemCompressor::start(int level) {
    for (auto& entry : streams) {
        if (entry.first == level) {
            return deflateReset(entry.second.get()) == Z_OK ? entry.second.get() : nullptr;
        }
    }
    auto stream = std::make_unique<z_stream>();
    if (deflateInit2(stream.get(), level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return nullptr;
    }
    // The vector may move its entries as it grows, but each z_stream must stay put, since zlib's
    // state points back to it.
    streams.emplace_back(level, std::move(stream));
    return streams.back().second.get();
}

} // namespace zippackage
} // namespace opc
