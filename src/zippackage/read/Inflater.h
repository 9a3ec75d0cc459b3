// Decompression of one item's raw deflate data, independent of any archive
// library, so that the item stream can read stored bytes itself and hand
// them here.
#pragma once

#include <cstddef>
#include <memory>

namespace opc {
namespace zippackage {
namespace detail {

// Decompresses one raw deflate stream (no zlib or gzip wrapper), piece by
// piece. The caller checks the CRC-32 of what comes out.
class Inflater {
public:
    // Throws opc::Exception "Could not get open zip entry for read" (cause
    // OutOfMemory or CompressionError) when the decompressor cannot be set
    // up; inflate throws "Could not read zip entry" when it runs out of
    // memory. Damaged data is no exception: the step says so.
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

    // Decompresses from in into out as far as both allow. Once a step reports
    // finished or damaged, further steps consume and produce nothing until
    // reset.
    Step inflate(const unsigned char* in, std::size_t inSize, unsigned char* out, std::size_t outSize);

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace detail
} // namespace zippackage
} // namespace opc
