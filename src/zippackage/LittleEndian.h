// ZIP records store their numbers little-endian: these read and write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace opc {
namespace zippackage {
namespace detail {

// The size-byte number at bytes.
inline std::uint64_t readLittle(const void* bytes, int size) {
    const auto* from = static_cast<const unsigned char*>(bytes);
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = (value << 8) | from[i];
    }
    return value;
}

// value as size bytes at out.
inline void writeLittle(void* out, std::uint64_t value, int size) {
    auto* to = static_cast<unsigned char*>(out);
    for (int i = 0; i < size; ++i) {
        to[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// value as size bytes after the end of out.
template <typename Byte> void appendLittle(std::vector<Byte>& out, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
        out.push_back(static_cast<Byte>((value >> (8 * i)) & 0xFF));
    }
}

} // namespace detail
} // namespace zippackage
} // namespace opc
