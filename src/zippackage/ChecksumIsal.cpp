#include "Checksum.h"

#include <isa-l/crc.h>

namespace opc {
namespace zippackage {
namespace detail {

std::uint32_t updateCrc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    // The reflected CRC-32 of gzip, which is ZIP's, chained as zlib's.
    return crc32_gzip_refl(crc, data, size);
}

} // namespace detail
} // namespace zippackage
} // namespace opc
