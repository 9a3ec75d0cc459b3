// [Content_Types].xml as the package layer reads and edits it.
#include <opc/package/ContentTypes.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using opc::package::ContentTypes;
using opc::package::XmlError;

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

TEST(ContentTypesTest, OverrideBeforeDefaultAndCaseIgnored) {
    const ContentTypes types(wordTypes);
    EXPECT_EQ(types.contentTypeOf("/word/document.xml"),
              "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml");
    EXPECT_EQ(types.contentTypeOf("/WORD/Document.xml"),
              "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml");
    EXPECT_EQ(types.contentTypeOf("/word/styles.xml"), "application/xml");
    EXPECT_EQ(types.contentTypeOf("/docProps/thumbnail.JPEG"), "image/jpeg");
    EXPECT_EQ(types.contentTypeOf("/custom/my data.bin"), "application/x-data");
    EXPECT_EQ(types.defaultTypeOf("/word/document.xml"), "application/xml");
    EXPECT_FALSE(types.contentTypeOf("/media/image.png"));
    EXPECT_FALSE(types.contentTypeOf("/folder.xml/README"));
    EXPECT_EQ(types.defaults().size(), 3u);
    ASSERT_EQ(types.overrides().size(), 2u);
    EXPECT_EQ(types.overrides()[1].partName, "/custom/my%20data.bin");
}

// Editing changes the entries it names and keeps every other byte.
TEST(ContentTypesTest, EditsKeepTheRestOfTheDocument) {
    ContentTypes types(wordTypes);
    EXPECT_EQ(types.xml(), wordTypes);
    EXPECT_TRUE(types.removeOverride("/custom/MY%20data.bin") || types.removeOverride("/custom/my data.bin"));
    EXPECT_FALSE(types.removeOverride("/custom/my data.bin"));
    types.setOverride("/word/document.xml", "text/plain");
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
    const ContentTypes again(types.xml());
    EXPECT_EQ(again.contentTypeOf("/media/new picture.png"), "image/png");
}

TEST(ContentTypesTest, NewOverrideTakesTheRootsPrefix) {
    ContentTypes types("<ct:Types xmlns:ct=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                       "<ct:Default Extension=\"xml\" ContentType=\"application/xml\"/></ct:Types>");
    EXPECT_EQ(types.contentTypeOf("/a.xml"), "application/xml");
    types.setOverride("/a.bin", "x/y");
    EXPECT_NE(types.xml().find("<ct:Override PartName=\"/a.bin\" ContentType=\"x/y\"/>"), std::string::npos)
        << types.xml();
}

TEST(ContentTypesTest, RefusesWhatIsNotAContentTypesDocument) {
    const std::pair<const char*, const char*> documents[] = {
        {"<Types><Default Extension=\"xml\" ContentType=\"a/b\"></Types>", "not well-formed XML: "},
        {"", "not well-formed XML: "},
        {"<?xml version=\"1.0\"?>", "not well-formed XML: "},
        {"<Relationships/>", "the root element is <Relationships>, not <Types>"},
    };
    for (const auto& document : documents) {
        try {
            ContentTypes types(document.first);
            ADD_FAILURE() << document.first;
        } catch (const XmlError& error) {
            EXPECT_EQ(std::string(error.what()).rfind(document.second, 0), 0u) << error.what();
        }
    }
}

} // namespace
