// The caller's seekable stream as the bytes of a File (File::overStream):
// the source archive read where it is, or the new archive written straight
// into the output stream, with no temporary copy.
//
// The calls answer as the system calls they stand in for do (a count, or -1
// and errno; a write gives 0 or the errno), so that File treats both kinds
// alike: a stream's failure (its opc::Exception) becomes EIO.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace opc {
class InputStream;
class OutputStream;

namespace zippackage {
namespace detail {

class StreamBytes {
public:
    virtual ~StreamBytes() = default;
    virtual std::uint64_t size() const = 0;
    // Up to size bytes at offset, fewer only at the end; -1 with errno.
    virtual ssize_t readAt(char* data, std::size_t size, std::uint64_t offset) = 0;
    // 0, or the errno of the failed write.
    virtual int writeAt(const char* data, std::size_t size, std::uint64_t offset) = 0;
};

// A seekable input stream (InputStream::seekable() said so): read only.
class InputStreamBytes : public StreamBytes {
public:
    InputStreamBytes(opc::InputStream& stream, std::uint64_t size) : stream(stream), length(size) {}
    std::uint64_t size() const override { return length; }
    ssize_t readAt(char* data, std::size_t size, std::uint64_t offset) override;
    int writeAt(const char* data, std::size_t size, std::uint64_t offset) override;

private:
    opc::InputStream& stream;
    std::uint64_t length;
};

// A seekable output stream (OutputStream::seekable() said so). A write past
// the bytes written so far (the writer leaves room for a header or a raw
// copy it places later) first fills the gap with zeros, since a stream seeks
// only within what it holds.
class OutputStreamBytes : public StreamBytes {
public:
    explicit OutputStreamBytes(opc::OutputStream& stream) : stream(stream) {}
    std::uint64_t size() const override { return written; }
    ssize_t readAt(char* data, std::size_t size, std::uint64_t offset) override;
    int writeAt(const char* data, std::size_t size, std::uint64_t offset) override;
    // While refused, every write fails (EIO) and the stream is left alone:
    // a failed commit must not finish the archive it broke off, which would
    // then look whole without the items it lost.
    void refuseWrites(bool refuse) { refused = refuse; }

private:
    opc::OutputStream& stream;
    std::uint64_t written = 0;
    bool refused = false;
};

} // namespace detail
} // namespace zippackage
} // namespace opc
