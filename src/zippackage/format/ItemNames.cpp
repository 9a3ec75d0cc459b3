#include "format/ItemNames.h"

namespace opc {
namespace zippackage {

const char* itemNameProblem(std::string_view itemName) {
    if (itemName.size() > detail::format::longestItemName) {
        return "its item name is longer than 65535 bytes";
    }
    // Segment by segment, the first problem found: "//x" has an empty first
    // segment (the "/" the reader refuses), "a/" an empty last one.
    for (std::size_t start = 0;;) {
        const std::size_t slash = std::min(itemName.find('/', start), itemName.size());
        const std::string_view segment = itemName.substr(start, slash - start);
        if (segment.empty()) {
            return "it has an empty segment";
        }
        if (segment == ".") {
            return "it has a segment '.'";
        }
        if (segment == "..") {
            return "it has a segment '..'";
        }
        if (segment.find('\0') != std::string_view::npos) {
            return "it has a NUL character";
        }
        if (slash == itemName.size()) {
            return nullptr;
        }
        start = slash + 1;
    }
}

namespace detail {
namespace format {

const char* writtenItemNameProblem(std::string_view stored) {
    std::string_view name = itemNameOf(stored);
    if (name.size() > 1 && name.back() == '/') {
        name.remove_suffix(1);
    }
    return itemNameProblem(name);
}

} // namespace format
} // namespace detail
} // namespace zippackage
} // namespace opc
