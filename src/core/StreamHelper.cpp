/*
 * Copies a whole stream into another through a fixed-size buffer, from the library's own input
 * type to a standard stream or the other way round. Standard streams can signal failure by flags
 * or, under their exception mask, by throwing; both ways end in the same kind of exception.
 * Copying starts at the current position and leaves both streams open.
 */
#include <opc/core/Exception.h>
#include <opc/core/StreamHelper.h>
#include <opc/core/Streams.h>

#include <exception>
#include <ios>
#include <istream>
#include <ostream>
#include <vector>

namespace opc {

namespace {
constexpr std::size_t bufferSize = 1 << 18;

Exception copyError(const char* message) {
    return Exception(message, boost::system::error_code(EIO, boost::system::generic_category()));
}
} // namespace

void StreamHelper::copyStreamToStream(InputStream& in, std::ostream& out) {
    std::vector<char> buffer(bufferSize);
    try {
        for (;;) {
            const std::size_t count = in.read(buffer.data(), buffer.size());
            if (count == 0) {
                break;
            }
            out.write(buffer.data(), static_cast<std::streamsize>(count));
            if (!out) {
                throw copyError("Could not write the copy of the input stream");
            }
        }
        // Bytes still held in the stream's buffer may fail only now, which is why the state is
        // tested once more after the loop.
        out.flush();
    } catch (const std::ios_base::failure&) {
        // Thrown by out under its exception mask: reported as our failure.
        throw copyError("Could not write the copy of the input stream");
    }
    if (!out) {
        throw copyError("Could not write the copy of the input stream");
    }
}

void StreamHelper::copyStreamToStream(std::istream& in, OutputStream& out) {
    std::vector<char> buffer(bufferSize);
    while (in) {
        try {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        } catch (const std::exception&) {
            // Under the caller's exception mask even the normal end throws;
            // only a stream gone bad has failed.
            if (in.bad()) {
                throw copyError("Could not read the stream to copy");
            }
        }
        if (in.bad()) {
            throw copyError("Could not read the stream to copy");
        }
        // The last read is usually short and sets the end and fail flags, yet its bytes count:
        // 300000 bytes arrive as 262144 and then 37856.
        const auto count = static_cast<std::size_t>(in.gcount());
        if (count > 0) {
            out.write(buffer.data(), count);
        }
    }
    // The loop also stops, or never starts, on a stream that failed without reaching its end, such
    // as a file that did not open. That must not pass for an empty input.
    if (!in.eof()) {
        throw copyError("Could not read the stream to copy");
    }
}

} // namespace opc
