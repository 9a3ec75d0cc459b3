// Item names: what the reader takes for a name, what it refuses, and what
// the writer will write (opc/zippackage/ItemNames.h), in one place, so that
// nothing is written that the reader would refuse.
#pragma once

#include <opc/zippackage/ItemNames.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace opc {
namespace zippackage {
namespace detail {
namespace format {

// The longest item name: the headers give its length in 16 bits.
constexpr std::size_t longestItemName = 0xFFFF;

// An item name as every reader takes it: the stored bytes up to their first
// NUL. The same for a name's UTF-16 units.
template <typename Unit> constexpr std::basic_string_view<Unit> itemNameOf(std::basic_string_view<Unit> stored) {
    return stored.substr(0, std::min(stored.find(Unit(0)), stored.size()));
}
inline std::string_view itemNameOf(const std::string& stored) {
    return itemNameOf(std::string_view(stored));
}

// Whether the reader refuses an item of this name (cut at its NUL): one that
// begins with "/" ("Zip entry names should not begin with a forward slash").
// itemNameProblem refuses every such name.
constexpr bool refusedOnReading(std::string_view name) {
    return !name.empty() && name.front() == '/';
}

// Why the writer will not write an item of this stored name; null when it
// will. The name is taken up to its NUL, and a folder item's name (ending
// in "/", as items carried over raw may be) is checked without that "/";
// otherwise it is itemNameProblem's rule.
const char* writtenItemNameProblem(std::string_view stored);

} // namespace format
} // namespace detail
} // namespace zippackage
} // namespace opc
