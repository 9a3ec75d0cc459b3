// The CRC-32 of ZIP items (zlib's crc32), computed by ISA-L where the build
// has it (several times as fast) and by zlib otherwise; the build option
// OPC_INFLATER picks which, with the inflater.
#pragma once

#include <cstddef>
#include <cstdint>

namespace opc {
namespace zippackage {
namespace detail {

// The CRC-32 of the bytes that came before (crc) followed by data, as
// zlib's crc32(crc, data, size) gives it; crc 0 starts.
std::uint32_t updateCrc32(std::uint32_t crc, const unsigned char* data, std::size_t size);

} // namespace detail
} // namespace zippackage
} // namespace opc
