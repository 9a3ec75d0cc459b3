#include "format/ItemNames.h"

#include <algorithm>
#include <cstring>

namespace opc {
namespace zippackage {

namespace {

// Segment by segment, the first problem found: "//x" has an empty first
// segment (the "/" the reader refuses), "a/" an empty last one.
const char* segmentProblem(std::string_view itemName) {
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

// The rule for a name known to hold no NUL (mayHoldNul false) or not.
const char* problemOf(std::string_view itemName, bool mayHoldNul) {
    if (itemName.size() > detail::format::longestItemName) {
        return "its item name is longer than 65535 bytes";
    }
    // A commit asks this of every item it writes, so the common name is
    // cleared by looking only at the bytes around its slashes: an empty,
    // "." or ".." segment needs a "/" or a "." at an end of the name or next
    // to a slash. Anything else, and a name with a NUL, goes segment by
    // segment for the first problem.
    const char* const bytes = itemName.data();
    const std::size_t size = itemName.size();
    if (size == 0 || (mayHoldNul && std::memchr(bytes, '\0', size) != nullptr)) {
        return segmentProblem(itemName);
    }
    bool suspicious = bytes[0] == '/' || bytes[0] == '.' || bytes[size - 1] == '/' || bytes[size - 1] == '.';
    const char* const end = bytes + size;
    for (auto slash = static_cast<const char*>(std::memchr(bytes, '/', size)); !suspicious && slash != nullptr;
         slash = static_cast<const char*>(std::memchr(slash + 1, '/', static_cast<std::size_t>(end - slash - 1)))) {
        // Neither the first byte nor the last: both neighbours are there.
        suspicious = slash[-1] == '.' || slash[1] == '/' || slash[1] == '.';
    }
    return suspicious ? segmentProblem(itemName) : nullptr;
}

} // namespace

const char* itemNameProblem(std::string_view itemName) {
    return problemOf(itemName, true);
}

namespace detail {
namespace format {

const char* writtenItemNameProblem(std::string_view stored) {
    // Cut at its first NUL: the rest holds none.
    std::string_view name = itemNameOf(stored);
    if (name.size() > 1 && name.back() == '/') {
        name.remove_suffix(1);
    }
    return problemOf(name, false);
}

} // namespace format
} // namespace detail
} // namespace zippackage
} // namespace opc
