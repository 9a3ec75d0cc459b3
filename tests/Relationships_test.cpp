// Relationships parts as the package layer reads and edits them.
#include <opc/package/Relationships.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using opc::package::Relationship;
using opc::package::Relationships;
using opc::package::XmlError;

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
    EXPECT_EQ(opc::package::targetPartOf("/word/document.xml", list[0]), "/word/styles.xml");
    EXPECT_EQ(opc::package::targetPartOf("/word/document.xml", list[1]), "/word/media/image1.png");
    // An external target is left alone, even one that looks like a path.
    EXPECT_FALSE(opc::package::targetPartOf("/word/document.xml", list[2]));
    Relationship externalPath = list[0];
    externalPath.targetMode = "External";
    EXPECT_FALSE(opc::package::targetPartOf("/word/document.xml", externalPath));
    EXPECT_EQ(opc::package::targetPartOf("/word/document.xml", list[3]), "/word/media/image1.png");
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

// A source part loses its references to removed relationships: a leaf
// element such as a slide list entry goes, a hyperlink keeps its text.
TEST(RelationshipsTest, SourcePartLosesItsReferencesToRemovedIds) {
    const std::string presentation =
        "<?xml version=\"1.0\"?>\n"
        "<p:presentation xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
        "<p:sldIdLst>\n"
        "  <p:sldId id=\"256\" r:id=\"rId2\"/>\n"
        "  <p:sldId id=\"257\" r:id=\"rId3\"/>\n"
        "</p:sldIdLst>"
        "<w:hyperlink xmlns:w=\"w\" xmlns:rel=\"http://purl.oclc.org/ooxml/officeDocument/relationships\" "
        "rel:id=\"rId3\" w:history=\"1\"><w:r>text</w:r></w:hyperlink>"
        "<x:other xmlns:x=\"x\" x:id=\"rId3\"/>"
        "</p:presentation>";
    const std::optional<std::string> pruned = opc::package::withoutReferences(presentation, {"rId3"});
    ASSERT_TRUE(pruned);
    const std::string expected =
        "<?xml version=\"1.0\"?>\n"
        "<p:presentation xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
        "<p:sldIdLst>\n"
        "  <p:sldId id=\"256\" r:id=\"rId2\"/>\n"
        "</p:sldIdLst>"
        "<w:hyperlink xmlns:w=\"w\" xmlns:rel=\"http://purl.oclc.org/ooxml/officeDocument/relationships\" "
        "w:history=\"1\"><w:r>text</w:r></w:hyperlink>"
        "<x:other xmlns:x=\"x\" x:id=\"rId3\"/>" // another namespace: not a reference
        "</p:presentation>";
    EXPECT_EQ(*pruned, expected);
    EXPECT_FALSE(opc::package::withoutReferences(presentation, {"rId9"}));
    EXPECT_THROW(opc::package::withoutReferences("<a><b></a>", {"rId1"}), XmlError);
}

// However deep a hostile part nests its elements, the references go
// without recursion and without a walk up to the root for each one.
TEST(RelationshipsTest, DeeplyNestedReferencesGoInLinearTime) {
    const int depth = 200000;
    std::string xml =
        std::string("<a xmlns:r=\"") + "http://schemas.openxmlformats.org/officeDocument/2006/relationships" + "\">";
    for (int i = 0; i < depth; ++i) {
        xml += "<b r:id=\"rId1\">";
    }
    for (int i = 0; i < depth; ++i) {
        xml += "</b>";
    }
    xml += "</a>";
    const std::optional<std::string> pruned = opc::package::withoutReferences(xml, {"rId1"});
    ASSERT_TRUE(pruned);
    // The innermost goes, then each in turn is left without children.
    EXPECT_EQ(*pruned, "<a xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"/>");
}

TEST(RelationshipsTest, RefusesWhatIsNotARelationshipsDocument) {
    for (const char* document : {"<Relationships><Relationship Id=\"a\"></Relationships>", "<Types/>", "no xml"}) {
        EXPECT_THROW(Relationships{document}, XmlError) << document;
    }
}

} // namespace
