// Validation: each fault of a package that consumers reject gives its
// finding, with the part it is about; a sound package gives none.
#include "PackageFixtures.h"
#include "TestSupport.h"

#include <opc/package/Package.h>
#include <opc/package/Validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using opc::interfaces::OpenMode;
using opc::package::Finding;
using opc::package::Package;
using opc::test::item;
using opc::test::ItemSpec;
using opc::test::relationshipsXml;

using Items = std::vector<ItemSpec>;

// One way to spoil a sound package: make edits its items before they are written, and findings
// lists what validation must then report, in order. An empty part name marks a finding about the
// package as a whole.
struct Fault {
    const char* label;
    std::function<void(Items&)> make;
    std::vector<std::pair<std::string, std::string>> findings; // part, text
};

// Gives the first item of that name, by reference so that a fault can replace its data. The
// reference lasts only until the vector grows or shrinks. A missing name throws, so a changed
// fixture cannot quietly leave a fault unmade.
ItemSpec& named(Items& items, const std::string& name) {
    for (ItemSpec& item : items) {
        if (item.name == name) {
            return item;
        }
    }
    throw std::runtime_error("no item " + name);
}

// Removes each item of that name and keeps the order of the rest. Unlike named, it does nothing
// when there is no such item.
void drop(Items& items, const std::string& name) {
    items.erase(std::remove_if(items.begin(), items.end(), [&](const ItemSpec& item) { return item.name == name; }),
                items.end());
}

// Part names start with a slash, the item names given to named and drop do not. Both constants
// stand before the table because its rows copy them while it is initialized.
const std::string types = "/[Content_Types].xml";
const std::string documentRels = "/word/_rels/document.xml.rels";

// Rows are independent, as each starts from a fresh sound package. Byte positions in the texts
// count from zero: in the ill-formed relationships, the root's start tag takes 15 bytes and the
// child's 3, so the wrong name in the end tag, after its two opening characters, is at byte 20.
const Fault faults[] = {
    {"sound", [](Items&) {}, {}},
    {"names_equal_apart_from_case",
     [](Items& items) { items.push_back(item("WORD/Document.xml", "<w/>")); },
     {{"", "part names equal apart from ASCII case: /WORD/Document.xml, /word/document.xml"}}},
    {"item_twice",
     [](Items& items) { items.push_back(item("docProps/thumb.jpeg", "again")); },
     {{"/docProps/thumb.jpeg", "the archive holds more than one item of this name; only the last is read"}}},
    {"name_breaking_the_grammar",
     [](Items& items) { items.push_back(item("media./a.png", "PNG")); },
     {{"/media./a.png", "the part name is not a valid one: its segment 'media.' ends in '.'"}}},
    {"part_without_content_type",
     [](Items& items) { items.push_back(item("data/blob.bin", "x")); },
     {{"/data/blob.bin", "the part has no content type"}}},
    {"content_types_not_well_formed",
     [](Items& items) { named(items, "[Content_Types].xml").data = "<Types>"; },
     {{types, "not well-formed XML: Start-end tags mismatch at byte 6"}}},
    {"content_types_wrong_root",
     [](Items& items) { named(items, "[Content_Types].xml").data = "<Relationships/>"; },
     {{types, "the root element is <Relationships>, not <Types>"}}},
    {"two_overrides_for_one_part",
     [](Items& items) {
         // The two part names differ only in case and must count as one part; their different
         // content types make no second finding.
         named(items, "[Content_Types].xml").data =
             opc::test::contentTypesWith("<Override PartName=\"/docProps/thumb.jpeg\" ContentType=\"image/jpeg\"/>"
                                         "<Override PartName=\"/DOCPROPS/thumb.jpeg\" ContentType=\"image/png\"/>");
     },
     {{types, "more than one Override names the part /docProps/thumb.jpeg"}}},
    {"relationships_not_well_formed",
     [](Items& items) { named(items, "word/_rels/document.xml.rels").data = "<Relationships><a></b>"; },
     {{documentRels, "not well-formed XML: Start-end tags mismatch at byte 20"}}},
    {"relationships_wrong_root",
     [](Items& items) { named(items, "word/_rels/document.xml.rels").data = "<Types/>"; },
     {{documentRels, "the root element is <Types>, not <Relationships>"}}},
    {"id_used_twice",
     [](Items& items) {
         // Both targets exist, so the repeated Id is the only fault. The first is relative to the
         // folder of the source and means /word/media/pic.png; the second starts at the package
         // root.
         named(items, "word/_rels/document.xml.rels").data =
             relationshipsXml("<Relationship Id=\"rId5\" Type=\"http://t/image\" Target=\"media/pic.png\"/>"
                              "<Relationship Id=\"rId5\" Type=\"http://t/image\" Target=\"/docProps/thumb.jpeg\"/>");
     },
     {{documentRels, "more than one relationship has the Id rId5"}}},
    {"relationships_of_a_missing_source",
     [](Items& items) { items.push_back(item("word/_rels/gone.xml.rels", relationshipsXml(""))); },
     {{"/word/_rels/gone.xml.rels", "its source part /word/gone.xml does not exist"}}},
    {"target_missing",
     [](Items& items) { drop(items, "docProps/thumb.jpeg"); },
     {{"/_rels/.rels", "relationship rId2 targets /docProps/thumb.jpeg, which does not exist"}}},
    {"target_naming_no_part",
     [](Items& items) {
         // The first relationship is kept so that the main part is still found. The source of the
         // second is the package itself, so its target climbs above the root and cannot name a
         // part.
         named(items, "_rels/.rels").data = relationshipsXml(
             "<Relationship Id=\"rId1\" Type=\"http://t/officeDocument\" Target=\"word/document.xml\"/>"
             "<Relationship Id=\"rId2\" Type=\"http://t/thumbnail\" Target=\"../outside.jpeg\"/>");
     },
     {{"/_rels/.rels", "relationship rId2 has the target '../outside.jpeg', which names no part"}}},
    {"main_part_missing",
     [](Items& items) { drop(items, "word/document.xml"); },
     {{"/_rels/.rels", "relationship rId1 targets /word/document.xml, which does not exist"},
      {documentRels, "its source part /word/document.xml does not exist"},
      {"/word/media/_rels/pic.png.rels", "relationship rId1 targets /word/document.xml, which does not exist"},
      {"", "the package has no main part: its relationship rId1 names /word/document.xml"}}},
};

class ValidationTest : public ::testing::TestWithParam<Fault> {};

// Takes the whole path: items are edited, written as a real archive, opened for reading and
// validated.
TEST_P(ValidationTest, FindsEachFaultWithThePartItIsAbout) {
    Items items = opc::test::linkedDocument();
    GetParam().make(items);
    opc::test::TempDir dir;
    opc::test::writeZip(dir.file("p.docx"), items);
    Package package(dir.file("p.docx"), OpenMode::Read);
    std::vector<std::pair<std::string, std::string>> found;
    for (const Finding& finding : opc::package::validate(package)) {
        // Severity is checked here because the rows give only part and text.
        EXPECT_EQ(finding.severity, opc::package::Severity::Warning);
        found.emplace_back(finding.part, finding.text);
    }
    // Compares number, order and wording, so an extra finding fails too. The row without a main
    // part shows the order: broken relationships and the orphaned relationships part come first,
    // the finding about the package last.
    EXPECT_EQ(found, GetParam().findings);
}

INSTANTIATE_TEST_SUITE_P(Faults, ValidationTest, ::testing::ValuesIn(faults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.label); });

// verify reads every part once and hands the bytes over; a part that could
// not be read is left out of the checks.
TEST(ValidationBytesTest, ChecksTheBytesItIsGivenAndSkipsPartsThatCouldNotBeRead) {
    opc::test::TempDir dir;
    opc::test::writeZip(dir.file("p.docx"), opc::test::linkedDocument());
    Package package(dir.file("p.docx"), OpenMode::Read);
    std::vector<std::string> asked;
    // Stands in for the reader of parts and notes each name asked for. One relationships part gets
    // a start tag that is cut off; for the others, nullopt says that they could not be read.
    const auto bytes = [&](const std::string& name) -> std::optional<std::string> {
        asked.push_back(name);
        if (name == documentRels) {
            return std::string("<Relationships");
        }
        return std::nullopt;
    };
    // The archive itself is sound, so a finding can come only from the bytes that the function
    // returns.
    const std::vector<Finding> findings = opc::package::validate(package, bytes);
    // Stops the test on any other count, as the next line reads the first element. The unreadable
    // content types part must not be reported as missing or broken.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].part, documentRels);
    // Only the content types and the relationships parts are asked for, once each and in this
    // order; the content of the document and the images is not needed.
    EXPECT_EQ(asked, (std::vector<std::string>{types, "/_rels/.rels", documentRels, "/word/media/_rels/pic.png.rels"}));
}

TEST(ContentProblemTest, TellsBytesThatWouldBreakAPart) {
    // Each row holds part name, content type, bytes and the expected problem, empty for none. The
    // content types and relationships parts are judged by name, without a type. Other parts are
    // parsed only when their type is an XML one, so the same unclosed element passes as plain text
    // or without a type. Its three bytes put the mismatch at byte 2, the last one counted from
    // zero.
    const std::tuple<std::string, std::optional<std::string>, std::string, std::string> cases[] = {
        {types, std::nullopt, opc::test::contentTypesWith(""), ""},
        {types, std::nullopt, "<Relationships/>", "the root element is <Relationships>, not <Types>"},
        {"/_rels/.rels", std::nullopt, "", "not well-formed XML: No document element found at byte 0"},
        {"/_rels/.rels", std::nullopt, relationshipsXml(""), ""},
        {"/word/document.xml", opc::test::documentType, "", "not well-formed XML: No document element found at byte 0"},
        {"/word/document.xml", std::string("application/xml"), "<a>",
         "not well-formed XML: Start-end tags mismatch at byte 2"},
        {"/word/document.xml", std::string("text/plain"), "<a>", ""},
        {"/word/document.xml", std::nullopt, "<a>", ""},
        {"/media/a.png", std::string("image/png"), "", ""},
    };
    // The name and bytes go into the message because one part name occurs in several rows.
    for (const auto& entry : cases) {
        EXPECT_EQ(opc::package::contentProblem(std::get<0>(entry), std::get<1>(entry), std::get<2>(entry)),
                  std::get<3>(entry))
            << std::get<0>(entry) << " " << std::get<2>(entry);
    }
}

} // namespace
