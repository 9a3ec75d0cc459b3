// How a part's data is to be compressed.
#pragma once

#include <cstdint>

namespace opc {
namespace interfaces {

enum class CompressionType : std::int32_t {
    NoCompression = 0,      // deflate at level 0
    DefaultCompression = 1, // deflate at zlib's default level
};

} // namespace interfaces
} // namespace opc
