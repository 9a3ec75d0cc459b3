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

std::string printable(const std::u16string& name) {
    const std::string bytes = opc::toASCIIString(name);
    std::string text;
    for (const unsigned char c : bytes) {
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            text += escaped;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

std::string packageLabel(const std::string& argument) {
    return argument == "-" ? "standard input" : argument;
}

const std::u16string& contentTypesPartName() {
    static const std::u16string name =
        u"/" + opc::toString(opc::zippackage::ZipPhysicalPackage::CONTENT_TYPE_FILE_NAME, true);
    return name;
}

namespace {

// The length of the valid UTF-8 sequence at bytes[at], or 0.
std::size_t utf8SequenceAt(const std::string& bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    if (at + length > bytes.size() || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

} // namespace

bool isValidUtf8(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8SequenceAt(bytes, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string jsonString(const std::string& bytes) {
    std::string json = "\"";
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8SequenceAt(bytes, at);
        const unsigned char c = static_cast<unsigned char>(bytes[at]);
        if (length == 0) {
            json += "\xEF\xBF\xBD"; // U+FFFD
            ++at;
            continue;
        }
        if (c == '"' || c == '\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            json += escaped;
        } else {
            json.append(bytes, at, length);
        }
        at += length;
    }
    return json + "\"";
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
    }
}

std::string describeFailure(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const opc::Exception*>(&error)) {
        return failure->describe();
    }
    return error.what();
}

} // namespace opcpkg
