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

} // namespace
