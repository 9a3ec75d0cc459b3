// Relationships parts as opcpkg reads and edits them.
#include "Relationships.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using opcpkg::Relationship;
using opcpkg::Relationships;
using opcpkg::XmlError;

const std::string documentRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
    "  <Relationship Id=\"rId1\" Type=\"http://t/styles\" Target=\"styles.xml\"/>\n"
    "  <!-- a comment stays -->\n"
    "  <Relationship Id=\"rId2\" Type=\"http://t/image\" Target=\"media/image1.png\"/>\n"
    "  <Relationship Id=\"rId3\" Type=\"http://t/hyperlink\" Target=\"http://example.com/a%20b\" "
    "TargetMode=\"External\"/>\n"
    "  <Relationship Id=\"rId4\" Type=\"http://t/image\" Target=\"/word/media/image1.png\"/>\n"
    "</Relationships>";

TEST(RelationshipsTest, ListsEveryRelationshipAndWhereItLeads) {
    const Relationships rels(documentRels);
    const std::vector<Relationship> list = rels.list();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].id, "rId1");
    EXPECT_EQ(list[0].type, "http://t/styles");
    EXPECT_EQ(list[0].targetMode, "Internal");
    EXPECT_EQ(list[2].targetMode, "External");
    EXPECT_EQ(opcpkg::targetPartOf("/word/document.xml", list[0]), "/word/styles.xml");
    EXPECT_EQ(opcpkg::targetPartOf("/word/document.xml", list[1]), "/word/media/image1.png");
    // An external target is left alone, even one that looks like a path.
    EXPECT_FALSE(opcpkg::targetPartOf("/word/document.xml", list[2]));
    Relationship externalPath = list[0];
    externalPath.targetMode = "External";
    EXPECT_FALSE(opcpkg::targetPartOf("/word/document.xml", externalPath));
    EXPECT_EQ(opcpkg::targetPartOf("/word/document.xml", list[3]), "/word/media/image1.png");
}

TEST(RelationshipsTest, RemovesAndRetargetsKeepingTheRest) {
    Relationships rels(documentRels);
    EXPECT_EQ(rels.xml(), documentRels);
    EXPECT_EQ(rels.remove({"rId2", "rId4", "rId9"}), 2u);
    rels.setTarget("rId1", "../styles2.xml");
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
        "  <Relationship Id=\"rId1\" Type=\"http://t/styles\" Target=\"../styles2.xml\"/>\n"
        "  <!-- a comment stays -->\n"
        "  <Relationship Id=\"rId3\" Type=\"http://t/hyperlink\" Target=\"http://example.com/a%20b\" "
        "TargetMode=\"External\"/>\n"
        "</Relationships>";
    EXPECT_EQ(rels.xml(), expected);
}

TEST(RelationshipsTest, RefusesWhatIsNotARelationshipsDocument) {
    for (const char* document : {"<Relationships><Relationship Id=\"a\"></Relationships>", "<Types/>", "no xml"}) {
        EXPECT_THROW(Relationships{document}, XmlError) << document;
    }
}

} // namespace
