#include "Support.h"

#include <opc/core/Exception.h>

#include <opc/core/StringConversion.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <cstdio>
#include <unistd.h>

namespace opcpkg {

std::u16string partNameOf(const std::string& argument) {
    std::u16string name = opc::toString(argument, true);
    if (name.empty() || name.front() != u'/') {
        name.insert(name.begin(), u'/');
    }
    return name;
}

namespace {

// Where escaped() must step in: a C0 control, DEL, a byte that starts no
// valid UTF-8 sequence, or a C1 character (U+0080..U+009F, "\xC2\x80" to
// "\xC2\x9F"). Of other valid sequences, and of '"' and '\\', it only
// decides for JSON.
bool needsEscape(const std::string& text, Escape style) {
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F || (style == Escape::Json && (c == '"' || c == '\\'))) {
                return true;
            }
            ++at;
            continue;
        }
        const std::size_t length = opc::detail::utf8SequenceLength(text, at);
        if (length == 0 || (c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0)) {
            return true;
        }
        at += length;
    }
    return false;
}

void appendEscape(std::string& out, const char* format, unsigned value) {
    char escape[8];
    std::snprintf(escape, sizeof escape, format, value);
    out += escape;
}

} // namespace

std::string escaped(const std::string& text, Escape style) {
    // Nearly every text has nothing to escape: it is its own.
    if (!needsEscape(text, style)) {
        return text;
    }
    const bool json = style == Escape::Json;
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const std::size_t length = c < 0x80 ? 1 : opc::detail::utf8SequenceLength(text, at);
        if (length == 0) {
            // Not UTF-8: its value shown, or, in JSON, U+FFFD in its place.
            if (json) {
                out += "\xEF\xBF\xBD";
            } else {
                appendEscape(out, "\\x%02X", c);
            }
            ++at;
            continue;
        }
        const unsigned code = length == 2 && c == 0xC2 ? static_cast<unsigned char>(text[at + 1]) : c;
        if (code < 0x20 || (code >= 0x7F && code < 0xA0 && (length == 2 || code == 0x7F))) {
            if (json) {
                appendEscape(out, "\\u%04x", code);
            } else if (code < 0x80) {
                appendEscape(out, "\\x%02X", code);
            } else {
                appendEscape(out, "\\u%04X", code);
            }
        } else if (json && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

std::string printable(const std::string& text) {
    return escaped(text, Escape::Terminal);
}

std::string printable(const std::u16string& name) {
    return escaped(opc::toASCIIString(name), Escape::Terminal);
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
