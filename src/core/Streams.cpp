/*
 * Adapts standard streams to the library's own input and output types, with sequential access and,
 * where the buffer can seek, access by offset. Sequential calls go through the stream and its
 * state flags, while calls by offset go straight to its buffer. A successful seekable call must
 * come before readAt or writeAt, because it records the base position to which their offsets are
 * added. Both kinds of access move the same underlying position, so mixing them changes where the
 * next sequential call continues.
 */
#include <opc/core/Exception.h>
#include <opc/core/Streams.h>

#include <exception>
#include <istream>
#include <ostream>
#include <streambuf>

namespace opc {

namespace {
Exception streamError(const char* message) {
    return Exception(message, boost::system::error_code(EIO, boost::system::generic_category()));
}
} // namespace

InputStream::~InputStream() = default;
OutputStream::~OutputStream() = default;

// The defaults describe a stream with sequential access only: a subclass that answers true here
// must also override readAt, which otherwise throws.
bool InputStream::seekable(std::uint64_t&) {
    return false;
}

std::size_t InputStream::readAt(std::uint64_t, char*, std::size_t) {
    throw streamError("Could not read from input stream");
}

bool OutputStream::seekable() {
    return false;
}

void OutputStream::writeAt(std::uint64_t, const char*, std::size_t) {
    throw streamError("Could not write to output stream");
}

namespace {
// The buffer's position: -1 where it cannot seek (a pipe, a terminal).
std::int64_t bufferPosition(std::streambuf* buffer, std::ios::openmode which) {
    if (buffer == nullptr) {
        return -1;
    }
    try {
        // Moving by 0 from the current place changes nothing and returns the position, or -1 if
        // the buffer cannot tell.
        return static_cast<std::int64_t>(buffer->pubseekoff(0, std::ios::cur, which));
    } catch (const std::exception&) {
        return -1;
    }
}
} // namespace

StdInputStream::StdInputStream(std::istream& stream) : stream(stream) {}

std::size_t StdInputStream::read(char* buffer, std::size_t count) {
    // Tested before the general state, because a short read sets the fail flag along with the end
    // flag. In the other order, the call after the last bytes would throw instead of returning 0.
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
    // May be less than count when the end is reached; the next call then returns 0.
    return static_cast<std::size_t>(stream.gcount());
}

bool StdInputStream::seekable(std::uint64_t& size) {
    // The buffer, not the stream: its state flags and exception mask stay
    // the caller's, and a seek costs no sentry.
    std::streambuf* buffer = stream.rdbuf();
    const std::int64_t start = stream ? bufferPosition(buffer, std::ios::in) : -1;
    if (start < 0) {
        return false;
    }
    try {
        const std::int64_t end = static_cast<std::int64_t>(buffer->pubseekoff(0, std::ios::end, std::ios::in));
        // Finding the size moved the position to the end, so it is put back; if that fails, the
        // stream is not offered as seekable.
        if (end < start || buffer->pubseekpos(start, std::ios::in) != start) {
            return false;
        }
        // Offsets count from where the stream stood at this call, not from the start of the file:
        // with start 100 and end 250 the size is 150, and offset 10 reads at 110.
        base = start;
        size = static_cast<std::uint64_t>(end - start);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::size_t StdInputStream::readAt(std::uint64_t offset, char* buffer, std::size_t count) {
    std::streambuf* bytes = stream.rdbuf();
    try {
        const std::streampos at(static_cast<std::streamoff>(base + static_cast<std::int64_t>(offset)));
        if (bytes->pubseekpos(at, std::ios::in) != at) {
            throw streamError("Could not read from input stream");
        }
        // Returns fewer bytes than asked for at the end of the data, without an error. The
        // position stays behind the bytes read.
        return static_cast<std::size_t>(bytes->sgetn(buffer, static_cast<std::streamsize>(count)));
    } catch (const opc::Exception&) {
        // Our own exception is also a std::exception, so it has to be let through ahead of the
        // general handler.
        throw;
    } catch (const std::exception&) {
        throw streamError("Could not read from input stream");
    }
}

StdOutputStream::StdOutputStream(std::ostream& stream) : stream(stream) {}

void StdOutputStream::write(const char* buffer, std::size_t count) {
    try {
        stream.write(buffer, static_cast<std::streamsize>(count));
    } catch (const std::exception&) {
        // Thrown under the caller's exception mask: reported as our failure.
        throw streamError("Could not write to output stream");
    }
    // Without an exception mask a failed write only sets flags, so the state is tested as well.
    if (!stream) {
        throw streamError("Could not write to output stream");
    }
}

} // namespace opc

namespace opc {

bool StdOutputStream::seekable() {
    // Records the current position as offset 0 for writeAt, so output already in the stream ahead
    // of it is kept. A failed stream gives -1 and counts as not seekable.
    base = stream ? bufferPosition(stream.rdbuf(), std::ios::out) : -1;
    return base >= 0;
}

void StdOutputStream::writeAt(std::uint64_t offset, const char* buffer, std::size_t count) {
    std::streambuf* bytes = stream.rdbuf();
    try {
        const std::streampos at(static_cast<std::streamoff>(base + static_cast<std::int64_t>(offset)));
        // Unlike readAt, a short transfer is a failure here, since the caller gets no count back.
        if (bytes->pubseekpos(at, std::ios::out) != at ||
            bytes->sputn(buffer, static_cast<std::streamsize>(count)) != static_cast<std::streamsize>(count)) {
            throw streamError("Could not write to output stream");
        }
    } catch (const opc::Exception&) {
        throw;
    } catch (const std::exception&) {
        throw streamError("Could not write to output stream");
    }
}

} // namespace opc
