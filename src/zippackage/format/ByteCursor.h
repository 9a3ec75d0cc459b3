// Bounded little-endian cursors over raw bytes: the only place where the
// archive's numbers are turned into bytes and back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace opc {
namespace zippackage {
namespace detail {

// The size-byte little-endian number at bytes. The caller has checked that
// size bytes are there; ByteReader is the checked way in.
inline std::uint64_t readLittle(const void* bytes, int size) {
    const auto* from = static_cast<const unsigned char*>(bytes);
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = (value << 8) | from[i];
    }
    return value;
}

// value as size little-endian bytes after the end of out.
// One growth of out for the whole number (a directory of many items is
// written a field at a time), then the bytes one at a time: a ranged insert
// is a call of its own for each field, which the headers of many small items
// pay for a few dozen times each.
template <typename Byte> void appendLittle(std::vector<Byte>& out, std::uint64_t value, int size) {
    const std::size_t count = static_cast<std::size_t>(size);
    if (out.capacity() - out.size() < count) {
        out.reserve(std::max(out.size() + count, 2 * out.capacity()));
    }
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(static_cast<Byte>((value >> (8 * i)) & 0xFF));
    }
}

namespace format {

// Reads numbers and byte runs from a fixed window. A read that would pass
// the end of the window yields zero (or an empty run), consumes nothing and
// marks the cursor failed for good, so a parser can read a whole record and
// check ok() once at the end without ever touching a byte outside the window.
class ByteReader {
public:
    ByteReader(const unsigned char* data, std::size_t size) : data(data), size(size) {}
    explicit ByteReader(std::string_view bytes)
        : data(reinterpret_cast<const unsigned char*>(bytes.data())), size(bytes.size()) {}

    std::uint16_t u16() { return static_cast<std::uint16_t>(number(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
    std::uint64_t u64() { return number(8); }

    // The next count bytes, viewed in place (valid while the window is).
    std::string_view bytes(std::size_t count) {
        if (!take(count)) {
            return {};
        }
        return {reinterpret_cast<const char*>(data + position - count), count};
    }
    void skip(std::size_t count) { take(count); }

    bool ok() const { return !failed; }
    std::size_t offset() const { return position; }
    std::size_t remaining() const { return size - position; }
    const unsigned char* here() const { return data + position; }

private:
    bool take(std::size_t count) {
        if (failed || count > size - position) {
            failed = true;
            return false;
        }
        position += count;
        return true;
    }
    std::uint64_t number(int width) {
        if (!take(static_cast<std::size_t>(width))) {
            return 0;
        }
        return readLittle(data + position - width, width);
    }

    const unsigned char* data;
    std::size_t size;
    std::size_t position = 0;
    bool failed = false;
};

// Appends little-endian numbers and byte runs to a growing buffer.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<unsigned char>& out) : out(out) {}

    void u16(std::uint64_t value) { appendLittle(out, value, 2); }
    void u32(std::uint64_t value) { appendLittle(out, value, 4); }
    void u64(std::uint64_t value) { appendLittle(out, value, 8); }
    void bytes(std::string_view run) { out.insert(out.end(), run.begin(), run.end()); }

    std::size_t size() const { return out.size(); }

private:
    std::vector<unsigned char>& out;
};

} // namespace format
} // namespace detail
} // namespace zippackage
} // namespace opc
