// Parsing, writing back and indenting the XML parts that the package layer
// edits and compares.
#include "Xml.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using opc::package::XmlError;

// What is not edited comes back byte for byte, the prolog included.
TEST(XmlTest, WritesBackWhatItRead) {
    const std::string bytes = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                              "<!-- before the root -->\n"
                              "<a:root xmlns:a=\"a\" x='single'>\n  <a:b>text &amp; more</a:b>\n  <!-- c -->\n"
                              "<a:empty/><a:ws xml:space=\"preserve\"> </a:ws></a:root>";
    pugi::xml_document document;
    const std::string prolog = opc::package::parseXml(document, bytes);
    EXPECT_EQ(prolog, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<!-- before the root -->\n");
    // pugixml writes attributes in double quotes; the rest is unchanged.
    std::string expected = bytes;
    expected.replace(expected.find("'single'"), 8, "\"single\"");
    EXPECT_EQ(opc::package::writeXml(document, prolog), expected);
    EXPECT_EQ(opc::package::localName(document.document_element()), "root");

    opc::package::removeNode(document.document_element().child("a:b"));
    EXPECT_EQ(
        opc::package::writeXml(document, prolog).substr(prolog.size()),
        "<a:root xmlns:a=\"a\" x=\"single\">\n  <!-- c -->\n<a:empty/><a:ws xml:space=\"preserve\"> </a:ws></a:root>");
}

TEST(XmlTest, IndentsAlikeWhateverTheWhitespace) {
    const std::string compact = "<?xml version=\"1.0\"?><a><b>text</b><c/></a>";
    const std::string spaced = "<?xml version=\"1.0\"?>\n<a>\n\n    <b>text</b>\t<c/>\n</a>\n";
    const std::string indented = "<?xml version=\"1.0\"?>\n<a>\n  <b>text</b>\n  <c />\n</a>\n";
    EXPECT_EQ(opc::package::indentedXml(compact), indented);
    EXPECT_EQ(opc::package::indentedXml(spaced), indented);
}

TEST(XmlTest, RefusesWhatItCannotParseOrIndent) {
    for (const char* bytes : {"", "<a>", "<a></b>", "<?xml version=\"1.0\"?>", "text only"}) {
        pugi::xml_document document;
        EXPECT_THROW(opc::package::parseXml(document, bytes), XmlError) << bytes;
        EXPECT_THROW(opc::package::indentedXml(bytes), XmlError) << bytes;
    }
    // Indenting a document nested deeper than any real one would print the
    // square of its size.
    std::string deep;
    for (int i = 0; i < 300; ++i) {
        deep += "<e>";
    }
    for (int i = 0; i < 300; ++i) {
        deep += "</e>";
    }
    try {
        opc::package::indentedXml(deep);
        ADD_FAILURE() << "a document 300 elements deep was indented";
    } catch (const XmlError& error) {
        EXPECT_STREQ(error.what(), "nested more than 256 elements deep, too deep to indent");
    }
}

} // namespace
