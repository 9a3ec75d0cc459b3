// Relationships parts as the package layer reads and edits them.
#include <opc/package/Relationships.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using opc::package::Relationship;
using opc::package::Relationships;
using opc::package::XmlError;

// Two tests compare against this text byte for byte, so its indentation and its comment line
// matter as much as its elements. rId2 and rId4 reach the same image, once by a relative and once
// by an absolute target.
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
    // The element of rId1 has no TargetMode attribute, so "Internal" here is the default that the
    // list fills in.
    EXPECT_EQ(list[0].targetMode, "Internal");
    EXPECT_EQ(list[2].targetMode, "External");
    // A relative target is resolved against the folder of the source part: "styles.xml" seen from
    // "/word/document.xml" gives "/word/styles.xml".
    EXPECT_EQ(opc::package::targetPartOf("/word/document.xml", list[0]), "/word/styles.xml");
    EXPECT_EQ(opc::package::targetPartOf("/word/document.xml", list[1]), "/word/media/image1.png");
    // An external target is left alone, even one that looks like a path.
    EXPECT_FALSE(opc::package::targetPartOf("/word/document.xml", list[2]));
    // The target stays "styles.xml", which resolved a few lines up, so the empty result below
    // depends on the mode alone.
    Relationship externalPath = list[0];
    externalPath.targetMode = "External";
    EXPECT_FALSE(opc::package::targetPartOf("/word/document.xml", externalPath));
    // A target with a leading slash counts from the package root; the source folder is not put in
    // front, or this would be "/word/word/media/image1.png".
    EXPECT_EQ(opc::package::targetPartOf("/word/document.xml", list[3]), "/word/media/image1.png");
}

TEST(RelationshipsTest, RemovesAndRetargetsKeepingTheRest) {
    Relationships rels(documentRels);
    // Until something is edited, the text comes back exactly as it was read, declaration and
    // whitespace included.
    EXPECT_EQ(rels.xml(), documentRels);
    // The result counts elements removed, not Ids asked for: rId9 is not in the part, so three Ids
    // give 2.
    EXPECT_EQ(rels.remove({"rId2", "rId4", "rId9"}), 2u);
    rels.setTarget("rId1", "../styles2.xml");
    // A removed element takes the whitespace in front of it along, so no blank line is left where
    // rId2 and rId4 stood.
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
    // References are told by the namespace of the attribute and not by its prefix: "r" and "rel"
    // are bound to two different relationship namespaces and both count. The plain id="257" and
    // the x:id are not references, though the latter even holds the removed Id.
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
    // The slide entry for rId3 has no children and goes whole, with its leading whitespace. The
    // hyperlink has a child, so it loses just the rel:id attribute.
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
    // With nothing to take out, the result is empty and not a copy of the input, so a caller can
    // tell that the part need not be rewritten.
    EXPECT_FALSE(opc::package::withoutReferences(presentation, {"rId9"}));
    // The b element is closed by the wrong tag; input that is not well formed throws and is not
    // returned half edited.
    EXPECT_THROW(opc::package::withoutReferences("<a><b></a>", {"rId1"}), XmlError);
}

// However deep a hostile part nests its elements, the references go
// without recursion and without a walk up to the root for each one.
TEST(RelationshipsTest, DeeplyNestedReferencesGoInLinearTime) {
    // One stack frame per level would be 200,000 frames, and a walk to the root for each reference
    // would add up to about 20 billion steps (200,000 * 200,001 / 2).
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

// A fresh Id is "rId" and the smallest number not taken, whatever Ids the
// part holds already.
TEST(RelationshipsTest, FreshIdsAreTheSmallestFreeNumber) {
    // Each entry pairs the Ids already in the part with the one expected next. Gaps are filled
    // before the end is extended (1, 2 and 4 give 3), and an Id held by two elements uses up one
    // number, so a count of elements would not do.
    const std::pair<std::vector<const char*>, const char*> cases[] = {
        {{}, "rId1"},
        {{"rId1"}, "rId2"},
        {{"rId2", "rId3"}, "rId1"},
        {{"rId1", "rId2", "rId4"}, "rId3"},
        {{"RID1", "rid1"}, "rId1"}, // Ids compare exactly
        {{"rId1", "rId01", "image1"}, "rId2"},
        {{"rId1", "rId1"}, "rId2"},
    };
    for (const auto& entry : cases) {
        std::string xml = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
        for (const char* id : entry.first) {
            xml += std::string("<Relationship Id=\"") + id + "\" Type=\"t\" Target=\"a.xml\"/>";
        }
        xml += "</Relationships>";
        const Relationships rels(xml);
        EXPECT_EQ(rels.freshId(), entry.second) << xml;
    }
}

TEST(RelationshipsTest, AddedRelationshipsGetFreshIdsAndReadBack) {
    Relationships rels;
    EXPECT_TRUE(rels.list().empty());
    EXPECT_EQ(rels.add("http://t/officeDocument", "word/document.xml"), "rId1");
    EXPECT_EQ(rels.add("http://t/hyperlink", "http://example.com/", true), "rId2");
    // Removing rId1 frees its number, and the next add takes it again although rId2 is still
    // there: the number is searched for each time and is no running counter.
    EXPECT_TRUE(rels.remove({"rId1"}) == 1);
    EXPECT_EQ(rels.add("http://t/thumbnail", "docProps/thumbnail.jpeg"), "rId1");
    EXPECT_TRUE(rels.setTarget("rId1", "docProps/thumb.png"));
    EXPECT_FALSE(rels.setTarget("rId9", "x"));

    // Reading the written text back shows that the edits reached the XML and not just the object
    // in memory.
    const Relationships again(rels.xml());
    const std::vector<Relationship> list = again.list();
    ASSERT_EQ(list.size(), 2u);
    // The list follows document order, not Id order: the second rId1 was added after rId2, so it
    // comes last.
    EXPECT_EQ(list[0].id, "rId2");
    EXPECT_TRUE(list[0].external());
    EXPECT_EQ(list[1].id, "rId1");
    EXPECT_EQ(list[1].target, "docProps/thumb.png");
    EXPECT_EQ(list[1].targetMode, "Internal");
    ASSERT_TRUE(again.find("rId2"));
    EXPECT_EQ(again.find("rId2")->target, "http://example.com/");
    EXPECT_FALSE(again.find("RID2"));
}

TEST(RelationshipsTest, IdsUsedTwiceAreToldOnce) {
    const Relationships rels("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                             "<Relationship Id=\"rId1\" Type=\"t\" Target=\"a.xml\"/>"
                             "<Relationship Id=\"rId2\" Type=\"t\" Target=\"b.xml\"/>"
                             "<Relationship Id=\"rId1\" Type=\"t\" Target=\"c.xml\"/>"
                             "<Relationship Id=\"rId1\" Type=\"t\" Target=\"d.xml\"/>"
                             "</Relationships>");
    // Three elements share rId1, yet it is reported once, and the unique rId2 is not reported.
    EXPECT_EQ(rels.duplicateIds(), std::vector<std::string>{"rId1"});
    // Of several elements with the same Id, the first in the document wins: a.xml, not c.xml or
    // d.xml.
    EXPECT_EQ(rels.find("rId1")->target, "a.xml");
}

TEST(RelationshipsTest, RefusesWhatIsNotARelationshipsDocument) {
    for (const char* document : {"<Relationships><Relationship Id=\"a\"></Relationships>", "<Types/>", "no xml"}) {
        // The braces matter. With parentheses this statement would declare a default-constructed
        // variable called document, which parses nothing and throws nothing.
        EXPECT_THROW(Relationships{document}, XmlError) << document;
    }
}

} // namespace
