// The package layer's Package: parts with content types read once,
// creating, deleting and moving parts with their Overrides, relationships of
// the package and of parts, the streams and the commit through the physical
// package.
#include "PackageFixtures.h"
#include "TestSupport.h"

#include <opc/core/Exception.h>
#include <opc/package/Package.h>
#include <opc/package/PartName.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using opc::interfaces::OpenMode;
using opc::package::ContentTypes;
using opc::package::Package;
using opc::package::RelationshipEntry;
using opc::test::documentType;
using opc::test::linkedDocument;

// GoogleTest builds a new fixture object for each test, so a test starts with its own directory
// and can commit, break or replace files without another test seeing it.
class PackageTest : public ::testing::Test {
protected:
    // The file name is fixed, so a second call in one test would write the original doc.docx over
    // whatever was committed. Tests that reopen the file therefore keep the returned path instead
    // of calling this again.
    std::string linked() {
        const std::string path = dir.file("doc.docx");
        opc::test::writeZip(path, linkedDocument());
        return path;
    }

    // As a member it outlives the Package objects local to a test body, so they are closed before
    // the directory object is destroyed.
    opc::test::TempDir dir;
};

TEST_F(PackageTest, ListsThePartsWithTheirContentTypesAndDetails) {
    Package package(linked(), OpenMode::Read);
    // Names come sorted by character code, in which '_' precedes the lower-case letters:
    // /word/_rels/ stands before /word/document.xml. The content types part is absent from this
    // list although hasPart below finds it.
    EXPECT_EQ(package.partNames(), (std::vector<std::string>{"/_rels/.rels", "/docProps/thumb.jpeg",
                                                             "/word/_rels/document.xml.rels", "/word/document.xml",
                                                             "/word/media/_rels/pic.png.rels", "/word/media/pic.png"}));
    EXPECT_EQ(package.contentTypeOf("/word/document.xml"), documentType);
    EXPECT_EQ(package.contentTypeOf("/word/media/pic.png"), "image/png");
    // The content type lookup ignores case, while hasPart wants the exact spelling. findPart
    // bridges the two: it takes a name in any case and returns the spelling stored in the package,
    // or nothing.
    EXPECT_EQ(package.contentTypeOf("/WORD/MEDIA/PIC.PNG"), "image/png");
    EXPECT_EQ(package.contentTypeOf("/docProps/thumb.jpeg"), "image/jpeg");
    EXPECT_TRUE(package.hasPart(opc::package::contentTypesPartName));
    EXPECT_FALSE(package.hasPart("/word/Document.xml"));
    EXPECT_EQ(package.findPart("/word/Document.xml"), "/word/document.xml");
    EXPECT_FALSE(package.findPart("/word/other.xml"));

    const opc::package::PartDetails details = package.detailsOf("/word/document.xml");
    EXPECT_EQ(details.contentType, documentType);
    // Method 8 is deflate in the ZIP format, so the compressed and the uncompressed size are
    // separate figures and are checked against separate sources.
    EXPECT_EQ(details.zip.method, 8);
    EXPECT_EQ(details.zip.uncompressedSize, package.read("/word/document.xml").size());
    // The physical package takes UTF-16 names, unlike the layer above it, hence the u prefix.
    EXPECT_EQ(details.compressedSize, package.physical().getCompressedSize(u"/word/document.xml"));
    // Without this the equality above would also hold if both sides reported zero.
    EXPECT_GT(details.compressedSize, 0u);
    opc::test::expectOpcException([&] { package.detailsOf("/none.xml"); }, "Part does not exist");
}

TEST_F(PackageTest, RelationshipsOfThePackageAndOfAPartWithWhereTheyLead) {
    Package package(linked(), OpenMode::Read);
    // "/" names the package itself as the source. Its relationships are stored in /_rels/.rels, as
    // a part's are in the _rels folder beside that part.
    const std::vector<RelationshipEntry> own = package.relationshipsOf("/");
    // An ASSERT rather than an EXPECT, because the indexing that follows would run past the end of
    // a shorter vector.
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].relationshipsPart, "/_rels/.rels");
    EXPECT_EQ(own[0].source, "/");
    EXPECT_EQ(own[0].relationship.id, "rId1");
    // targetPart is the resolved, absolute part name, whereas relationship.target holds the text
    // as stored, which may be relative.
    EXPECT_EQ(own[0].targetPart, "/word/document.xml");
    EXPECT_EQ(own[1].targetPart, "/docProps/thumb.jpeg");

    const std::vector<RelationshipEntry> document = package.relationshipsOf("/word/document.xml");
    ASSERT_EQ(document.size(), 2u);
    EXPECT_EQ(document[0].source, "/word/document.xml");
    EXPECT_EQ(document[0].relationship.type, "http://t/image");
    EXPECT_EQ(document[0].relationship.targetMode, "Internal");
    EXPECT_EQ(document[0].targetPart, "/word/media/pic.png");
    EXPECT_TRUE(document[1].relationship.external());
    // An external target lies outside the package, so there is no part name to resolve it to.
    EXPECT_FALSE(document[1].targetPart);

    // The thumbnail has no relationships part. That counts as having no relationships and is not
    // an error.
    EXPECT_TRUE(package.relationshipsOf("/docProps/thumb.jpeg").empty());
    EXPECT_EQ(
        package.relationshipsPartNames(),
        (std::vector<std::string>{"/_rels/.rels", "/word/_rels/document.xml.rels", "/word/media/_rels/pic.png.rels"}));

    // The reverse lookup goes through the relationships parts and compares resolved targets
    // without regard to case. The package and pic.png both point at the document, and the results
    // follow the order of the relationships part names.
    const std::vector<RelationshipEntry> toDocument = package.relationshipsTo("/WORD/document.xml");
    ASSERT_EQ(toDocument.size(), 2u);
    EXPECT_EQ(toDocument[0].relationshipsPart, "/_rels/.rels");
    EXPECT_EQ(toDocument[1].relationshipsPart, "/word/media/_rels/pic.png.rels");
    EXPECT_TRUE(package.relationshipsTo("/none.xml").empty());
}

TEST_F(PackageTest, ARelationshipsPartThatIsNoneIsToldNotListed) {
    std::vector<opc::test::ItemSpec> items = linkedDocument();
    // Item 3 is the relationships part of /word/document.xml. The new text is well-formed XML with
    // the wrong root element, so what fails is the check of the root and not the parsing.
    items[3].data = "<Types/>";
    opc::test::writeZip(dir.file("broken.docx"), items);
    Package package(dir.file("broken.docx"), OpenMode::Read);
    // The same fault shows in three ways: as text here, as an exception when that part's
    // relationships are asked for directly, and as a silent skip in the search across the package.
    EXPECT_EQ(package.relationshipsProblem("/word/_rels/document.xml.rels"),
              "the root element is <Types>, not <Relationships>");
    EXPECT_THROW(package.relationshipsOf("/word/document.xml"), opc::package::XmlError);
    // The picture was reached from the broken part, so nothing leads to it now. The document keeps
    // both of its incoming relationships, since they are stored in the two intact parts.
    EXPECT_EQ(package.relationshipsTo("/word/media/pic.png").size(), 0u);
    EXPECT_EQ(package.relationshipsTo("/word/document.xml").size(), 2u);
}

// A new part gets the matching Default where there is one, else an
// Override; names the physical package would write wrong, or that equal
// another's apart from case, are refused with nothing changed.
TEST_F(PackageTest, CreatedPartsRegisterTheirContentTypes) {
    const std::string path = linked();
    {
        // The block ends the writing Package before the file is opened again, so the checks below
        // read what the commit put on disk and not state held in memory.
        Package package(path, OpenMode::ReadWrite);
        package.addPart("/word/media/two.png", "image/png", "second picture");
        package.addPart("/word/media/three.png", "image/x-special", "third picture");
        package.addPart("/custom/data.bin", "application/x-data", "data");
        // The route for content that is written after creation: the part and its type are
        // registered first, then the bytes go through what createPart returns.
        opc::test::writePart(package.createPart("/custom/streamed.xml", "application/xml"), "<streamed/>");
        // Three kinds of refusal follow: an empty segment between two slashes, a missing leading
        // slash, and a valid name that differs from /word/document.xml in case alone.
        opc::test::expectOpcException([&] { package.addPart("/a//b.xml", "application/xml", ""); },
                                      "Invalid part name");
        opc::test::expectOpcException([&] { package.addPart("word/x.xml", "application/xml", ""); },
                                      "Invalid part name");
        opc::test::expectOpcException([&] { package.addPart("/WORD/Document.xml", "application/xml", ""); },
                                      "Part already exists");
        package.commit();
    }
    Package package(path, OpenMode::Read);
    EXPECT_EQ(package.read("/word/media/two.png"), "second picture");
    EXPECT_EQ(package.read("/custom/streamed.xml"), "<streamed/>");
    EXPECT_EQ(package.contentTypeOf("/word/media/two.png"), "image/png");
    // The png Default would make this image/png, so the different type survives only through an
    // Override.
    EXPECT_EQ(package.contentTypeOf("/word/media/three.png"), "image/x-special");
    EXPECT_EQ(package.contentTypeOf("/custom/data.bin"), "application/x-data");
    std::vector<std::string> overrides;
    for (const ContentTypes::Override& entry : package.contentTypes().overrides()) {
        overrides.push_back(entry.partName);
    }
    // The first two were in the package before. Of the four new parts, two.png matches the png
    // Default and streamed.xml the xml one, which leaves two new Overrides, appended in the order
    // the parts were added.
    EXPECT_EQ(overrides, (std::vector<std::string>{"/word/document.xml", "/docProps/thumb.jpeg",
                                                   "/word/media/three.png", "/custom/data.bin"}));
    EXPECT_FALSE(package.hasPart("/a//b.xml"));
}

TEST_F(PackageTest, DeletedAndMovedPartsTakeTheirOverridesAlong) {
    const std::string path = linked();
    {
        Package package(path, OpenMode::ReadWrite);
        package.deletePart("/docProps/thumb.jpeg");
        package.movePart("/word/document.xml", "/word/main.xml");
        // Typed by the Default of its extension, and another Default for the
        // new one: the part gets an Override to keep its type.
        package.movePart("/word/media/pic.png", "/word/media/pic.xml");
        // A move is refused when the new name is taken or invalid, here by a ".." segment, and
        // /word/main.xml stays where it was, as the reopened package shows.
        opc::test::expectOpcException([&] { package.movePart("/word/main.xml", "/_rels/.rels"); },
                                      "Part already exists");
        opc::test::expectOpcException([&] { package.movePart("/word/main.xml", "/../main.xml"); }, "Invalid part name");
        // Deletion takes effect in this Package at once, before the commit, so a second one finds
        // no part.
        opc::test::expectOpcException([&] { package.deletePart("/docProps/thumb.jpeg"); }, "Part does not exist");
        package.commit();
    }
    Package package(path, OpenMode::Read);
    EXPECT_FALSE(package.hasPart("/docProps/thumb.jpeg"));
    EXPECT_EQ(package.contentTypeOf("/word/main.xml"), documentType);
    // The xml Default would otherwise have turned the picture into application/xml just because
    // its extension changed.
    EXPECT_EQ(package.contentTypeOf("/word/media/pic.xml"), "image/png");
    EXPECT_EQ(package.read("/word/media/pic.xml"), "PNG bytes");
    const ContentTypes& types = package.contentTypes();
    // An Override left behind would name a part that no longer exists, and would give its type to
    // a later part of that name.
    EXPECT_FALSE(types.hasOverride("/docProps/thumb.jpeg"));
    EXPECT_FALSE(types.hasOverride("/word/document.xml"));
}

TEST_F(PackageTest, RelationshipsAreAddedRemovedAndRetargeted) {
    const std::string path = linked();
    {
        Package package(path, OpenMode::ReadWrite);
        // New ids fill free numbers from the bottom and do not continue after the highest: the
        // document already uses rId5, yet it gets rId1 and then rId2.
        EXPECT_EQ(package.addRelationship("/word/document.xml", "http://t/image", "/docProps/thumb.jpeg"), "rId1");
        // The last argument marks the target as external, so it is stored exactly as given and not
        // made relative to the source.
        EXPECT_EQ(package.addRelationship("/word/document.xml", "http://t/hyperlink", "https://example.org/x", true),
                  "rId2");
        // The new target need not exist: no /word/pictures/p.png is in the package. An unknown id
        // is answered with false and not with an exception, and so is a removal from a part
        // without relationships.
        EXPECT_TRUE(package.retarget("/word/document.xml", "rId5", "/word/pictures/p.png"));
        EXPECT_FALSE(package.retarget("/word/document.xml", "rId9", "/x.png"));
        EXPECT_TRUE(package.removeRelationship("/", "rId2"));
        EXPECT_FALSE(package.removeRelationship("/docProps/thumb.jpeg", "rId1"));
        // A part without relationships gets a relationships part.
        EXPECT_EQ(package.addRelationship("/docProps/thumb.jpeg", "http://t/source", "/word/document.xml"), "rId1");
        package.commit();
    }
    Package package(path, OpenMode::Read);
    const std::vector<RelationshipEntry> document = package.relationshipsOf("/word/document.xml");
    // Two relationships from before plus two added, which go to the end. Retargeting changes an
    // entry in place, so rId5 is still the first.
    ASSERT_EQ(document.size(), 4u);
    // Callers pass absolute part names, but the stored target is relative to the source's folder.
    // From /word/, /word/pictures/p.png becomes pictures/p.png, and /docProps/thumb.jpeg needs a
    // "../" first.
    EXPECT_EQ(document[0].relationship.target, "pictures/p.png");
    EXPECT_EQ(document[2].relationship.target, "../docProps/thumb.jpeg");
    EXPECT_EQ(document[2].targetPart, "/docProps/thumb.jpeg");
    EXPECT_EQ(document[3].relationship.target, "https://example.org/x");
    EXPECT_TRUE(document[3].relationship.external());
    ASSERT_EQ(package.relationshipsOf("/").size(), 1u);
    const std::vector<RelationshipEntry> thumb = package.relationshipsOf("/docProps/thumb.jpeg");
    ASSERT_EQ(thumb.size(), 1u);
    EXPECT_EQ(thumb[0].relationshipsPart, "/docProps/_rels/thumb.jpeg.rels");
    EXPECT_EQ(thumb[0].relationship.target, "../word/document.xml");
    // The rels Default types the new relationships part: no Override.
    EXPECT_FALSE(package.contentTypes().hasOverride("/docProps/_rels/thumb.jpeg.rels"));
}

// The physical package alone commits a Write-mode package whose caller
// wrote no content types with an empty [Content_Types].xml; the layer never
// does.
TEST_F(PackageTest, AWriteModePackageIsNeverCommittedWithoutContentTypes) {
    for (const bool withPart : {false, true}) {
        SCOPED_TRACE(withPart ? "with a part" : "without parts");
        // Both rounds share one directory, so they use different names and neither opens the
        // other's file.
        const std::string path = dir.file(withPart ? "new.docx" : "empty.docx");
        {
            Package package(path, OpenMode::Write);
            if (withPart) {
                package.addPart("/word/document.xml", documentType, "<document/>");
                package.addRelationship("/", "http://t/officeDocument", "/word/document.xml");
            }
            package.commit();
        }
        Package package(path, OpenMode::Read);
        // The raw text is checked for the namespace first, then parsed, so an item that is present
        // but empty fails here.
        const std::string types = package.read(opc::package::contentTypesPartName);
        EXPECT_NE(types.find("<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\""),
                  std::string::npos)
            << types;
        EXPECT_NO_THROW(ContentTypes{types});
        if (withPart) {
            EXPECT_EQ(package.contentTypeOf("/word/document.xml"), documentType);
            // Nobody added this part by name: addRelationship created it, and it must have a
            // content type as well.
            EXPECT_TRUE(package.contentTypeOf("/_rels/.rels"));
            EXPECT_EQ(package.relationshipsOf("/").at(0).relationship.target, "word/document.xml");
        }
    }
}

// An existing empty content-types item is a fault to tell when read, and a
// commit through the layer replaces it with a document.
TEST_F(PackageTest, AnEmptyContentTypesItemIsToldAndReplacedAtTheCommit) {
    std::vector<opc::test::ItemSpec> items = linkedDocument();
    // Item 0 is the content types item. It stays in the archive with no bytes, which differs from
    // a package that lacks it.
    items[0].data = "";
    const std::string path = dir.file("empty-types.docx");
    opc::test::writeZip(path, items);
    {
        Package package(path, OpenMode::ReadWrite);
        // Asking for the whole document throws, while asking for one part's type gives an empty
        // result. Neither call stops the commit that follows.
        EXPECT_THROW(package.contentTypes(), opc::package::XmlError);
        EXPECT_FALSE(package.contentTypeOf("/word/document.xml"));
        package.commit();
    }
    Package package(path, OpenMode::Read);
    // The replacement starts out empty: no Overrides are invented for the parts already there, so
    // they remain without the types they had.
    EXPECT_TRUE(package.contentTypes().overrides().empty());
    EXPECT_NE(package.read(opc::package::contentTypesPartName).find("<Types "), std::string::npos);
}

TEST_F(PackageTest, PartsAsStreamsAndWholeBytes) {
    const std::string path = linked();
    {
        Package package(path, OpenMode::ReadWrite);
        // Extraction with >> stops at white space, so "PNG bytes" yields "PNG". This stream is
        // still open while the part is rewritten below.
        std::unique_ptr<std::istream> in = package.openInput("/word/media/pic.png");
        std::string word;
        *in >> word;
        EXPECT_EQ(word, "PNG");
        {
            // The inner block destroys the output stream, which completes the part, before it is
            // read back. The new bytes are then visible without a commit.
            std::unique_ptr<std::ostream> out = package.openOutput("/word/media/pic.png");
            *out << "new " << 42;
        }
        EXPECT_EQ(package.read("/word/media/pic.png"), "new 42");
        // openOutput rewrites a part that exists and does not create one; createPart is the call
        // for that.
        EXPECT_THROW(package.openOutput("/none.png"), opc::Exception);
        package.commit();
    }
    Package package(path, OpenMode::Read);
    EXPECT_EQ(package.read("/word/media/pic.png"), "new 42");
    opc::test::expectOpcException([&] { package.read("/none.png"); }, "Part does not exist");
}

TEST_F(PackageTest, PartInformationFromALevelAndAClockTime) {
    std::tm local{};
    // std::tm counts years from 1900 and months from zero, so 5 is June and must come back as
    // month 6.
    local.tm_year = 2021 - 1900;
    local.tm_mon = 5;
    local.tm_mday = 7;
    local.tm_hour = 8;
    local.tm_min = 9;
    local.tm_sec = 10;
    // A negative value lets mktime work out whether daylight saving applies. The fields are local
    // time on the way in and out, so the test does not depend on the time zone of the machine.
    local.tm_isdst = -1;
    const auto time = std::chrono::system_clock::from_time_t(std::mktime(&local));
    const opc::zippackage::ZipPartDetails stored = opc::package::partInfo(0, time).getDetails();
    EXPECT_EQ(stored.level, 0);
    EXPECT_EQ(stored.year, 2021u);
    EXPECT_EQ(stored.month, 6u);
    EXPECT_EQ(stored.day, 7u);
    EXPECT_EQ(stored.hour, 8u);
    EXPECT_EQ(stored.minute, 9u);
    EXPECT_EQ(stored.second, 10u);
    EXPECT_EQ(opc::package::partInfo(9, time).getDetails().level, 9);
    // -1 is zlib's value for its default level and is passed on unchanged. The accepted levels end
    // at 9, and 10 is refused below.
    EXPECT_EQ(opc::package::partInfo(-1, time).getDetails().level, -1);
    EXPECT_TRUE(opc::package::partInfo(6, time, true).getDetails().zip64);
    // Before what an MS-DOS date holds: the first day it does.
    const opc::zippackage::ZipPartDetails early =
        opc::package::partInfo(-1, std::chrono::system_clock::from_time_t(0)).getDetails();
    // Clock value 0 falls in 1970, or late 1969 in zones west of Greenwich. Either way the date is
    // raised to 1 January 1980 and not wrapped round.
    EXPECT_EQ(early.year, 1980u);
    EXPECT_EQ(early.month, 1u);
    EXPECT_EQ(early.day, 1u);
    EXPECT_THROW(opc::package::partInfo(10, time), opc::Exception);
}

// A Package may work through a physical package that the caller opened.
TEST_F(PackageTest, WorksThroughAPhysicalPackageTheCallerOpened) {
    const std::string path = linked();
    // This is the file linked() has just written, named in UTF-16 as the physical package expects.
    opc::zippackage::ZipPhysicalPackage physical(dir.file16("doc.docx"));
    physical.open(OpenMode::ReadWrite);
    {
        // Built from a reference, the Package borrows the physical package, so the caller stays in
        // charge of closing it.
        Package package(physical);
        package.deletePart("/docProps/thumb.jpeg");
    }
    // Destroyed without a commit, the Package leaves the physical package
    // open with the physical change made.
    EXPECT_TRUE(physical.isOpen());
    EXPECT_EQ(physical.getPart(u"/docProps/thumb.jpeg"), nullptr);
    // Closing with true abandons the uncommitted deletion, which is why the thumbnail is there
    // again when the file is reopened.
    physical.close(true);
    Package package(path, OpenMode::Read);
    EXPECT_TRUE(package.hasPart("/docProps/thumb.jpeg"));
}

// After commit() every call but physical() refuses with one message: a part
// added then would otherwise be dropped without a word. None of them writes
// to the file, nor does the Package going after them.
struct CallAfterCommit {
    const char* name;
    std::function<void(Package&)> call;
};

const CallAfterCommit callsAfterCommit[] = {
    {"partNames", [](Package& p) { p.partNames(); }},
    {"hasPart", [](Package& p) { p.hasPart("/word/document.xml"); }},
    {"findPart", [](Package& p) { p.findPart("/WORD/document.xml"); }},
    {"namesEqualApartFromCase", [](Package& p) { p.namesEqualApartFromCase(); }},
    {"contentTypeOf", [](Package& p) { p.contentTypeOf("/word/document.xml"); }},
    {"detailsOf", [](Package& p) { p.detailsOf("/word/document.xml"); }},
    {"contentTypes", [](Package& p) { p.contentTypes(); }},
    {"editContentTypes", [](Package& p) { p.editContentTypes().setOverride("/a.xml", "application/xml"); }},
    {"read", [](Package& p) { p.read("/word/document.xml"); }},
    {"openInput", [](Package& p) { p.openInput("/word/document.xml"); }},
    {"write", [](Package& p) { p.write("/word/document.xml", "<changed/>"); }},
    {"openOutput", [](Package& p) { *p.openOutput("/word/document.xml") << "<changed/>"; }},
    {"createPart", [](Package& p) { p.createPart("/late.xml", "application/xml"); }},
    {"addPart", [](Package& p) { p.addPart("/late.xml", "application/xml", "<late/>"); }},
    {"deletePart", [](Package& p) { p.deletePart("/docProps/thumb.jpeg"); }},
    {"movePart", [](Package& p) { p.movePart("/docProps/thumb.jpeg", "/docProps/moved.jpeg"); }},
    {"relationshipsPartNames", [](Package& p) { p.relationshipsPartNames(); }},
    {"relationshipsProblem", [](Package& p) { p.relationshipsProblem("/_rels/.rels"); }},
    {"relationshipsOf", [](Package& p) { p.relationshipsOf("/"); }},
    {"relationshipsIn", [](Package& p) { p.relationshipsIn("/_rels/.rels"); }},
    {"relationshipsTo", [](Package& p) { p.relationshipsTo("/word/document.xml"); }},
    {"editRelationships", [](Package& p) { p.editRelationships("/late.xml"); }},
    {"addRelationship", [](Package& p) { p.addRelationship("/", "http://t/late", "/word/document.xml"); }},
    {"removeRelationship", [](Package& p) { p.removeRelationship("/", "rId1"); }},
    {"retarget", [](Package& p) { p.retarget("/", "rId1", "/docProps/thumb.jpeg"); }},
    {"commit", [](Package& p) { p.commit(); }},
};

class CommittedPackage : public PackageTest, public ::testing::WithParamInterface<CallAfterCommit> {};

TEST_P(CommittedPackage, RefusesEveryCallAndWritesNothing) {
    const std::string path = linked();
    std::string committed;
    {
        Package package(path, OpenMode::ReadWrite);
        package.addPart("/before.xml", "application/xml", "<before/>");
        package.commit();
        committed = opc::test::readFile(path);
        opc::test::expectOpcException([&] { GetParam().call(package); }, "Package is closed");
        EXPECT_FALSE(package.physical().isOpen());
    }
    EXPECT_EQ(opc::test::readFile(path), committed);
    EXPECT_EQ(opc::test::entriesOf(dir.path()), (std::set<std::string>{"doc.docx"}));
    Package again(path, OpenMode::Read);
    EXPECT_EQ(again.read("/before.xml"), "<before/>");
    EXPECT_FALSE(again.hasPart("/late.xml"));
}

INSTANTIATE_TEST_SUITE_P(EveryCall, CommittedPackage, ::testing::ValuesIn(callsAfterCommit),
                         [](const auto& info) { return std::string(info.param.name); });

// A commit that fails closes the Package as well: the physical package is
// closed then too, and what was added after it would be lost just the same.
TEST_F(PackageTest, AFailedCommitClosesThePackageToo) {
    const std::string path = linked();
    const std::string before = opc::test::readFile(path);
    Package package(path, OpenMode::ReadWrite);
    package.addPart("/before.xml", "application/xml", "<before/>");
    opc::test::writeFile(path, before + "changed by another program");
    EXPECT_THROW(package.commit(), opc::Exception);
    opc::test::expectOpcException([&] { package.addPart("/late.xml", "application/xml", "<late/>"); },
                                  "Package is closed");
    opc::test::expectOpcException([&] { package.commit(); }, "Package is closed");
    EXPECT_EQ(opc::test::readFile(path), before + "changed by another program");
}

} // namespace
