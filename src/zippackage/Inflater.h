// Decompression of one raw deflate stream, with zlib or ISA-L behind it
// (the build option OPC_INFLATER picks which).
#pragma once

#include <cstddef>
#include <memory>

namespace opc {
namespace zippackage {
namespace detail {

// Decompresses one raw deflate stream (no zlib or gzip wrapper), piece by
// piece. The CRC-32 of the output is the caller's to check. Not for use from
// two threads at once.
class Inflater {
public:
    // Throws std::bad_alloc when the decompressor's state cannot be made.
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Ready for a new stream.
    void reset();

    struct Step {
        std::size_t consumed = 0; // input bytes used
        std::size_t produced = 0; // output bytes written
        bool finished = false;    // the stream's final block has ended
        bool damaged = false;     // the data is not valid deflate
    };

    // Decompresses from in into out as far as both allow. A step that
    // neither consumes nor produces and is neither finished nor damaged
    // needs more input (or more room). After finished or damaged, further
    // calls produce nothing until reset.
    Step inflate(const unsigned char* in, std::size_t inSize, unsigned char* out, std::size_t outSize);

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace detail
} // namespace zippackage
} // namespace opc
