/*
 * Turns command-line strings into UTF-16 part names and bytes into JSON or hex text, and draws a
 * one-line progress display on standard error. The conversions keep nothing between calls, apart
 * from the content-types name, which is built at its first use. The progress display is a cycle:
 * update draws over the same line at most about every 100 ms, and finish, which the destructor
 * also calls, erases it. Both keep progressLineOnScreen in step with the screen, so that code
 * outside the object, such as a signal handler, can tell whether a line is there.
 */
#include "Support.h"

#include <opc/core/Exception.h>

#include <opc/core/StringConversion.h>
#include <opc/package/PartName.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <cstdio>
#include <unistd.h>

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
    std::string json = "\"";
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = opc::detail::utf8SequenceLength(bytes, at);
        const unsigned char c = static_cast<unsigned char>(bytes[at]);
        // No valid sequence starts here, so one byte is replaced and the scan resumes at the very
        // next: FF 41 gives U+FFFD and then "A".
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
