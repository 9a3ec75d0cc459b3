// Item names are bytes that become part names and, on every raw copy, item
// names again: the conversion must give every byte string back unchanged.
#include <opc/core/StringConversion.h>

#include <gtest/gtest.h>

namespace {

struct RoundTripCase {
    const char* label;
    std::string bytes;
};

class StringRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(StringRoundTrip, BytesSurviveDecodeAndEncode) {
    const std::string& bytes = GetParam().bytes;
    EXPECT_EQ(opc::toASCIIString(opc::toString(bytes, true)), bytes);
}

INSTANTIATE_TEST_SUITE_P(Names, StringRoundTrip,
                         ::testing::Values(RoundTripCase{"ascii", "word/document.xml"}, RoundTripCase{"empty", ""},
                                           RoundTripCase{"utf8_two_byte", "caf\xC3\xA9.xml"},
                                           RoundTripCase{"utf8_four_byte", "emoji_\xF0\x9F\x98\x80.xml"},
                                           RoundTripCase{"cp437_umlauts", "M\x84"
                                                                          "rchen_\x81"
                                                                          "ber.txt"},
                                           RoundTripCase{"lone_continuation", "a\x80"
                                                                              "b"},
                                           RoundTripCase{"truncated_sequence", "a\xE2\x82"},
                                           RoundTripCase{"overlong_slash", "a\xC0\xAF"
                                                                           "b"},
                                           RoundTripCase{"encoded_surrogate", "\xED\xB3\x80"},
                                           RoundTripCase{"above_max_code_point", "\xF4\x90\x80\x80"},
                                           RoundTripCase{"every_high_byte",
                                                         [] {
                                                             std::string all;
                                                             for (int c = 0x80; c <= 0xFF; ++c) {
                                                                 all.push_back(static_cast<char>(c));
                                                             }
                                                             return all;
                                                         }()}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                             return std::string(info.param.label);
                         });

// ASCII runs are narrowed a block at a time: a byte that is not ASCII
// anywhere in, at the edges of, or past a block keeps its place.
TEST(StringConversion, OtherBytesAnywhereAmongAsciiSurvive) {
    for (const std::string other : {"\xC3\xA9", "\xF0\x9F\x98\x80", "\x84"}) {
        for (std::size_t at = 0; at <= 25; ++at) {
            const std::string bytes = std::string("xl/worksheets/sheet00001.xml").substr(0, at) + other + "/tail.xml";
            EXPECT_EQ(opc::toASCIIString(opc::toString(bytes, true)), bytes) << at;
        }
    }
}

TEST(StringConversion, DecodesValidUtf8ToUtf16) {
    EXPECT_EQ(opc::toString("caf\xC3\xA9", true), u"caf\u00E9");
    EXPECT_EQ(opc::toString("\xF0\x9F\x98\x80", true), u"\U0001F600");
}

TEST(StringConversion, InvalidBytesBecomeCodeUnitsOfTheirOwn) {
    EXPECT_EQ(opc::toString("\x84", true), std::u16string(1, char16_t(0xDC84)));
    // An encoded surrogate is not valid UTF-8: each byte is escaped.
    EXPECT_EQ(opc::toString("\xED\xB3\x80", true),
              (std::u16string{char16_t(0xDCED), char16_t(0xDCB3), char16_t(0xDC80)}));
}

TEST(StringConversion, WideDigitsAndAsciiLiterals) {
    EXPECT_EQ(opc::toString(std::wstring(L"25")), u"25");
    EXPECT_EQ(opc::toStringFromASCIIStringLiteral("[Content_Types].xml"), u"[Content_Types].xml");
    EXPECT_EQ(opc::detail::makeNativePath(u"/tmp/caf\u00E9"), "/tmp/caf\xC3\xA9");
}

// The validator that the writer (which flags UTF-8 names) and the tool use:
// shortest forms only, no surrogates, nothing above U+10FFFF, nothing cut
// short.
TEST(Utf8Validity, SequenceLengthsAtTheEdgesOfEachForm) {
    struct Row {
        const char* bytes;
        std::size_t length;
    };
    const Row rows[] = {
        {"a", 1},
        {"\x7F", 1},
        {"\xC2\x80", 2},
        {"\xDF\xBF", 2},
        {"\xC1\xBF", 0}, // overlong
        {"\xE0\xA0\x80", 3},
        {"\xE0\x9F\xBF", 0}, // overlong
        {"\xED\x9F\xBF", 3},
        {"\xED\xA0\x80", 0}, // surrogate
        {"\xF0\x90\x80\x80", 4},
        {"\xF0\x8F\xBF\xBF", 0}, // overlong
        {"\xF4\x8F\xBF\xBF", 4},
        {"\xF4\x90\x80\x80", 0}, // above U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"\x80", 0},         // continuation without a lead
        {"\xE2\x82", 0},     // cut short
        {"\xE2\x28\xA1", 0}, // not a continuation
    };
    for (const Row& row : rows) {
        const std::string bytes = row.bytes;
        EXPECT_EQ(opc::detail::utf8SequenceLength(bytes, 0), row.length) << bytes;
        EXPECT_EQ(opc::detail::isValidUtf8(bytes), row.length == bytes.size()) << bytes;
    }
    EXPECT_TRUE(opc::detail::isValidUtf8(""));
    EXPECT_TRUE(opc::detail::isValidUtf8("caf\xC3\xA9 \xE2\x82\xAC"));
    EXPECT_FALSE(opc::detail::isValidUtf8("caf\xC3\xA9 \xE2\x82"));
}

} // namespace
