// [Content_Types].xml as the package layer reads and edits it.
#include <opc/package/ContentTypes.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using opc::package::ContentTypes;
using opc::package::XmlError;

// Two tests read this document, and the edit test compares its result byte for byte, so a change
// here must be repeated in that test's expected text. The extension in capitals and the %20 in a
// part name are there on purpose: lookups below spell both differently.
const std::string wordTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"XML\" ContentType=\"application/xml\"/>"
    "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/custom/my%20data.bin\" ContentType=\"application/x-data\"/>"
    "</Types>";

// Both an Override and the Default for xml apply to /word/document.xml, so the type returned shows
// which of them was used.
TEST(ContentTypesTest, OverrideBeforeDefaultAndCaseIgnored) {
    const ContentTypes types(wordTypes);
    EXPECT_EQ(types.contentTypeOf("/word/document.xml"),
              "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml");
    EXPECT_EQ(types.contentTypeOf("/WORD/Document.xml"),
              "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml");
    // No Override names this part, so the Default decides, although it is written XML and the name
    // ends in xml.
    EXPECT_EQ(types.contentTypeOf("/word/styles.xml"), "application/xml");
    EXPECT_EQ(types.contentTypeOf("/docProps/thumbnail.JPEG"), "image/jpeg");
    // Lookups take the plain name with its space, and the entry written with %20 must still match.
    EXPECT_EQ(types.contentTypeOf("/custom/my data.bin"), "application/x-data");
    // Asks for the Default alone: the same part that its Override types as the main document gives
    // application/xml here.
    EXPECT_EQ(types.defaultTypeOf("/word/document.xml"), "application/xml");
    EXPECT_FALSE(types.contentTypeOf("/media/image.png"));
    // The only dot is in the folder's name. Taking the extension from the whole path instead of
    // the last segment would wrongly find something after that dot.
    EXPECT_FALSE(types.contentTypeOf("/folder.xml/README"));
    EXPECT_EQ(types.defaults().size(), 3u);
    ASSERT_EQ(types.overrides().size(), 2u);
    // The list gives the name as the document writes it, still percent-encoded, unlike the plain
    // names that lookups accept.
    EXPECT_EQ(types.overrides()[1].partName, "/custom/my%20data.bin");
}

// Editing changes the entries it names and keeps every other byte.
TEST(ContentTypesTest, EditsKeepTheRestOfTheDocument) {
    ContentTypes types(wordTypes);
    // Without an edit the text comes back unchanged, so a difference found further down can only
    // come from the edits.
    EXPECT_EQ(types.xml(), wordTypes);
    // Either spelling of the name may be the one that is accepted. The second call runs only if
    // the first removed nothing, so the entry is gone after this line in both cases.
    EXPECT_TRUE(types.removeOverride("/custom/MY%20data.bin") || types.removeOverride("/custom/my data.bin"));
    EXPECT_FALSE(types.removeOverride("/custom/my data.bin"));
    // This part already has an Override, so its type is replaced where it stands and the entry
    // keeps its place before the new one.
    types.setOverride("/word/document.xml", "text/plain");
    // No entry exists for this part, so one is added just before the closing tag, with the space
    // written as %20.
    types.setOverride("/media/new picture.png", "image/png");
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"XML\" ContentType=\"application/xml\"/>"
        "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>"
        "<Override PartName=\"/word/document.xml\" ContentType=\"text/plain\"/>"
        "<Override PartName=\"/media/new%20picture.png\" ContentType=\"image/png\"/>"
        "</Types>";
    EXPECT_EQ(types.xml(), expected);
    // Parsing the edited text again shows that the encoded name written by the edit is found by
    // its plain form.
    const ContentTypes again(types.xml());
    EXPECT_EQ(again.contentTypeOf("/media/new picture.png"), "image/png");
}

// The root binds the namespace to the prefix ct only, so an Override written without the prefix
// would be in no namespace and would not count as a content types entry.
TEST(ContentTypesTest, NewOverrideTakesTheRootsPrefix) {
    ContentTypes types("<ct:Types xmlns:ct=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                       "<ct:Default Extension=\"xml\" ContentType=\"application/xml\"/></ct:Types>");
    EXPECT_EQ(types.contentTypeOf("/a.xml"), "application/xml");
    types.setOverride("/a.bin", "x/y");
    EXPECT_NE(types.xml().find("<ct:Override PartName=\"/a.bin\" ContentType=\"x/y\"/>"), std::string::npos)
        << types.xml();
}

// Which entry types a part: its Override, else its extension's Default,
// without regard to ASCII case, the first entry winning.
struct Resolution {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char* label;
    const char* name;
    const char* type; // null: none
};

class ContentTypeResolutionTest : public ::testing::TestWithParam<Resolution> {};

const std::string resolutionTypes = "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                                    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                                    "<Default Extension=\"XML\" ContentType=\"second/default\"/>"
                                    "<Default Extension=\"PNG\" ContentType=\"image/png\"/>"
                                    "<Default Extension=\"tar.gz\" ContentType=\"never/used\"/>"
                                    "<Override PartName=\"/Word/Document.xml\" ContentType=\"main/doc\"/>"
                                    "<Override PartName=\"/word/document.xml\" ContentType=\"second/override\"/>"
                                    "<Override PartName=\"/a%20b/c.bin\" ContentType=\"encoded/name\"/>"
                                    "<Override PartName=\"/noext\" ContentType=\"no/extension\"/>"
                                    "</Types>";

TEST_P(ContentTypeResolutionTest, GivesTheTypeOfTheEntryThatCounts) {
    const ContentTypes types(resolutionTypes);
    const std::optional<std::string> type = types.contentTypeOf(GetParam().name);
    if (GetParam().type == nullptr) {
        // The message is built only when the check fails, which is when a type is present, so the
        // dereference never meets an empty optional.
        EXPECT_FALSE(type) << *type;
    } else {
        // Comparing two optionals makes a missing type an ordinary mismatch instead of a
        // dereference of an empty one.
        EXPECT_EQ(type, std::optional<std::string>(GetParam().type));
    }
}

// The first case spells its name exactly as the second of two matching Overrides does, yet expects
// main/doc from the first: an exact spelling gains nothing over order. For /a.tar.gz the extension
// is gz, which has no Default, so no type is expected.
const Resolution resolutionCases[] = {
    {"override", "/word/document.xml", "main/doc"},
    {"override_other_case", "/WORD/DOCUMENT.XML", "main/doc"},
    {"override_with_encoded_name", "/a b/c.bin", "encoded/name"},
    {"override_without_extension", "/noext", "no/extension"},
    {"default", "/word/styles.xml", "application/xml"},
    {"default_other_case", "/media/image1.png", "image/png"},
    {"default_of_the_last_extension_only", "/a.tar.gz", nullptr},
    {"no_extension", "/README", nullptr},
    {"dot_in_the_folder_only", "/x.xml/README", nullptr},
    {"unknown_extension", "/a.bin", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Entries, ContentTypeResolutionTest, ::testing::ValuesIn(resolutionCases),
                         [](const ::testing::TestParamInfo<Resolution>& info) {
                             return std::string(info.param.label);
                         });

// A new part is registered the way a writer registers it: no entry where the
// Default gives its type, else an Override.
TEST(ContentTypesTest, RegisteringAPartUsesTheDefaultWhereItFits) {
    ContentTypes types;
    EXPECT_TRUE(types.defaults().empty());
    EXPECT_TRUE(types.overrides().empty());
    types.setDefault("png", "image/png");
    types.setDefault("PNG", "image/x-png"); // changes the one entry
    ASSERT_EQ(types.defaults().size(), 1u);
    EXPECT_EQ(types.defaults()[0].contentType, "image/x-png");
    // Puts the type back, so that the first registration below agrees with the Default.
    types.setDefault("png", "image/png");

    types.registerPart("/media/a.png", "image/png");
    EXPECT_TRUE(types.overrides().empty());
    // The png Default gives another type, and xml has no Default at all, so this part and the next
    // each need an Override: two in total.
    types.registerPart("/media/b.png", "image/special");
    types.registerPart("/word/document.xml", "main/doc");
    ASSERT_EQ(types.overrides().size(), 2u);
    EXPECT_EQ(types.contentTypeOf("/media/b.png"), "image/special");
    // Registered again with the Default's type, the part loses its Override.
    types.registerPart("/media/b.png", "image/png");
    ASSERT_EQ(types.overrides().size(), 1u);
    EXPECT_EQ(types.overrides()[0].partName, "/word/document.xml");

    // What was built reads back the same.
    const ContentTypes again(types.xml());
    EXPECT_EQ(again.contentTypeOf("/media/b.png"), "image/png");
    EXPECT_EQ(again.contentTypeOf("/word/document.xml"), "main/doc");
}

// Two Overrides for one part are told, and removing the part's Override
// removes both: one left behind would still type it.
TEST(ContentTypesTest, SeveralOverridesForOnePartAreFoundAndRemovedTogether) {
    // The duplicates differ in two ways: /a.xml and /A.XML in case, the c d.xml pair in encoding.
    // /b.xml has one entry and must not be reported.
    ContentTypes types("<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                       "<Override PartName='/a.xml' ContentType='one/type'/>"
                       "<Override PartName=\"/b.xml\" ContentType=\"b/type\"/>"
                       "<Override PartName=\"/A.XML\" ContentType=\"two/type\"/>"
                       "<Override PartName=\"/c%20d.xml\" ContentType=\"c/type\"/>"
                       "<Override PartName=\"/c d.xml\" ContentType=\"c/type\"/>"
                       "</Types>");
    // Each part is reported once, under its decoded name. The second pair counts although both
    // entries give the same type.
    EXPECT_EQ(types.partsWithSeveralOverrides(), (std::vector<std::string>{"/a.xml", "/c d.xml"}));
    EXPECT_TRUE(types.removeOverride("/a.xml"));
    // There are no Defaults here, so a type could only come from a remaining /A.XML entry, as
    // two/type.
    EXPECT_FALSE(types.contentTypeOf("/a.xml"));
    // Two of the five entries went with /a.xml; /b.xml and the c d.xml pair stay.
    EXPECT_EQ(types.overrides().size(), 3u);
    EXPECT_EQ(types.partsWithSeveralOverrides(), std::vector<std::string>{"/c d.xml"});
}

TEST(ContentTypesTest, RefusesWhatIsNotAContentTypesDocument) {
    // Each document is paired with the start of its expected message. The first three fail as XML:
    // an unclosed element, no text, and a declaration without a root. The last is well-formed but
    // has the wrong root.
    const std::pair<const char*, const char*> documents[] = {
        {"<Types><Default Extension=\"xml\" ContentType=\"a/b\"></Types>", "not well-formed XML: "},
        {"", "not well-formed XML: "},
        {"<?xml version=\"1.0\"?>", "not well-formed XML: "},
        {"<Relationships/>", "the root element is <Relationships>, not <Types>"},
    };
    for (const auto& document : documents) {
        try {
            ContentTypes types(document.first);
            // Reached only when the constructor accepts the document, which would otherwise pass
            // unnoticed.
            ADD_FAILURE() << document.first;
        } catch (const XmlError& error) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test, and the parser's own detail after the colon is left open.
            EXPECT_EQ(std::string(error.what()).rfind(document.second, 0), 0u) << error.what();
        }
    }
}

} // namespace
