#include <opc/core/StringConversion.h>

namespace opc {

namespace {

// An undecodable byte is added to this base: 0xFF becomes 0xDCFF. Such bytes are 0x80 or above, so
// the escapes fill 0xDC80 to 0xDCFF.
constexpr char16_t escapeBase = 0xDC00;

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Length of the valid UTF-8 sequence that starts at bytes[i], or 0 when the
// bytes there are not one (overlong forms, surrogates and values above
// U+10FFFF are not valid), with the code point in codePoint.
std::size_t decodeSequence(const std::string& bytes, std::size_t i, char32_t& codePoint) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    // The smallest code point that needs this length. The bytes C0 AF decode to 0x2F, which is
    // below 0x80, and are refused as overlong.
    char32_t minimum = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        codePoint = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        codePoint = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        codePoint = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // Checked before the loop below, which reads the following bytes without testing the end; a
    // sequence cut off by the end of the string is invalid.
    if (i + length > bytes.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(bytes[i + k]);
        if (!isContinuation(next)) {
            return 0;
        }
        // Each following byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

void appendUtf16(std::u16string& out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out.push_back(static_cast<char16_t>(codePoint));
    } else {
        // The 20 bits left are split over two units: U+1F600 leaves 0xF600, which gives 0xD83D and
        // 0xDE00.
        codePoint -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    }
}

// Expects at most 0x10FFFF and does not check it. A surrogate value is encoded in three bytes like
// its neighbours.
void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

} // namespace

std::u16string toString(const std::string& bytes, bool /*utf8*/) {
    std::u16string out;
    // Enough for the whole result, as no sequence yields more units than it has bytes.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t codePoint = 0;
        const std::size_t length = decodeSequence(bytes, i, codePoint);
        if (length == 0) {
            out.push_back(static_cast<char16_t>(escapeBase + static_cast<unsigned char>(bytes[i])));
            // Only one byte is skipped, since the next may begin a valid sequence: FF 41 becomes
            // 0xDCFF and then "A".
            ++i;
        } else {
            appendUtf16(out, codePoint);
            i += length;
        }
    }
    return out;
}

std::u16string toString(const std::wstring& text) {
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        // Each element is taken as a whole code point and is not checked for validity.
        appendUtf16(out, static_cast<char32_t>(c));
    }
    return out;
}

std::string toASCIIString(const std::u16string& text) {
    // Nearly every part name is ASCII: its leading ASCII run is narrowed
    // eight units at a time (a loop the compiler turns into a few vector
    // instructions) into room made for it, without the checks that the rest
    // needs.
    std::string out(text.size(), '\0');
    std::size_t ascii = 0;
    for (; ascii + 8 <= text.size(); ascii += 8) {
        char16_t any = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            // The combined value stays below 0x80 only if all eight units do, so one test covers
            // the block.
            any |= text[ascii + k];
            out[ascii + k] = static_cast<char>(text[ascii + k]);
        }
        if (any >= 0x80) {
            break;
        }
    }
    // Finishes the tail of fewer than eight units, or finds the exact first non-ASCII unit in the
    // block that stopped the loop above.
    for (; ascii < text.size() && text[ascii] < 0x80; ++ascii) {
        out[ascii] = static_cast<char>(text[ascii]);
    }
    if (ascii == text.size()) {
        return out;
    }
    // Cuts off the unused room and any units of the stopped block that were narrowed wrongly; the
    // rest is appended from here.
    out.resize(ascii);
    for (std::size_t i = ascii; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // Restores an escaped byte, 0xDCFF to 0xFF. The low half of a proper pair does not get
        // here, because the pair branch steps over it.
        if (unit >= 0xDC80 && unit <= 0xDCFF) {
            out.push_back(static_cast<char>(unit - escapeBase));
        } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                   text[i + 1] <= 0xDFFF) {
            // Reverses the split in appendUtf16: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200,
            // which is 0x1F600.
            const char32_t codePoint = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                       (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            appendUtf8(out, codePoint);
            ++i;
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::u16string toStringFromASCIIStringLiteral(const char* literal) {
    std::u16string out;
    for (; *literal != '\0'; ++literal) {
        // Going through unsigned char prevents sign extension where char is signed: byte 0xE9
        // becomes 0x00E9, not 0xFFE9.
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*literal)));
    }
    return out;
}

namespace detail {
std::string makeNativePath(const std::u16string& path) {
    // Since escaped bytes are restored, a file name that is not valid UTF-8 still reaches the
    // system with its own bytes.
    return toASCIIString(path);
}

// The position must be inside the string, as the first byte is read unchecked. A result of 0 means
// invalid, so a caller that steps by it has to stop there.
std::size_t utf8SequenceLength(const std::string& bytes, std::size_t at) {
    char32_t codePoint = 0;
    return decodeSequence(bytes, at, codePoint);
}

ShownCharacter shownCharacterAt(const std::string& bytes, std::size_t at) {
    const unsigned char c = static_cast<unsigned char>(bytes[at]);
    if (c < 0x80) {
        return {1, c < 0x20 || c == 0x7F ? static_cast<int>(c) : -1};
    }
    const std::size_t length = utf8SequenceLength(bytes, at);
    // C1 is U+0080..U+009F: "\xC2\x80" to "\xC2\x9F".
    const unsigned char next = length == 2 ? static_cast<unsigned char>(bytes[at + 1]) : 0;
    return {length, c == 0xC2 && next < 0xA0 && length == 2 ? static_cast<int>(next) : -1};
}

// Walks from sequence to sequence and stops at the first bad one; an empty string is valid.
bool isValidUtf8(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8SequenceLength(bytes, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}
} // namespace detail

} // namespace opc
