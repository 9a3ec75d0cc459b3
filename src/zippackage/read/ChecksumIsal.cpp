#include "read/Checksum.h"

#include <isa-l/crc.h>

namespace opc {
namespace zippackage {
namespace detail {

namespace {

// ISA-L's CRC code leaves the upper halves of the vector registers in use.
// zlib's deflate, which on a write runs next on the same bytes, then runs
// about a tenth slower (measured on the write benchmark, with the same
// archive as a result) until they are cleared.
void clearUpperVectorHalves() {
#if defined(__x86_64__)
    static const bool hasAvx = __builtin_cpu_supports("avx");
    if (hasAvx) {
        __asm__ volatile("vzeroupper");
    }
#endif
}

} // namespace

std::uint32_t updateCrc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    // The reflected CRC-32 of gzip, which is ZIP's, chained as zlib's.
    const std::uint32_t updated = crc32_gzip_refl(crc, data, size);
    clearUpperVectorHalves();
    return updated;
}

} // namespace detail
} // namespace zippackage
} // namespace opc
