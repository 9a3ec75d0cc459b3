/// @file
/// How a part's data is to be compressed.
#pragma once

#include <cstdint>

namespace opc {
/// The physical-package interfaces: what an OPC package's physical layer
/// offers, whatever container it lives in. opc::zippackage implements them on
/// a ZIP archive.
namespace interfaces {

/// How a new part's data is compressed, carried by IPhysicalPartInfo.
///
/// Both kinds write a deflated ZIP item (method 8); they differ in the level.
enum class CompressionType : std::int32_t {
    NoCompression = 0,      ///< deflate at level 0: the data is stored in deflate's stored blocks
    DefaultCompression = 1, ///< deflate at zlib's default level (6)
};

} // namespace interfaces
} // namespace opc
