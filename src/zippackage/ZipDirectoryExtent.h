// Where an archive's central directory lies, read from its end records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace opc {
namespace zippackage {
namespace detail {

// The directory's start and end, in the offsets that the end record uses
// (minizip's directory positions are in the same terms).
struct DirectoryExtent {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// Finds the end record as minizip does (the last one within the final 64 KiB)
// and, when a ZIP64 locator stands before it, the ZIP64 end record. Empty
// when the file holds no end record that can be read.
std::optional<DirectoryExtent> readDirectoryExtent(const std::string& nativePath);

} // namespace detail
} // namespace zippackage
} // namespace opc
