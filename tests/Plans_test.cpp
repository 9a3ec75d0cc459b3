// The edits as plans: what deleting and moving parts would change, and the
// package once the plan is applied and committed.
#include "PackageFixtures.h"
#include "TestSupport.h"

#include <opc/package/Package.h>
#include <opc/package/Plans.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using opc::interfaces::OpenMode;
using opc::package::DeletePlan;
using opc::package::MovePlan;
using opc::package::Package;
using opc::package::PlanRefusal;
using opc::package::RelationshipEntry;
using opc::test::item;
using opc::test::relationshipsNamespace;
using opc::test::relationshipsXml;

// A presentation of two slides; the first has relationships of its own and
// an Override, and the presentation lists both slides by relationship Id.
std::vector<opc::test::ItemSpec> presentation() {
    const std::string slideType = "application/vnd.openxmlformats-officedocument.presentationml.slide+xml";
    // The order matters: a test below replaces the item at index 5, the relationships of slide1,
    // by position. The Ids rId2 and rId3 in the presentation's XML must stay equal to those in its
    // relationships part, since pruning looks for the elements that use them.
    return {
        item("[Content_Types].xml",
             opc::test::contentTypesWith("<Override PartName=\"/ppt/slides/slide1.xml\" ContentType=\"" + slideType +
                                         "\"/><Override PartName=\"/ppt/slides/slide2.xml\" ContentType=\"" +
                                         slideType + "\"/>")),
        item("_rels/.rels", relationshipsXml("<Relationship Id=\"rId1\" Type=\"http://t/officeDocument\" "
                                             "Target=\"ppt/presentation.xml\"/>")),
        item("ppt/presentation.xml",
             std::string("<p:presentation xmlns:p=\"p\" xmlns:r=\"") + relationshipsNamespace +
                 "\"><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId2\"/><p:sldId id=\"257\" r:id=\"rId3\"/>"
                 "</p:sldIdLst></p:presentation>"),
        item("ppt/_rels/presentation.xml.rels",
             relationshipsXml("<Relationship Id=\"rId2\" Type=\"http://t/slide\" Target=\"slides/slide1.xml\"/>"
                              "<Relationship Id=\"rId3\" Type=\"http://t/slide\" Target=\"slides/slide2.xml\"/>")),
        item("ppt/slides/slide1.xml", "<p:sld xmlns:p=\"p\"/>"),
        item("ppt/slides/_rels/slide1.xml.rels",
             relationshipsXml("<Relationship Id=\"rId1\" Type=\"http://t/image\" Target=\"../media/a.png\"/>")),
        item("ppt/slides/slide2.xml", "<p:sld xmlns:p=\"p\"/>"),
        item("ppt/media/a.png", "PNG"),
    };
}

// Gives each test a directory of its own, as GoogleTest builds a new fixture object for every
// test; several tests can therefore use the same file name.
class PlansTest : public ::testing::Test {
protected:
    // Returns the full path, so that a test can open the same file again after committing.
    std::string write(const std::string& name, const std::vector<opc::test::ItemSpec>& items) {
        const std::string path = dir.file(name);
        opc::test::writeZip(path, items);
        return path;
    }

    // As a member it outlives the Package objects, which are locals of the test bodies.
    opc::test::TempDir dir;
};

// Joins the relationships part and the Id, because an Id is unique only within its part: rId1
// occurs both in the package's relationships and in those of slide1.
std::vector<std::string> relationshipIds(const std::vector<RelationshipEntry>& entries) {
    std::vector<std::string> ids;
    for (const RelationshipEntry& entry : entries) {
        ids.push_back(entry.relationshipsPart + " " + entry.relationship.id);
    }
    return ids;
}

TEST_F(PlansTest, DeletingWithPruneTakesEverythingThatPointedAtTheSlide) {
    const std::string path = write("deck.pptx", presentation());
    {
        // The inner block destroys the writing package before the file is opened again, so the
        // checks after it see what was committed to disk and not the state in memory.
        Package package(path, OpenMode::ReadWrite);
        DeletePlan plan = opc::package::planDelete(package, {"/ppt/slides/slide1.xml"}, true);
        // Pruning adds the slide's relationships part, which would have no source left. The
        // picture is not in the list, although only this slide refers to it.
        EXPECT_EQ(plan.parts,
                  (std::vector<std::string>{"/ppt/slides/slide1.xml", "/ppt/slides/_rels/slide1.xml.rels"}));
        // The slide's own relationship to the picture is not dangling: its target stays, and the
        // relationships part that holds it is deleted.
        EXPECT_EQ(relationshipIds(plan.dangling), std::vector<std::string>{"/ppt/_rels/presentation.xml.rels rId2"});
        EXPECT_EQ(plan.overridesRemoved, std::vector<std::string>{"/ppt/slides/slide1.xml"});
        // The presentation is edited because its slide list names rId2, the relationship that is
        // about to go; leaving the element would leave an Id that leads nowhere.
        EXPECT_EQ(plan.sourcesEdited, std::vector<std::string>{"/ppt/presentation.xml"});
        EXPECT_TRUE(plan.warnings.empty());
        // Planning changes nothing.
        EXPECT_TRUE(package.hasPart("/ppt/slides/slide1.xml"));
        opc::package::applyPlan(package, plan);
        // Looked at again because applying the plan must add no warning either.
        EXPECT_TRUE(plan.warnings.empty());
        package.commit();
    }
    Package package(path, OpenMode::Read);
    EXPECT_FALSE(package.hasPart("/ppt/slides/slide1.xml"));
    EXPECT_FALSE(package.hasPart("/ppt/slides/_rels/slide1.xml.rels"));
    // Pruning follows references to the deleted part, not from it, so the picture stays even with
    // nothing pointing at it.
    EXPECT_TRUE(package.hasPart("/ppt/media/a.png"));
    EXPECT_EQ(relationshipIds(package.relationshipsOf("/ppt/presentation.xml")),
              std::vector<std::string>{"/ppt/_rels/presentation.xml.rels rId3"});
    // Compares the whole text, so it also shows that nothing but the one sldId element was taken
    // out.
    EXPECT_EQ(package.read("/ppt/presentation.xml"),
              std::string("<p:presentation xmlns:p=\"p\" xmlns:r=\"") + relationshipsNamespace +
                  "\"><p:sldIdLst><p:sldId id=\"257\" r:id=\"rId3\"/></p:sldIdLst></p:presentation>");
    // Only the deleted slide loses its Override; the other slide still needs its own to keep its
    // type.
    EXPECT_FALSE(package.contentTypes().hasOverride("/ppt/slides/slide1.xml"));
    EXPECT_TRUE(package.contentTypes().hasOverride("/ppt/slides/slide2.xml"));
}

TEST_F(PlansTest, DeletingWithoutPruneTakesTheNamedPartsOnly) {
    const std::string path = write("deck.pptx", presentation());
    // The temporary Package is gone at the end of this statement, before the file is opened for
    // writing. The text is kept to compare with the committed file.
    const std::string typesBefore = Package(path, OpenMode::Read).read(opc::package::contentTypesPartName);
    {
        Package package(path, OpenMode::ReadWrite);
        DeletePlan plan = opc::package::planDelete(package, {"/ppt/slides/slide1.xml", "/ppt/media/a.png"}, false);
        // The relationships part of the slide is not added here, in contrast to the pruned plan.
        EXPECT_EQ(plan.parts, (std::vector<std::string>{"/ppt/slides/slide1.xml", "/ppt/media/a.png"}));
        // The slide's own relationship to the picture goes with nothing: its
        // relationships part stays, and so it is dangling too.
        EXPECT_EQ(relationshipIds(plan.dangling), (std::vector<std::string>{"/ppt/_rels/presentation.xml.rels rId2",
                                                                            "/ppt/slides/_rels/slide1.xml.rels rId1"}));
        // Without pruning, what refers to the deleted slide is reported as dangling but not
        // edited, neither the Override nor the slide list.
        EXPECT_TRUE(plan.overridesRemoved.empty());
        EXPECT_TRUE(plan.sourcesEdited.empty());
        opc::package::applyPlan(package, plan);
        package.commit();
    }
    Package package(path, OpenMode::Read);
    EXPECT_FALSE(package.hasPart("/ppt/slides/slide1.xml"));
    EXPECT_TRUE(package.hasPart("/ppt/slides/_rels/slide1.xml.rels"));
    // Still both relationships, rId2 among them, although its target no longer exists.
    EXPECT_EQ(package.relationshipsOf("/ppt/presentation.xml").size(), 2u);
    EXPECT_EQ(package.read(opc::package::contentTypesPartName), typesBefore);
}

TEST_F(PlansTest, DeletePlansRefuseTheContentTypesPartAndUnknownParts) {
    Package package(write("deck.pptx", presentation()), OpenMode::ReadWrite);
    // The valid picture comes first in each request, so one bad name is shown to refuse the whole
    // request, and the refusal must name the bad part and not the first one.
    for (const std::string& name : {std::string(opc::package::contentTypesPartName), std::string("/none.xml")}) {
        try {
            opc::package::planDelete(package, {"/ppt/media/a.png", name}, true);
            // Records the failure without leaving the loop, so the second name is tried even if
            // the first is wrongly accepted.
            ADD_FAILURE() << name;
        } catch (const PlanRefusal& refusal) {
            EXPECT_EQ(refusal.part(), name);
        }
    }
}

// A relationships part that does not parse cannot be checked for
// references: the plan says so and leaves it alone.
TEST_F(PlansTest, ARelationshipsPartThatDoesNotParseIsAWarning) {
    std::vector<opc::test::ItemSpec> items = presentation();
    // Index 5 is the relationships part of slide1. Neither element is closed, so the XML breaks
    // off early.
    items[5].data = "<Relationships><Relationship Id=\"rId1\">";
    Package package(write("deck.pptx", items), OpenMode::ReadWrite);
    const DeletePlan plan = opc::package::planDelete(package, {"/ppt/media/a.png"}, false);
    // Stops here if the count is wrong, since the next lines index the first warning.
    ASSERT_EQ(plan.warnings.size(), 1u);
    EXPECT_EQ(plan.warnings[0].part, "/ppt/slides/_rels/slide1.xml.rels");
    // The parser's own message stands between these two pieces, so the test checks the text around
    // it and does not depend on its wording.
    EXPECT_NE(plan.warnings[0].text.find("not well-formed XML: "), std::string::npos);
    EXPECT_NE(plan.warnings[0].text.find("; its relationships could not be checked"), std::string::npos);
    // In the intact fixture slide1 refers to this picture; with its relationships unreadable, the
    // plan has only the warning to show for it.
    EXPECT_TRUE(plan.dangling.empty());
}

TEST_F(PlansTest, MovingAPartRewritesEveryTargetAndMovesItsRelationships) {
    const std::string path = write("doc.docx", opc::test::linkedDocument());
    {
        Package package(path, OpenMode::ReadWrite);
        const MovePlan plan = opc::package::planMove(package, "/word/media/pic.png", "/images/photo 1.png");
        // The relationships part's new name is derived from the part's new name and holds the
        // plain space, as part names do.
        EXPECT_EQ(plan.ownRelationshipsFrom, "/word/media/_rels/pic.png.rels");
        EXPECT_EQ(plan.ownRelationshipsTo, "/images/_rels/photo 1.png.rels");
        // The picture has no Override to take along; its type comes from its extension, which the
        // move keeps.
        EXPECT_FALSE(plan.overrideRemoved);
        EXPECT_FALSE(plan.overrideType); // the png Default still types it
        ASSERT_EQ(plan.retargets.size(), 2u);
        EXPECT_EQ(plan.retargets[0].entry.relationshipsPart, "/word/media/_rels/pic.png.rels");
        // The moved part's own relative targets are worked out from its new folder: from /images
        // the document is one step up and then down into word.
        EXPECT_EQ(plan.retargets[0].newTarget, "../word/document.xml");
        // The entries name the relationships parts as they were before the move, which is why the
        // first one still stands under /word/media.
        EXPECT_EQ(plan.retargets[1].entry.relationshipsPart, "/word/_rels/document.xml.rels");
        // A target is a reference, so the space is written as %20 here, while the part name itself
        // keeps it.
        EXPECT_EQ(plan.retargets[1].newTarget, "../images/photo%201.png");
        EXPECT_TRUE(package.hasPart("/word/media/pic.png"));
        opc::package::applyPlan(package, plan);
        package.commit();
    }
    Package package(path, OpenMode::Read);
    EXPECT_FALSE(package.hasPart("/word/media/pic.png"));
    EXPECT_FALSE(package.hasPart("/word/media/_rels/pic.png.rels"));
    EXPECT_EQ(package.read("/images/photo 1.png"), "PNG bytes");
    // Reads the resolved name, which shows that the encoded target leads back to the part with the
    // space.
    EXPECT_EQ(package.relationshipsOf("/word/document.xml").at(0).targetPart, "/images/photo 1.png");
    EXPECT_EQ(package.relationshipsOf("/images/photo 1.png").at(0).targetPart, "/word/document.xml");
}

TEST_F(PlansTest, MovingKeepsAbsoluteTargetsAbsoluteAndTheOverrideFollows) {
    const std::string path = write("doc.docx", opc::test::linkedDocument());
    {
        Package package(path, OpenMode::ReadWrite);
        const MovePlan thumb = opc::package::planMove(package, "/docProps/thumb.jpeg", "/docProps/thumbnail.jpeg");
        // An Override is tied to one part name, so moving takes it from the old name and writes
        // the same type for the new one. Without that the part would fall back on what its
        // extension says.
        EXPECT_TRUE(thumb.overrideRemoved);
        EXPECT_EQ(thumb.overrideType, "image/jpeg");
        // Empty because this part has no relationships part to move along.
        EXPECT_FALSE(thumb.ownRelationshipsFrom);
        ASSERT_EQ(thumb.retargets.size(), 1u);
        EXPECT_EQ(thumb.retargets[0].newTarget, "/docProps/thumbnail.jpeg");
        // Applied before the next move is planned, so the second plan is made from the package as
        // the first one left it.
        opc::package::applyPlan(package, thumb);
        // Typed by its Override: a new extension keeps the type.
        opc::package::applyPlan(package, opc::package::planMove(package, "/word/document.xml", "/word/main.dat"));
        package.commit();
    }
    Package package(path, OpenMode::Read);
    // The two targets keep their styles: this one was absolute and stays so, while the document's
    // was relative and is rewritten as word/main.dat without a leading slash.
    EXPECT_EQ(package.relationshipsOf("/").at(1).relationship.target, "/docProps/thumbnail.jpeg");
    EXPECT_EQ(package.relationshipsOf("/").at(0).relationship.target, "word/main.dat");
    EXPECT_EQ(package.contentTypeOf("/docProps/thumbnail.jpeg"), "image/jpeg");
    EXPECT_EQ(package.contentTypeOf("/word/main.dat"), opc::test::documentType);
    // Both relationships are found under the new name, so the document's relationships part moved
    // with it.
    EXPECT_EQ(package.relationshipsOf("/word/main.dat").size(), 2u);
}

struct MoveRefusal {
    const char* label;
    const char* from;
    const char* to;
    // The part the refusal must name: the source, the destination, or an existing part the
    // destination clashes with.
    const char* part;
    const char* why;
};

// Takes write and dir from PlansTest and only the parameter from WithParamInterface. TestWithParam
// would bring in a second ::testing::Test base and make the class ambiguous.
class MoveRefusalTest : public PlansTest, public ::testing::WithParamInterface<MoveRefusal> {};

TEST_P(MoveRefusalTest, RefusesWithThePartItIsAbout) {
    Package package(write("doc.docx", opc::test::linkedDocument()), OpenMode::ReadWrite);
    try {
        // The returned plan is ignored: the refusal has to come from planning itself, before
        // anything is applied.
        opc::package::planMove(package, GetParam().from, GetParam().to);
        ADD_FAILURE() << "no refusal";
    } catch (const PlanRefusal& refusal) {
        EXPECT_EQ(refusal.part(), GetParam().part);
        // what() returns a C string, so EXPECT_STREQ is needed to compare the text; EXPECT_EQ
        // would compare the pointers.
        EXPECT_STREQ(refusal.what(), GetParam().why);
    }
}

// The content-types item is refused as source and as destination, and so are relationships parts,
// whose names follow from their source parts. In the last row the destination differs from an
// existing part only in case, and the refusal gives that part's stored spelling, not the one asked
// for.
const MoveRefusal moveRefusals[] = {
    {"missing", "/none.xml", "/other.xml", "/none.xml", "Part does not exist"},
    {"content_types", "/[Content_Types].xml", "/types.xml", "/[Content_Types].xml",
     "the content-types item keeps its name"},
    {"onto_content_types", "/word/document.xml", "/[Content_Types].xml", "/[Content_Types].xml",
     "the content-types item keeps its name"},
    {"relationships_part", "/_rels/.rels", "/rels.xml", "/_rels/.rels",
     "a relationships part moves with its source part; move the source part instead"},
    {"to_a_relationships_name", "/docProps/thumb.jpeg", "/docProps/_rels/x.rels", "/docProps/_rels/x.rels",
     "this name is a relationships part's"},
    {"onto_a_part_apart_from_case", "/docProps/thumb.jpeg", "/WORD/DOCUMENT.XML", "/word/document.xml",
     "a part of this name exists already"},
};

// Names each test by its label, so a failure shows which refusal broke.
INSTANTIATE_TEST_SUITE_P(Refusals, MoveRefusalTest, ::testing::ValuesIn(moveRefusals),
                         [](const ::testing::TestParamInfo<MoveRefusal>& info) {
                             return std::string(info.param.label);
                         });

} // namespace
