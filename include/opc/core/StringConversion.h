/// @file
/// Conversions between byte strings and the UTF-16 strings of the API.
///
/// ZIP item names are bytes. They become UTF-16 part names and, on every raw
/// copy, item names again, so the conversion gives back every byte string
/// unchanged: valid UTF-8 is decoded, and each byte that is not part of valid
/// UTF-8 becomes a code unit of its own in U+DC80..U+DCFF, which
/// toASCIIString() turns back into that byte.
#pragma once

#include <opc/core/Export.h>

#include <cstddef>
#include <string>

namespace opc {

/// Decodes bytes (UTF-8, invalid bytes escaped as told in StringConversion.h)
/// to UTF-16. Never throws but for lack of memory.
/// @param bytes the text, for example a command-line argument or an item name.
/// @param utf8 kept for callers that pass it; the conversion is the same either way.
OPC_CORE_API std::u16string toString(const std::string& bytes, bool utf8 = true);

/// Converts wide text (one code point per element) to UTF-16.
OPC_CORE_API std::u16string toString(const std::wstring& text);

/// Encodes UTF-16 to UTF-8 bytes, turning U+DC80..U+DCFF back into the bytes
/// they stand for; other unpaired surrogates are encoded as their three bytes.
/// Despite its name the result is UTF-8, not 7-bit ASCII.
OPC_CORE_API std::string toASCIIString(const std::u16string& text);

/// One code unit per character of a NUL-terminated ASCII literal.
OPC_CORE_API std::u16string toStringFromASCIIStringLiteral(const char* literal);

/// Helpers of the OPC libraries' own implementation, exported for their tools.
namespace detail {
/// The path as the narrow string that system calls take (toASCIIString() of
/// it).
OPC_CORE_API std::string makeNativePath(const std::u16string& path);
/// The length (1 to 4) of the valid UTF-8 sequence that starts at
/// bytes[at], or 0 when the bytes there are not one: overlong forms,
/// surrogates and values above U+10FFFF are not valid, nor is a sequence cut
/// short by the end of bytes. at must be less than bytes.size().
OPC_CORE_API std::size_t utf8SequenceLength(const std::string& bytes, std::size_t at);
/// True when bytes are valid UTF-8 throughout (utf8SequenceLength()).
OPC_CORE_API bool isValidUtf8(const std::string& bytes);
/// The character that starts at bytes[at], as text shown to a person sees
/// it (shownCharacterAt()).
struct ShownCharacter {
    /// Its UTF-8 length in bytes; 0 when no valid sequence starts there.
    std::size_t length;
    /// Its code point when it is a control character (C0, DEL or C1,
    /// U+0080..U+009F); -1 otherwise.
    int control;
};
/// The character at bytes[at]; at must be less than bytes.size().
OPC_CORE_API ShownCharacter shownCharacterAt(const std::string& bytes, std::size_t at);
} // namespace detail

} // namespace opc
