#include <opc/core/Exception.h>
#include <opc/core/Streams.h>

#include <exception>
#include <istream>
#include <ostream>

namespace opc {

namespace {
Exception streamError(const char* message) {
    return Exception(message, boost::system::error_code(EIO, boost::system::generic_category()));
}
} // namespace

InputStream::~InputStream() = default;
OutputStream::~OutputStream() = default;

StdInputStream::StdInputStream(std::istream& stream) : stream(stream) {}

std::size_t StdInputStream::read(char* buffer, std::size_t count) {
    if (count == 0 || stream.eof()) {
        return 0;
    }
    if (!stream) {
        // A stream that never opened or already failed is not an empty one.
        throw streamError("Could not read from input stream");
    }
    try {
        stream.read(buffer, static_cast<std::streamsize>(count));
    } catch (const std::exception&) {
        // The caller's exception mask makes the stream throw even at its
        // normal end; only a stream gone bad has failed.
        if (stream.bad()) {
            throw streamError("Could not read from input stream");
        }
    }
    if (stream.bad()) {
        throw streamError("Could not read from input stream");
    }
    return static_cast<std::size_t>(stream.gcount());
}

StdOutputStream::StdOutputStream(std::ostream& stream) : stream(stream) {}

void StdOutputStream::write(const char* buffer, std::size_t count) {
    try {
        stream.write(buffer, static_cast<std::streamsize>(count));
    } catch (const std::exception&) {
        // Thrown under the caller's exception mask: reported as our failure.
        throw streamError("Could not write to output stream");
    }
    if (!stream) {
        throw streamError("Could not write to output stream");
    }
}

} // namespace opc
