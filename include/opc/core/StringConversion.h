// Conversions between byte strings and the UTF-16 strings of the API.
//
// ZIP item names are bytes. They become UTF-16 part names and, on every raw
// copy, item names again, so the conversion must give back every byte string
// unchanged: valid UTF-8 is decoded, and each byte that is not part of valid
// UTF-8 becomes a code unit of its own in U+DC80..U+DCFF, which toASCIIString
// turns back into that byte.
#pragma once

#include <opc/core/Export.h>

#include <string>

namespace opc {

// Decodes bytes (UTF-8, invalid bytes escaped as above) to UTF-16. The flag is
// kept for callers that pass it; the conversion is the same either way.
OPC_CORE_API std::u16string toString(const std::string& bytes, bool utf8 = true);

// Converts wide text (code points) to UTF-16.
OPC_CORE_API std::u16string toString(const std::wstring& text);

// Encodes UTF-16 to UTF-8 bytes, turning U+DC80..U+DCFF back into the bytes
// they stand for. Other unpaired surrogates are encoded as their three bytes.
OPC_CORE_API std::string toASCIIString(const std::u16string& text);

// One code unit per character of an ASCII literal.
OPC_CORE_API std::u16string toStringFromASCIIStringLiteral(const char* literal);

namespace detail {
// The path as the narrow string that system calls and minizip take.
OPC_CORE_API std::string makeNativePath(const std::u16string& path);
} // namespace detail

} // namespace opc
