#include <opc/package/PartName.h>
#include <opc/zippackage/ItemNames.h>

#include <opc/core/StringConversion.h>

#include <algorithm>
#include <cstdio>
#include <fnmatch.h>
#include <string_view>
#include <vector>

namespace opc {
namespace package {

namespace {

std::string withLeadingSlash(const std::string& name) {
    return !name.empty() && name.front() == '/' ? name : "/" + name;
}

// Gives 0 to 15, or -1 for anything but a hex digit. Setting bit 0x20 folds 'A' to 'F' onto 'a' to
// 'f', so one range check serves both cases.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The folder part of a part name, with its trailing '/'.
std::string folderOf(const std::string& name) {
    return name.substr(0, name.rfind('/') + 1);
}

// Drops one leading slash and splits at the others. A trailing slash leaves an empty last segment,
// which callers count on: "/a/b/" gives "a", "b" and "", and "/" gives one empty segment.
std::vector<std::string> segmentsOf(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t start = path.empty() || path.front() != '/' ? 0 : 1;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return segments;
}

// "/a/b/../c/./d" gives "/a/c/d"; nothing when ".." climbs above the root.
std::optional<std::string> withoutDotSegments(const std::string& path) {
    std::vector<std::string> kept;
    const std::vector<std::string> segments = segmentsOf(path);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string& segment = segments[i];
        const bool last = i + 1 == segments.size();
        if (segment == ".") {
            // A final "." or ".." names a folder, so an empty segment is kept to end the result in
            // '/': "/a/b/.." gives "/a/".
            if (last) {
                kept.emplace_back();
            }
        } else if (segment == "..") {
            if (kept.empty()) {
                return std::nullopt;
            }
            kept.pop_back();
            if (last) {
                kept.emplace_back();
            }
        } else {
            kept.push_back(segment);
        }
    }
    std::string result;
    for (const std::string& segment : kept) {
        result += "/" + segment;
    }
    return result.empty() ? std::string("/") : result;
}

// RFC 3986: a scheme is a letter, then letters, digits, '+', '-' or '.',
// then ':', all before any '/', '?' or '#'.
bool hasScheme(const std::string& reference) {
    const std::size_t colon = reference.find(':');
    // A colon after a '/' is part of a path: "media/a:b.png" has no scheme. Where none of the
    // three characters occurs, find_first_of gives npos, which is not less than colon.
    if (colon == std::string::npos || colon == 0 || reference.find_first_of("/?#") < colon) {
        return false;
    }
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(reference[0])) {
        return false;
    }
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = reference[i];
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// Whether c may stand as it is in a segment: an unreserved or sub-delims
// character, ':' or '@', or a byte of a character beyond ASCII.
bool isSegmentByte(unsigned char c) {
    static const std::string allowed = "-._~!$&'()*+,;=:@";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
           allowed.find(static_cast<char>(c)) != std::string::npos;
}

bool isUnreserved(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Why one segment breaks the grammar; empty when it does not.
std::string segmentProblem(const std::string& segment) {
    if (segment.empty()) {
        return "it has an empty segment";
    }
    if (segment == "." || segment == "..") {
        return "it has a segment '" + segment + "'";
    }
    if (segment.back() == '.') {
        return "its segment '" + segment + "' ends in '.'";
    }
    for (std::size_t i = 0; i < segment.size(); ++i) {
        const auto c = static_cast<unsigned char>(segment[i]);
        if (c == '%') {
            // The bound keeps both digits inside the segment, so an escape cut short at the end,
            // as in "a%4", yields -1 and is reported.
            const int high = i + 2 < segment.size() ? hexValue(segment[i + 1]) : -1;
            const int low = i + 2 < segment.size() ? hexValue(segment[i + 2]) : -1;
            if (high < 0 || low < 0) {
                return "it has a '%' that is not followed by two hex digits";
            }
            const int value = high * 16 + low;
            // An unreserved character must stand as itself, or one name would have two spellings,
            // and an encoded slash would hide a separator. "%41" is 4 * 16 + 1 = 65, 'A', and is
            // refused; "%20" is 32, a space, and passes.
            if (value == '/' || value == '\\' || isUnreserved(value)) {
                return "it percent-encodes '" + std::string(1, static_cast<char>(value)) + "'";
            }
            i += 2;
        } else if (!isSegmentByte(c)) {
            char text[8];
            std::snprintf(text, sizeof text, "\\x%02X", c);
            return std::string("it has a character that must be percent-encoded (") +
                   (c == ' '                ? std::string("space")
                    : c >= 0x21 && c < 0x7F ? "'" + std::string(1, static_cast<char>(c)) + "'"
                                            : std::string(text)) +
                   ")";
        }
    }
    return std::string();
}

// The first problem that check finds with a segment of name.
template <typename Check> std::string firstSegmentProblem(const std::string& name, Check check) {
    if (name.empty() || name.front() != '/') {
        return "it does not begin with '/'";
    }
    std::size_t start = 1;
    while (true) {
        const std::size_t slash = name.find('/', start);
        const std::string problem =
            check(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        // The last segment is checked before the loop ends, so "/" and "/word/" both reach check
        // with an empty segment.
        if (!problem.empty() || slash == std::string::npos) {
            return problem;
        }
        start = slash + 1;
    }
}

} // namespace

std::string partNameProblem(const std::string& name) {
    return firstSegmentProblem(name, segmentProblem);
}

std::string writableNameProblem(const std::string& name) {
    if (name.empty() || name.front() != '/') {
        return "it does not begin with '/'";
    }
    // The rest is the physical package's one rule of the items it writes.
    const char* problem = zippackage::itemNameProblem(std::string_view(name).substr(1));
    return problem != nullptr ? problem : std::string();
}

bool isValidPartName(const std::string& name) {
    return partNameProblem(name).empty();
}

// Decodes before folding case, so that letters out of escapes are folded too: "/%41.xml" and
// "/a.xml" are equivalent.
bool equivalentPartNames(const std::string& a, const std::string& b) {
    return equalIgnoringAsciiCase(percentDecoded(a), percentDecoded(b));
}

// "/word/document.xml" gives "/word/_rels/document.xml.rels". The package, "/", has an empty file
// name and gives "/_rels/.rels".
std::string relationshipsPartName(const std::string& source) {
    const std::string name = withLeadingSlash(source);
    const std::size_t slash = name.rfind('/');
    return name.substr(0, slash + 1) + "_rels/" + name.substr(slash + 1) + ".rels";
}

std::optional<std::string> sourceOfRelationships(const std::string& name) {
    const std::string suffix = ".rels";
    // Most names are not: tell them without building anything.
    if (name.size() < suffix.size() || (name.back() | 0x20) != 's' || name[name.size() - suffix.size()] != '.') {
        return std::nullopt;
    }
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos || !equalIgnoringAsciiCase(name.substr(name.size() - suffix.size()), suffix)) {
        return std::nullopt;
    }
    const std::string folder = name.substr(0, slash + 1); // ".../_rels/"
    const std::string marker = "_rels/";
    // The '/' before the marker is needed, or "/my_rels/a.xml.rels" would pass for a relationships
    // part.
    if (folder.size() < marker.size() + 1 ||
        !equalIgnoringAsciiCase(folder.substr(folder.size() - marker.size()), marker) ||
        folder[folder.size() - marker.size() - 1] != '/') {
        return std::nullopt;
    }
    const std::string sourceFolder = folder.substr(0, folder.size() - marker.size());
    // The suffix test above puts the last '/' before ".rels", so this length cannot wrap below
    // zero.
    const std::string sourceFile = name.substr(slash + 1, name.size() - slash - 1 - suffix.size());
    if (sourceFile.empty()) {
        // "/_rels/.rels" belongs to the package; "/word/_rels/.rels" to no part.
        return sourceFolder == "/" ? std::optional<std::string>("/") : std::nullopt;
    }
    return sourceFolder + sourceFile;
}

// Decodes in a single pass: "%2541" gives "%41", not "A". A '%' without two hex digits after it is
// copied as it is.
std::string percentDecoded(const std::string& text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// Expects a decoded path, since '%' itself is escaped: "a%20b" would become "a%2520b". '/' is kept
// so that a whole path can be passed.
std::string percentEncoded(const std::string& path) {
    static const std::string allowed = "-._~!$&'()*+,;=:@/";
    std::string encoded;
    for (const unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           allowed.find(static_cast<char>(c)) != std::string::npos;
        if (plain) {
            encoded += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            encoded += escaped;
        }
    }
    return encoded;
}

// Source "/word/document.xml" with target "../media/a%20b.png" joins to
// "/word/../media/a%20b.png", loses its dot segments to give "/media/a%20b.png" and is decoded to
// "/media/a b.png". A target with a scheme or authority, one that climbs above the root and one
// that ends at the root give nothing.
std::optional<std::string> resolveTarget(const std::string& source, const std::string& target) {
    // The fragment is cut first because it may itself contain a '?'. A target such as "#top" ends
    // up empty.
    std::string reference = target.substr(0, target.find('#'));
    reference = reference.substr(0, reference.find('?'));
    if (reference.empty() || hasScheme(reference) || reference.compare(0, 2, "//") == 0) {
        return std::nullopt;
    }
    const std::string base = folderOf(withLeadingSlash(source));
    const std::optional<std::string> path = withoutDotSegments(reference.front() == '/' ? reference : base + reference);
    if (!path || *path == "/") {
        return std::nullopt;
    }
    return percentDecoded(*path);
}

// Climbs out of the folders that are not shared, then goes down to the part: from "/word/a.xml" to
// "/docProps/core.xml" gives "../docProps/core.xml".
std::string relativeReference(const std::string& source, const std::string& part) {
    std::vector<std::string> from = segmentsOf(folderOf(withLeadingSlash(source)));
    from.pop_back(); // the empty segment after the folder's last '/'
    const std::vector<std::string> to = segmentsOf(withLeadingSlash(part));
    std::size_t common = 0;
    // The part's last segment is kept out of the comparison so that it is left to be written: from
    // "/a/b/c.xml", the part "/a/b" gives "../b".
    while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) {
        ++common;
    }
    std::string reference;
    for (std::size_t i = common; i < from.size(); ++i) {
        reference += "../";
    }
    for (std::size_t i = common; i < to.size(); ++i) {
        reference += (i == common ? "" : "/") + percentEncoded(to[i]);
    }
    // A first segment with a ':' would read as a scheme.
    if (common == from.size() && reference.find(':') < reference.find('/')) {
        // Reached for a name such as "a:b.xml", which becomes "./a:b.xml"; after a "../" the colon
        // does no harm.
        reference = "./" + reference;
    }
    return reference;
}

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool equalIgnoringAsciiCase(const std::string& a, const std::string& b) {
    // Folding keeps the length, so names of different sizes are told apart without copying either.
    return a.size() == b.size() && lowerAscii(a) == lowerAscii(b);
}

namespace {

// Where printableName() must step in: a C0 control, DEL, a byte that starts
// no valid UTF-8 sequence, or a C1 character (U+0080..U+009F, "\xC2\x80" to
// "\xC2\x9F").
bool needsEscape(const std::string& text) {
    // Nearly every text is printable ASCII throughout: one pass that the
    // compiler can run many bytes at a time tells.
    unsigned outside = 0;
    for (const char c : text) {
        outside |= static_cast<unsigned char>(static_cast<unsigned char>(c) - 0x20) >= 0x5F;
    }
    if (outside == 0) {
        return false;
    }
    for (std::size_t at = 0; at < text.size();) {
        const opc::detail::ShownCharacter character = opc::detail::shownCharacterAt(text, at);
        if (character.length == 0 || character.control >= 0) {
            return true;
        }
        at += character.length;
    }
    return false;
}

void appendEscape(std::string& out, const char* format, unsigned value) {
    char escape[8];
    std::snprintf(escape, sizeof escape, format, value);
    out += escape;
}

std::string escapedForTerminal(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t at = 0; at < text.size();) {
        const opc::detail::ShownCharacter character = opc::detail::shownCharacterAt(text, at);
        if (character.length == 0) {
            appendEscape(out, "\\x%02X", static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        if (character.control >= 0) {
            appendEscape(out, character.control < 0x80 ? "\\x%02X" : "\\u%04X",
                         static_cast<unsigned>(character.control));
        } else {
            out.append(text, at, character.length);
        }
        at += character.length;
    }
    return out;
}

} // namespace

std::string printableName(const std::string& name) {
    // Nearly every name has nothing to escape: it is its own text.
    return needsEscape(name) ? escapedForTerminal(name) : name;
}

std::string printableName(std::string&& name) {
    return needsEscape(name) ? escapedForTerminal(name) : std::move(name);
}

// "/_rels/.rels" gives "rels". A dot in a folder does not count, so "/a.b/c" has no extension.
std::string extensionOf(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return std::string();
    }
    return name.substr(dot + 1);
}

bool isPattern(const std::string& text) {
    return text.find_first_of("*?[") != std::string::npos;
}

bool matchesPattern(const std::string& pattern, const std::string& name) {
    return ::fnmatch(withLeadingSlash(pattern).c_str(), withLeadingSlash(name).c_str(), FNM_PATHNAME) == 0;
}

} // namespace package
} // namespace opc
