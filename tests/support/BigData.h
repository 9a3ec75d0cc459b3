// Deterministic, compressible data of any length for the big-part tests and
// the memory measurement: blocks of 4096 bytes of text, each starting with its
// own block number, so that a shifted or dropped block never compares equal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace opc {
namespace test {

class BigData {
public:
    static constexpr std::size_t blockSize = 4096;

    BigData() {
        static const char text[] = "<w:p><w:r><w:t>The quick brown fox jumps over the lazy dog.</w:t></w:r></w:p>\n";
        for (std::size_t i = 0; i < blockSize; ++i) {
            block[i] = text[i % (sizeof text - 1)];
        }
    }

    // The bytes from offset on, count of them.
    void fill(std::uint64_t offset, char* out, std::size_t count) const {
        while (count > 0) {
            const std::uint64_t number = offset / blockSize;
            const std::size_t within = static_cast<std::size_t>(offset % blockSize);
            char head[17];
            std::snprintf(head, sizeof head, "%016llx", static_cast<unsigned long long>(number));
            const std::size_t n = count < blockSize - within ? count : blockSize - within;
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t at = within + i;
                out[i] = at < 16 ? head[at] : block[at];
            }
            out += n;
            offset += n;
            count -= n;
        }
    }

    // True when data holds the bytes from offset on.
    bool matches(std::uint64_t offset, const char* data, std::size_t count) const {
        std::string expected(count, '\0');
        fill(offset, &expected[0], count);
        return std::memcmp(expected.data(), data, count) == 0;
    }

private:
    char block[blockSize];
};

} // namespace test
} // namespace opc
