#include "Support.h"

#include <opc/core/Exception.h>

#include <opc/core/StringConversion.h>
#include <opc/package/PartName.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <cstdio>
#include <unistd.h>
#include <utility>

namespace opcpkg {

std::u16string partNameOf(const std::string& argument) {
    std::u16string name = opc::toString(argument, true);
    // The empty test must come first, since front() may not be called on an empty string; an empty
    // name ends as "/".
    if (name.empty() || name.front() != u'/') {
        name.insert(name.begin(), u'/');
    }
    return name;
}

namespace {

// The contents of a JSON string: '"' and '\\' escaped, C0, DEL and C1 as
// \u00nn, a byte that is not part of valid UTF-8 as U+FFFD.
std::string jsonEscaped(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t at = 0; at < text.size();) {
        const opc::detail::ShownCharacter character = opc::detail::shownCharacterAt(text, at);
        if (character.length == 0) {
            // Not UTF-8: U+FFFD in its place, as JSON must be Unicode.
            out += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        const char c = text[at];
        if (character.control >= 0) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(character.control));
            out += escape;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out.append(text, at, character.length);
        }
        at += character.length;
    }
    return out;
}

} // namespace

std::string escaped(const std::string& text, Escape style) {
    // The terminal's form is the package layer's, which its own messages use.
    return style == Escape::Terminal ? opc::package::printableName(text) : jsonEscaped(text);
}

std::string printable(const std::string& text) {
    return escaped(text, Escape::Terminal);
}

std::string printable(std::string&& text) {
    return opc::package::printableName(std::move(text));
}

std::string printable(const std::u16string& name) {
    return opc::package::printableName(opc::toASCIIString(name));
}

std::string packageLabel(const std::string& argument) {
    return argument == "-" ? "standard input" : argument;
}

const std::u16string& contentTypesPartName() {
    static const std::u16string name =
        u"/" + opc::toString(opc::zippackage::ZipPhysicalPackage::CONTENT_TYPE_FILE_NAME, true);
    return name;
}

bool isValidUtf8(const std::string& bytes) {
    return opc::detail::isValidUtf8(bytes);
}

std::string jsonString(const std::string& bytes) {
    return "\"" + escaped(bytes, Escape::Json) + "\"";
}

std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : bytes) {
        // The high half comes first, so 0xAF gives "af"; an unsigned c keeps both indexes within 0
        // to 15.
        hex += digits[c >> 4];
        hex += digits[c & 0xF];
    }
    return hex;
}

// ---------------------------------------------------------------------------
// Progress

namespace {

// Below this much work a progress line would only flicker.
constexpr std::uint64_t progressThreshold = 4u * 1024u * 1024u;
constexpr auto redrawInterval = std::chrono::milliseconds(100);

std::string megabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

} // namespace

volatile std::sig_atomic_t progressLineOnScreen = 0;

Progress::Progress(std::string label)
    : label(std::move(label)), terminal(::isatty(STDERR_FILENO) == 1), start(std::chrono::steady_clock::now()) {}

Progress::~Progress() {
    finish();
}

void Progress::update(std::uint64_t done, std::uint64_t total) {
    if (!terminal || total < progressThreshold) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // The last update, with done equal to total, passes even inside the interval, so the line can
    // reach its full figure.
    if (shown && now - lastDrawn < redrawInterval && done < total) {
        return;
    }
    lastDrawn = now;
    const double seconds = std::chrono::duration<double>(now - start).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    // Noted before the line is drawn: a signal that comes while it is being
    // drawn, or just after, must find it noted to erase it.
    progressLineOnScreen = 1;
    std::fprintf(stderr, "\r\033[K%s %s / %s  %s/s", label.c_str(), megabytes(static_cast<double>(done)).c_str(),
                 megabytes(static_cast<double>(total)).c_str(), megabytes(rate).c_str());
    std::fflush(stderr);
    shown = true;
}

void Progress::finish() {
    if (shown) {
        // The flag is cleared only after the erasing text is flushed; a signal in between finds it
        // set and merely erases once more.
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown = false;
        progressLineOnScreen = 0;
    }
}

std::string describeFailure(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const opc::Exception*>(&error)) {
        return failure->describe();
    }
    return error.what();
}

} // namespace opcpkg
