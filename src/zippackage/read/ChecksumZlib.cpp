#include "read/Checksum.h"

#include <zlib.h>

namespace opc {
namespace zippackage {
namespace detail {

std::uint32_t updateCrc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    return static_cast<std::uint32_t>(crc32_z(crc, data, size));
}

} // namespace detail
} // namespace zippackage
} // namespace opc
