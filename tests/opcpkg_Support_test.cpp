// escaped(): the one decision of what text from a package may reach a
// terminal as it is, and how it is written into JSON.
#include "Support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct EscapeCase {
    const char* label;
    std::string text;
    std::string terminal;
    std::string json;
};

class EscapedTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapedTest, TerminalAndJson) {
    EXPECT_EQ(opcpkg::escaped(GetParam().text, opcpkg::Escape::Terminal), GetParam().terminal);
    EXPECT_EQ(opcpkg::printable(GetParam().text), GetParam().terminal);
    EXPECT_EQ(opcpkg::escaped(GetParam().text, opcpkg::Escape::Json), GetParam().json);
    EXPECT_EQ(opcpkg::jsonString(GetParam().text), "\"" + GetParam().json + "\"");
}

const EscapeCase escapeCases[] = {
    {"plain", "/word/document.xml", "/word/document.xml", "/word/document.xml"},
    {"utf8_kept", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80",
     "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
    {"tab_newline_return", "a\tb\nc\rd", "a\\x09b\\x0Ac\\x0Dd", "a\\u0009b\\u000ac\\u000dd"},
    {"esc_bel_nul", std::string("\x1B[2J\x07\0", 6), "\\x1B[2J\\x07\\x00", "\\u001b[2J\\u0007\\u0000"},
    {"del", "a\x7F", "a\\x7F", "a\\u007f"},
    {"c1_first_last", "\xC2\x80\xC2\x9B\xC2\x9F", "\\u0080\\u009B\\u009F", "\\u0080\\u009b\\u009f"},
    // U+00A0 and later are no controls.
    {"nbsp_kept", "\xC2\xA0\xC2\xBF", "\xC2\xA0\xC2\xBF", "\xC2\xA0\xC2\xBF"},
    {"lone_c1_byte", "a\x9B[2J", "a\\x9B[2J", "a\xEF\xBF\xBD[2J"},
    {"cut_sequence", "a\xE6\x97", "a\\xE6\\x97", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong", "\xC0\xAF", "\\xC0\\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"quote_backslash", "\"a\\b\"", "\"a\\b\"", "\\\"a\\\\b\\\""},
    {"empty", "", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Texts, EscapedTest, ::testing::ValuesIn(escapeCases),
                         [](const ::testing::TestParamInfo<EscapeCase>& info) {
                             return std::string(info.param.label);
                         });

// A part name in UTF-16 is escaped as its UTF-8 text.
TEST(PrintableTest, APartNameIsEscapedAsItsUtf8) {
    EXPECT_EQ(opcpkg::printable(std::u16string(u"/a\u001B\u009B\u00E9b")), "/a\\x1B\\u009B\xC3\xA9"
                                                                           "b");
}

} // namespace
