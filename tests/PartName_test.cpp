// Part names as the package layer resolves, writes and matches them.
#include <opc/package/PartName.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace opc::package;

// Table-driven tests of the part-name functions, from resolving a relationship target to matching
// a shell pattern. The two larger tables feed parameterized suites, so each row there is a test of
// its own, while the other tables are looped over inside a single test. The cases separate two
// spellings of a name: the decoded one, which resolving gives back, and the percent-encoded one
// used in references. Several tests run a pair of functions in both directions, so a change to one
// side has to keep its inverse in step.
struct Resolution {
    const char* label;
    const char* source;
    const char* target;
    const char* part; // null: no part
};

class ResolveTargetTest : public ::testing::TestWithParam<Resolution> {};

// The null check comes first because the other branch compares the string with the expected
// pointer, which must then point at text. ASSERT_TRUE ends the test before an empty optional could
// be dereferenced.
TEST_P(ResolveTargetTest, ResolvesAgainstTheSourcePart) {
    const std::optional<std::string> part = resolveTarget(GetParam().source, GetParam().target);
    if (GetParam().part == nullptr) {
        // The streamed *part is evaluated only when the expectation fails, which is just when the
        // optional holds a value.
        EXPECT_FALSE(part) << *part;
    } else {
        ASSERT_TRUE(part);
        EXPECT_EQ(*part, GetParam().part);
    }
}

// Relative targets start from the source's folder: for /a/b/c.xml and ./d/../e.xml that is /a/b,
// the '.' is dropped, '..' takes back d, and /a/b/e.xml remains. Climbing past the root gives no
// part: ../../a.xml fails from /word/document.xml, one folder deep, but reaches /a.xml from
// /word/sub/document.xml. A colon marks a scheme only when no slash precedes it.
const Resolution resolutions[] = {
    {"package_relative", "/", "word/document.xml", "/word/document.xml"},
    {"package_absolute", "/", "/docProps/core.xml", "/docProps/core.xml"},
    {"sibling_folder", "/word/document.xml", "media/image1.png", "/word/media/image1.png"},
    {"parent_folder", "/ppt/slides/slide1.xml", "../slideLayouts/slideLayout1.xml",
     "/ppt/slideLayouts/slideLayout1.xml"},
    {"absolute_from_a_part", "/ppt/slides/slide1.xml", "/ppt/media/a.png", "/ppt/media/a.png"},
    {"dot_segments", "/a/b/c.xml", "./d/../e.xml", "/a/b/e.xml"},
    {"percent_encoded", "/word/document.xml", "media/my%20picture%C3%A9.png", "/word/media/my picture\xC3\xA9.png"},
    {"fragment_dropped", "/word/document.xml", "footnotes.xml#note1", "/word/footnotes.xml"},
    {"url", "/word/document.xml", "http://example.com/a.png", nullptr},
    {"mailto", "/word/document.xml", "mailto:someone@example.com", nullptr},
    {"network_path", "/word/document.xml", "//server/share/a.png", nullptr},
    {"above_the_root", "/word/document.xml", "../../a.xml", nullptr},
    {"empty", "/word/document.xml", "", nullptr},
    {"colon_after_a_slash_is_no_scheme", "/", "a/b:c.xml", "/a/b:c.xml"},
    {"query_dropped", "/word/document.xml", "media/a.png?x=1", "/word/media/a.png"},
    {"dot_dot_to_the_root_folder", "/word/sub/document.xml", "../../a.xml", "/a.xml"},
    {"absolute_with_dot_segments", "/word/document.xml", "/x/./y/../z.xml", "/x/z.xml"},
    {"only_the_root", "/word/document.xml", "/", nullptr},
    {"percent_encoded_slash_is_decoded_last", "/", "a%2Fb.xml", "/a/b.xml"},
    {"scheme_with_digits", "/", "x-y.1+z:thing", nullptr},
};

// The label becomes the last piece of the test's name, so it must be unique in the table and hold
// only ASCII letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Targets, ResolveTargetTest, ::testing::ValuesIn(resolutions),
                         [](const ::testing::TestParamInfo<Resolution>& info) {
                             return std::string(info.param.label);
                         });

// The part-name grammar: what a valid name is, and why another is not.
struct Grammar {
    const char* name;
    // Compared as the whole message, so rewording one in the library means rewording it here. It
    // must not be null, since a std::string is built from it.
    const char* problem; // empty: valid
};

class PartNameGrammarTest : public ::testing::TestWithParam<Grammar> {};

// Ties the two functions together: a name is valid exactly when the reported problem is the empty
// text.
TEST_P(PartNameGrammarTest, TellsWhyANameIsNotAPartName) {
    EXPECT_EQ(partNameProblem(GetParam().name), GetParam().problem) << GetParam().name;
    EXPECT_EQ(isValidPartName(GetParam().name), std::string(GetParam().problem).empty());
}

// A trailing slash counts as an empty last segment, and a dot is refused only at a segment's end,
// so /.hidden and /a..b pass. Percent-encoding is refused for a character that can stand plainly,
// as %41 for 'A', and for both slashes, while the UTF-8 bytes of é pass raw or encoded. In
// /a%2.xml the '%' has one hex digit before the dot, one too few.
const Grammar grammar[] = {
    {"/word/document.xml", ""},
    {"/_rels/.rels", ""},
    {"/a/b%20c.xml", ""},
    {"/a/%C3%A9.xml", ""},
    {"/a/\xC3\xA9.xml", ""},
    {"/a/b:c@d!$&'()*+,;=~-_.xml", ""},
    {"/.hidden", ""},
    {"/a..b", ""},
    {"word/document.xml", "it does not begin with '/'"},
    {"", "it does not begin with '/'"},
    {"/", "it has an empty segment"},
    {"/a//b.xml", "it has an empty segment"},
    {"/a/", "it has an empty segment"},
    {"/a/./b.xml", "it has a segment '.'"},
    {"/a/../b.xml", "it has a segment '..'"},
    {"/a/b.", "its segment 'b.' ends in '.'"},
    {"/a./b.xml", "its segment 'a.' ends in '.'"},
    {"/a b.xml", "it has a character that must be percent-encoded (space)"},
    {"/a#b.xml", "it has a character that must be percent-encoded ('#')"},
    {"/a?b.xml", "it has a character that must be percent-encoded ('?')"},
    {"/a[1].xml", "it has a character that must be percent-encoded ('[')"},
    {"/a\\b.xml", "it has a character that must be percent-encoded ('\\')"},
    {"/a\tb.xml", "it has a character that must be percent-encoded (\\x09)"},
    {"/a%2Fb.xml", "it percent-encodes '/'"},
    {"/a%5cb.xml", "it percent-encodes '\\'"},
    {"/a%41.xml", "it percent-encodes 'A'"},
    {"/a%7E.xml", "it percent-encodes '~'"},
    {"/a%2.xml", "it has a '%' that is not followed by two hex digits"},
    {"/a%", "it has a '%' that is not followed by two hex digits"},
    {"/a%zz", "it has a '%' that is not followed by two hex digits"},
};

// Without a name generator the rows are numbered from 0, so a row added in the middle renumbers
// the tests after it.
INSTANTIATE_TEST_SUITE_P(Names, PartNameGrammarTest, ::testing::ValuesIn(grammar));

// The looser rule of what the physical package writes: what would make a
// wrong or unsafe item only.
TEST(PartNamesTest, WritableNamesAreThoseThePhysicalPackageWrites) {
    const std::pair<std::string, const char*> cases[] = {
        {"/a b.xml", ""},
        {"/a/b.", ""},
        {"/[Content_Types].xml", ""},
        {"word/document.xml", "it does not begin with '/'"},
        {"/", "it has an empty segment"},
        {"//x.xml", "it has an empty segment"},
        {"/../up.xml", "it has a segment '..'"},
        {"/a/.", "it has a segment '.'"},
        {std::string("/a\0b", 5), "it has a NUL character"},
        // Dots and slashes next to each other, where the rule looks closer.
        {"/_rels/.rels", ""},
        {"/a./b", ""},
        {"/...", ""},
        {"/a/.../b..", ""},
        {"/a/..b/c.", ""},
        {"/a/", "it has an empty segment"},
        {"/a/b//", "it has an empty segment"},
        {"/./a", "it has a segment '.'"},
        {"/a/..", "it has a segment '..'"},
        {"/a/../b", "it has a segment '..'"},
        {std::string("/a\0/../b", 8), "it has a NUL character"},
        {std::string("/../a\0", 6), "it has a segment '..'"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(writableNameProblem(entry.first), entry.second) << entry.first;
    }
}

TEST(PartNamesTest, EquivalentNamesDifferOnlyInAsciiCaseOrEncoding) {
    // Both hex digits and letters compare without regard to case, and an encoded character equals
    // the plain one: %20 matches a space, %c3 matches %C3.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"/word/document.xml", "/WORD/Document.XML", true},
        {"/a%20b.xml", "/a b.xml", true},
        {"/a%c3%a9.xml", "/A%C3%A9.XML", true},
        {"/\xC3\xA9.xml", "/\xC3\x89.xml", false}, // no case folding beyond ASCII
        {"/a.xml", "/a.xml.rels", false},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(equivalentPartNames(std::get<0>(entry), std::get<1>(entry)), std::get<2>(entry))
            << std::get<0>(entry) << " " << std::get<1>(entry);
    }
}

TEST(PartNamesTest, RelationshipsPartNamesBothWays) {
    // The name is split at its last slash, _rels goes in between and .rels on the end. The package
    // itself, "/", has an empty last piece and so gives /_rels/.rels. The rule applies to a
    // relationships part as well, which doubles both additions.
    const std::pair<const char*, const char*> pairs[] = {
        {"/", "/_rels/.rels"},
        {"/word/document.xml", "/word/_rels/document.xml.rels"},
        {"/a.xml", "/_rels/a.xml.rels"},
        {"/word/_rels/document.xml.rels", "/word/_rels/_rels/document.xml.rels.rels"},
    };
    for (const auto& pair : pairs) {
        EXPECT_EQ(relationshipsPartName(pair.first), pair.second);
        ASSERT_TRUE(sourceOfRelationships(pair.second)) << pair.second;
        EXPECT_EQ(*sourceOfRelationships(pair.second), pair.first);
    }
    // The folder and the extension are recognized in any ASCII case, and the source's own name
    // comes back unchanged.
    EXPECT_EQ(*sourceOfRelationships("/word/_RELS/document.xml.RELS"), "/word/document.xml");
    // Refused in turn: no _rels folder at all, no source name before .rels outside the root, a
    // folder called rels, and a folder that merely ends in _rels.
    for (const char* name : {"/word/document.xml", "/word/_rels/.rels", "/rels/a.xml.rels", "/x_rels/a.rels"}) {
        EXPECT_FALSE(sourceOfRelationships(name)) << name;
    }
}

// Whatever the two names, the reference leads back to the part.
TEST(PartNamesTest, RelativeReferencesResolveBackToThePart) {
    // The hard rows are those whose plain text would be read as something else: odd: would look
    // like a scheme, '#' and '?' would cut the name short, and '%' would start an escape. In the
    // last row the source's full name is also a folder of the target.
    const std::pair<const char*, const char*> pairs[] = {
        {"/word/document.xml", "/word/media/image1.png"},
        {"/word/document.xml", "/word/styles.xml"},
        {"/ppt/slides/slide1.xml", "/ppt/media/image 1.png"},
        {"/a/b/c/d.xml", "/x.xml"},
        {"/", "/docProps/thumbnail.jpeg"},
        {"/x.xml", "/a/b/c.xml"},
        {"/word/document.xml", "/word/odd:name.png"},
        {"/word/document.xml", "/word/100%#?\xC3\xA9.png"},
        {"/a/b.xml", "/a/b.xml/c.xml"},
    };
    for (const auto& pair : pairs) {
        const std::string reference = relativeReference(pair.first, pair.second);
        // An absolute reference would resolve back just as well, so the round trip alone would not
        // show that the result is relative.
        EXPECT_NE(reference.front(), '/') << reference;
        const std::optional<std::string> back = resolveTarget(pair.first, reference);
        ASSERT_TRUE(back) << reference;
        EXPECT_EQ(*back, pair.second) << reference;
    }
    // The round trip accepts any spelling that resolves, so these two fix the shortest one: one
    // step up from slides, and no step when the source's folder already contains the part.
    EXPECT_EQ(relativeReference("/ppt/slides/slide1.xml", "/ppt/media/a.png"), "../media/a.png");
    EXPECT_EQ(relativeReference("/word/document.xml", "/word/media/image1.png"), "media/image1.png");
}

TEST(PartNamesTest, PercentEncodingKeepsWhatAPathMayHold) {
    EXPECT_EQ(percentEncoded("/word/media/a-b_c.d~(1)!.png"), "/word/media/a-b_c.d~(1)!.png");
    // '%' is itself encoded, to %25; otherwise a name holding a literal %20 would decode to a
    // space. Bytes beyond ASCII are encoded one by one.
    EXPECT_EQ(percentEncoded("/a b%#?\xC3\xA9"), "/a%20b%25%23%3F%C3%A9");
    EXPECT_EQ(percentDecoded("/a%20b%25%23%3f%C3%A9"), "/a b%#?\xC3\xA9");
    // A '%' without two hex digits after it stays as it is, also at the end of the text, so
    // decoding has no failure to report.
    EXPECT_EQ(percentDecoded("100% and %zz and %4"), "100% and %zz and %4");
}

TEST(PartNamesTest, ExtensionsAndCase) {
    EXPECT_EQ(extensionOf("/media/image.PNG"), "PNG");
    // Only the last segment counts: the dot in the folder's name gives no extension.
    EXPECT_EQ(extensionOf("/folder.xml/README"), "");
    EXPECT_EQ(extensionOf("/noextension"), "");
    EXPECT_EQ(extensionOf("/a.tar.gz"), "gz");
    EXPECT_TRUE(equalIgnoringAsciiCase("/Word/Document.XML", "/word/document.xml"));
    EXPECT_FALSE(equalIgnoringAsciiCase("/\xC3\x89.xml", "/\xC3\xA9.xml")); // É and é differ beyond ASCII
}

// Escapes terminal controls, keeps every other byte (UTF-8 included) as it is.
TEST(PartNamesTest, PrintableNamesEscapeControlCharacters) {
    EXPECT_EQ(printableName("/word/document.xml"), "/word/document.xml");
    EXPECT_EQ(printableName("/caf\xC3\xA9.xml"), "/caf\xC3\xA9.xml");
    EXPECT_EQ(printableName(std::string("/a\x1B[2Jb\n\x7F\0.xml", 14)), "/a\\x1B[2Jb\\x0A\\x7F\\x00.xml");
    // A name the caller keeps, rather than one it hands over.
    const std::string kept = "/word/document.xml";
    const std::string hostile("/a\x1B[2Jb", 7);
    EXPECT_EQ(printableName(kept), kept);
    EXPECT_EQ(printableName(hostile), "/a\\x1B[2Jb");
    // C1 controls (CSI, U+009B, is ESC [ to many terminals) and bytes that
    // are not UTF-8 are escaped too; U+00A0 and beyond are text.
    EXPECT_EQ(printableName("/a\xC2\x9B"
                            "2Jb\xC2\x80\xC2\xA0.xml"),
              "/a\\u009B2Jb\\u0080\xC2\xA0.xml");
    EXPECT_EQ(printableName("/\x9B\xC3.xml"), "/\\x9B\\xC3.xml");
}

struct Match {
    // The leading slash is optional, as the first two rows show.
    const char* pattern;
    const char* name;
    bool matches;
};

TEST(PartNamesTest, ShellPatternsMatchWithinOneFolder) {
    const Match matches[] = {
        {"word/*.xml", "/word/document.xml", true},
        {"/word/*.xml", "/word/document.xml", true},
        {"word/*.xml", "/word/theme/theme1.xml", false},
        {"word/*/*.xml", "/word/theme/theme1.xml", true},
        {"*.xml", "/word/document.xml", false},
        {"ppt/slides/slide?.xml", "/ppt/slides/slide3.xml", true},
        {"ppt/slides/slide?.xml", "/ppt/slides/slide13.xml", false},
        {"docProps/[ct]*", "/docProps/core.xml", true},
        {"docProps/[ct]*", "/docProps/app.xml", false},
        {"[[]Content_Types].xml", "/[Content_Types].xml", true},
    };
    for (const Match& match : matches) {
        EXPECT_EQ(matchesPattern(match.pattern, match.name), match.matches) << match.pattern << " " << match.name;
    }
    EXPECT_TRUE(isPattern("word/*.xml"));
    EXPECT_TRUE(isPattern("[Content_Types].xml")); // a pattern that matches no such name
    EXPECT_FALSE(isPattern("word/document.xml"));
}

} // namespace
