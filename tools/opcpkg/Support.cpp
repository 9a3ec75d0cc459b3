#include "Support.h"

#include <opc/core/StringConversion.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <cstdio>
#include <unistd.h>
#include <zlib.h>
#ifdef OPCPKG_ISAL_CRC
#include <isa-l/crc.h>
#endif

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

std::string jsonString(const std::u16string& text) {
    std::string json = "\"";
    for (const char16_t unit : text) {
        if (unit == u'"' || unit == u'\\') {
            json += '\\';
            json += static_cast<char>(unit);
        } else if (unit >= 0x20 && unit < 0x7F) {
            json += static_cast<char>(unit);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit));
            json += escaped;
        }
    }
    return json + "\"";
}

// zlib's CRC-32 (ISA-L's where the library is built with it, several times
// as fast again) runs several bytes at a time, many times as fast as a table
// walk of one byte.
void Crc32::update(const char* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
#ifdef OPCPKG_ISAL_CRC
    state = ~crc32_gzip_refl(~state, bytes, size);
#else
    state = ~static_cast<std::uint32_t>(crc32_z(~state, bytes, size));
#endif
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

// ---------------------------------------------------------------------------
// Content types

namespace {

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string decodeXmlText(const std::string& text) {
    static const std::pair<const char*, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string decoded;
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& entity : entities) {
                const std::string name = entity.first;
                if (text.compare(i, name.size(), name) == 0) {
                    decoded += entity.second;
                    i += name.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            decoded += text[i++];
        }
    }
    return decoded;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Part names in an Override may be percent-encoded; ZIP item names are not.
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

// The value of attribute name in the text of one start tag, or nothing.
bool attributeValue(const std::string& tag, const std::string& name, std::string& value) {
    for (std::size_t at = tag.find(name); at != std::string::npos; at = tag.find(name, at + 1)) {
        const bool startsWord =
            at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\t' || tag[at - 1] == '\n' || tag[at - 1] == '\r');
        std::size_t i = at + name.size();
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\n' || tag[i] == '\r')) {
            ++i;
        }
        if (!startsWord || i >= tag.size() || tag[i] != '=') {
            continue;
        }
        ++i;
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\n' || tag[i] == '\r')) {
            ++i;
        }
        if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) {
            continue;
        }
        const std::size_t end = tag.find(tag[i], i + 1);
        if (end == std::string::npos) {
            return false;
        }
        value = decodeXmlText(tag.substr(i + 1, end - i - 1));
        return true;
    }
    return false;
}

} // namespace

ContentTypes::ContentTypes(const std::string& xml) {
    for (std::size_t open = xml.find('<'); open != std::string::npos; open = xml.find('<', open + 1)) {
        const std::size_t close = xml.find('>', open);
        if (close == std::string::npos) {
            break;
        }
        const std::string tag = xml.substr(open + 1, close - open - 1);
        std::size_t nameEnd = 0;
        while (nameEnd < tag.size() && tag[nameEnd] != ' ' && tag[nameEnd] != '\t' && tag[nameEnd] != '\n' &&
               tag[nameEnd] != '\r' && tag[nameEnd] != '/') {
            ++nameEnd;
        }
        std::string element = tag.substr(0, nameEnd);
        const std::size_t colon = element.find(':');
        if (colon != std::string::npos) {
            element = element.substr(colon + 1);
        }
        std::string value;
        if (element == "Default" && attributeValue(tag, "Extension", value)) {
            extensions.insert(lowerAscii(value));
        } else if (element == "Override" && attributeValue(tag, "PartName", value)) {
            overrides.insert(lowerAscii(percentDecoded(value)));
        }
    }
}

bool ContentTypes::covers(const std::u16string& name) const {
    const std::string bytes = lowerAscii(opc::toASCIIString(name));
    if (overrides.count(bytes) != 0) {
        return true;
    }
    const std::size_t slash = bytes.rfind('/');
    const std::size_t dot = bytes.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return false;
    }
    return extensions.count(bytes.substr(dot + 1)) != 0;
}

} // namespace opcpkg
