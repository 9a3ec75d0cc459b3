// Deflates the items that the package writes itself.
#pragma once

#include <zlib.h>

#include <memory>
#include <utility>
#include <vector>

namespace opc {
namespace zippackage {

// The deflate streams of one package, one for each level in use, reset for
// every item: setting up deflate's state (about 260 KiB, zeroed) for each
// item would cost more than compressing a part of a few kilobytes. Raw
// deflate with zlib's default window and memory level, so that the bytes
// are those every earlier version of the package wrote.
class ItemCompressor {
public:
    ItemCompressor() = default;
    ~ItemCompressor();
    ItemCompressor(const ItemCompressor&) = delete;
    ItemCompressor& operator=(const ItemCompressor&) = delete;

    // A stream ready for a new item at level; null when zlib cannot make one.
    z_stream* start(int level);

    // The item's compressed bytes not yet handed to the archive.
    std::vector<unsigned char> output;

    // The piece of compressed output handed over at a time.
    static constexpr std::size_t outputSize = 64 * 1024;

private:
    std::vector<std::pair<int, std::unique_ptr<z_stream>>> streams;
};

} // namespace zippackage
} // namespace opc
