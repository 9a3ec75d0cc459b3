/*
 * Adapts a caller's stream to the positioned reads and writes File makes, each class answering
 * EBADF for the direction it lacks. Reads are bounded by the length given at construction, while
 * writes keep a high-water mark that serves as the size and shows where a gap begins.
 */
#include "io/StreamBytes.h"

#include <opc/core/Exception.h>
#include <opc/core/Streams.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>

namespace opc {
namespace zippackage {
namespace detail {

ssize_t InputStreamBytes::readAt(char* data, std::size_t size, std::uint64_t offset) {
    if (offset >= length) {
        return 0;
    }
    // With length 100, a read of 64 at offset 90 asks for 10.
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, length - offset));
    std::size_t done = 0;
    try {
        while (done < size) {
            const std::size_t n = stream.readAt(offset + done, data + done, size - done);
            if (n == 0) {
                break;
            }
            done += n;
        }
    } catch (const std::exception&) {
        // Bytes already read by earlier rounds are not reported.
        errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(done);
}

int InputStreamBytes::writeAt(const char*, std::size_t, std::uint64_t) {
    return EBADF;
}

ssize_t OutputStreamBytes::readAt(char*, std::size_t, std::uint64_t) {
    errno = EBADF;
    return -1;
}

int OutputStreamBytes::writeAt(const char* data, std::size_t size, std::uint64_t offset) {
    if (refused) {
        return EIO;
    }
    try {
        if (offset > written) {
            const std::vector<char> zeros(static_cast<std::size_t>(std::min<std::uint64_t>(offset - written, 1 << 16)));
            while (written < offset) {
                const std::size_t piece =
                    static_cast<std::size_t>(std::min<std::uint64_t>(offset - written, zeros.size()));
                stream.writeAt(written, zeros.data(), piece);
                // Advances per piece, so after a throw a later write resumes the fill here; a gap
                // of 150000 takes 65536, 65536 and 18928.
                written += piece;
            }
        }
        stream.writeAt(offset, data, size);
    } catch (const std::exception&) {
        return EIO;
    }
    // A patch of earlier bytes, such as a header, must not shrink the size.
    written = std::max(written, offset + size);
    return 0;
}

} // namespace detail
} // namespace zippackage
} // namespace opc
