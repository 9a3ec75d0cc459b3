// The example programs of examples/, run end to end through a shell on
// packages made here; the library itself then checks what they left.
#include "TestSupport.h"

#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalPart.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace opc::test;
using opc::interfaces::OpenMode;
using opc::zippackage::ZipPhysicalPackage;

namespace {

struct Result {
    int status;
    std::string out;
    std::string err;
};

const std::string typesHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                              "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";

class Examples : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef OPC_EXAMPLES_DIR
        GTEST_SKIP() << "the examples are not built here (OPC_BUILD_EXAMPLES=OFF)";
#endif
    }

    // Runs an example in the work folder, its two outputs kept apart.
    Result run(const std::string& program, const std::vector<std::string>& arguments = {}) {
#ifdef OPC_EXAMPLES_DIR
        std::string command = shellQuote(std::string(OPC_EXAMPLES_DIR) + "/" + program);
#else
        std::string command = program;
#endif
        for (const std::string& argument : arguments) {
            command += " " + shellQuote(argument);
        }
        const std::string out = work.file(".out");
        const std::string err = work.file(".err");
        const int status = runCommand("( (cd " + shellQuote(work.path()) + " && " + command + ") </dev/null >" +
                                      shellQuote(out) + " 2>" + shellQuote(err) + " )");
        return {status, readFile(out), readFile(err)};
    }

    // The bytes of every part (the content-types part included), by name.
    static std::vector<std::pair<std::string, std::string>> parts(const std::string& path) {
        ZipPhysicalPackage package(opc::toString(path, true));
        package.open(OpenMode::Read);
        std::vector<std::pair<std::string, std::string>> result;
        result.emplace_back("/[Content_Types].xml", readStream(*package.getContentTypeInputStream()));
        for (opc::interfaces::IPhysicalPart* part : package.getParts()) {
            result.emplace_back(opc::toASCIIString(part->getName()), readPart(*part));
        }
        package.close(true);
        return result;
    }

    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }

    TempDir work;
};

TEST_F(Examples, PrintTheirUsageWithoutArguments) {
    for (const char* program : {"opc_add_part", "opc_delete_part", "opc_progress", "opc_check_package"}) {
        const Result result = run(program);
        EXPECT_EQ(result.status, 2) << program;
        EXPECT_EQ(result.err.rfind(std::string("usage: ") + program + " PACKAGE", 0), 0u) << result.err;
        EXPECT_EQ(result.out, "") << program;
    }
}

TEST_F(Examples, AddPartWritesThePartAndOneOverrideForIt) {
    const std::string path = work.file("p.docx");
    writeZip(path, {item("[Content_Types].xml", typesHead + "</Types>"), item("word/document.xml", "<doc/>")});
    writeFile(work.file("chart.png"), "first image");
    ASSERT_EQ(run("opc_add_part", {"p.docx", "/word/media/chart.png", "chart.png", "image/x-first"}).status, 0);
    writeFile(work.file("chart.png"), "second image");
    const Result again = run("opc_add_part", {"p.docx", "/word/media/chart.png", "chart.png", "image/png"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "added /word/media/chart.png (image/png, 12 bytes) to p.docx\n");

    const auto saved = parts(path);
    ASSERT_EQ(saved.size(), 3u);
    const std::string& types = saved[0].second;
    EXPECT_EQ(count(types, "PartName=\"/word/media/chart.png\""), 1u) << types;
    EXPECT_NE(types.find("<Override PartName=\"/word/media/chart.png\" ContentType=\"image/png\"/></Types>"),
              std::string::npos)
        << types;
    EXPECT_EQ(types.find("image/x-first"), std::string::npos) << types;
    EXPECT_EQ(saved[1], (std::pair<std::string, std::string>("/word/document.xml", "<doc/>")));
    EXPECT_EQ(saved[2], (std::pair<std::string, std::string>("/word/media/chart.png", "second image")));
}

// An Override written with single quotes, as some writers do: a text search
// for PartName="..." misses it and leaves two Overrides for one part.
TEST_F(Examples, AddPartChangesAnOverrideWrittenWithSingleQuotes) {
    const std::string path = work.file("p.docx");
    writeZip(path,
             {item("[Content_Types].xml",
                   typesHead + "<Override PartName='/word/media/chart.png' ContentType='image/x-first'/></Types>"),
              item("word/document.xml", "<doc/>"), item("word/media/chart.png", "first image")});
    writeFile(work.file("chart.png"), "second image");
    const Result result = run("opc_add_part", {"p.docx", "/word/media/chart.png", "chart.png", "image/png"});
    ASSERT_EQ(result.status, 0) << result.err;

    const auto saved = parts(path);
    ASSERT_EQ(saved.size(), 3u);
    const std::string& types = saved[0].second;
    EXPECT_EQ(count(types, "/word/media/chart.png"), 1u) << types;
    EXPECT_EQ(count(types, "<Override"), 1u) << types;
    EXPECT_EQ(count(types, "image/png"), 1u) << types;
    EXPECT_EQ(types.find("image/x-first"), std::string::npos) << types;
    EXPECT_EQ(saved[2], (std::pair<std::string, std::string>("/word/media/chart.png", "second image")));
}

TEST_F(Examples, AddPartRefusesANameWithoutItsSlashAndLeavesTheFile) {
    const std::string path = work.file("p.docx");
    writePackage(path, {item("a.xml", "<a/>")});
    writeFile(work.file("x.xml"), "<x/>");
    const std::string before = readFile(path);
    const Result result = run("opc_add_part", {"p.docx", "word/x.xml", "x.xml", "application/xml"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("a part name starts with '/'"), std::string::npos) << result.err;
    EXPECT_EQ(readFile(path), before);
}

// Names the physical package would write wrong or unsafely, and the part
// that the library writes itself.
TEST_F(Examples, AddPartRefusesWhatItMayNotWriteAndLeavesTheFile) {
    const std::string path = work.file("p.docx");
    writePackage(path, {item("a.xml", "<a/>")});
    writeFile(work.file("x.xml"), "<x/>");
    const std::string before = readFile(path);
    struct Refusal {
        const char* part;
        int status;
        const char* message;
    };
    const Refusal refusals[] = {
        {"/word//x.xml", 2, "opc_add_part: /word//x.xml: it has an empty segment; a part name starts with '/'"},
        {"/../up.xml", 2, "opc_add_part: /../up.xml: it has a segment '..'; a part name starts with '/'"},
        {"/[Content_Types].xml", 1, "opc_add_part: p.docx: /[Content_Types].xml is written by the library\n"},
    };
    for (const Refusal& refusal : refusals) {
        const Result result = run("opc_add_part", {"p.docx", refusal.part, "x.xml", "application/xml"});
        EXPECT_EQ(result.status, refusal.status) << refusal.part;
        EXPECT_EQ(result.err.rfind(refusal.message, 0), 0u) << result.err;
        EXPECT_EQ(readFile(path), before) << refusal.part;
    }
}

TEST_F(Examples, DeletePartTakesItsOverrideAlongAndNamesWhatIsMissing) {
    const std::string path = work.file("p.docx");
    writeZip(path, {item("[Content_Types].xml",
                         typesHead + "<Override PartName=\"/docProps/thumbnail.jpeg\" ContentType=\"image/jpeg\"/>"
                                     "<Override PartName=\"/word/document.xml\" ContentType=\"application/x-doc\"/>"
                                     "</Types>"),
                    item("docProps/thumbnail.jpeg", "jpeg bytes"), item("word/document.xml", "<doc/>")});
    const Result deleted = run("opc_delete_part", {"p.docx", "/docProps/thumbnail.jpeg"});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "deleted /docProps/thumbnail.jpeg from p.docx\n");
    const auto saved = parts(path);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].second,
              typesHead + "<Override PartName=\"/word/document.xml\" ContentType=\"application/x-doc\"/></Types>");
    EXPECT_EQ(saved[1], (std::pair<std::string, std::string>("/word/document.xml", "<doc/>")));

    const std::string before = readFile(path);
    struct Refusal {
        const char* part;
        const char* message;
    };
    const Refusal refusals[] = {
        {"/docProps/thumbnail.jpeg", "opc_delete_part: p.docx: no part /docProps/thumbnail.jpeg\n"},
        {"docProps/thumbnail.jpeg", "opc_delete_part: p.docx: no part docProps/thumbnail.jpeg\n"},
        {"/[Content_Types].xml", "opc_delete_part: p.docx: every package keeps /[Content_Types].xml\n"},
    };
    for (const Refusal& refusal : refusals) {
        const Result result = run("opc_delete_part", {"p.docx", refusal.part});
        EXPECT_EQ(result.status, 1) << refusal.part;
        EXPECT_EQ(result.err, refusal.message);
        EXPECT_EQ(readFile(path), before) << refusal.part;
    }
    EXPECT_EQ(run("opc_delete_part", {"missing.docx", "/a.xml"}).err,
              "opc_delete_part: missing.docx: Package does not exist\n");
}

TEST_F(Examples, DeletePartRemovesTheRelationshipsThatPointAtIt) {
    const std::string path = work.file("p.docx");
    const std::string relationships =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "officeDocument\" Target=\"word/document.xml\"/>"
        "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
        "thumbnail\" Target=\"docProps/thumbnail.jpeg\"/></Relationships>";
    writeZip(path, {item("[Content_Types].xml", typesHead +
                                                    "<Default Extension=\"rels\" ContentType=\"application/"
                                                    "vnd.openxmlformats-package.relationships+xml\"/>"
                                                    "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/></Types>"),
                    item("_rels/.rels", relationships), item("docProps/thumbnail.jpeg", "jpeg bytes"),
                    item("word/document.xml", "<doc/>")});
    const Result deleted = run("opc_delete_part", {"p.docx", "/docProps/thumbnail.jpeg"});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "removes relationship rId2 of /\ndeleted /docProps/thumbnail.jpeg from p.docx\n");
    const auto saved = parts(path);
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[1].first, "/_rels/.rels");
    EXPECT_EQ(count(saved[1].second, "<Relationship "), 1u) << saved[1].second;
    EXPECT_EQ(saved[1].second.find("thumbnail"), std::string::npos) << saved[1].second;
    EXPECT_EQ(saved[2].first, "/word/document.xml");
}

TEST_F(Examples, InMemoryWritesReadsAndChangesPackagesInStrings) {
    const Result result = run("opc_in_memory");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(std::regex_replace(result.out, std::regex("[0-9]+ bytes"), "N bytes"),
              "new package: N bytes in memory\n"
              "  /greeting.txt: Hello\n"
              "changed package: N bytes in memory\n"
              "  /farewell.txt: Goodbye\n"
              "  /greeting.txt: Hello again\n");
}

TEST_F(Examples, SampleIsMadeListedAndChanged) {
    const Result result = run("opc_example");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(count(result.out, "\n  /word/document.xml "), 2u) << result.out;
    const auto saved = parts(work.file("example-package.zip"));
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[2], (std::pair<std::string, std::string>("/word/document.xml",
                                                             "<document>Hello again, with a longer text</document>")));
}

TEST_F(Examples, ProgressCountsUpToTheWholeCommit) {
    const std::string path = work.file("talk.pptx");
    writePackage(path, {item("ppt/media/image1.png", randomBytes(300000, 1)),
                        item("ppt/media/image2.png", randomBytes(300000, 2)), item("ppt/slide1.xml", "<s/>")});
    writeFile(work.file("new.png"), "a new image");
    const Result result = run("opc_progress", {"talk.pptx", "/ppt/media/image1.png", "new.png"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "replaced /ppt/media/image1.png in talk.pptx\n");

    std::istringstream lines(result.err);
    std::uint64_t lastDone = 0;
    std::uint64_t lastTotal = 0;
    std::size_t reports = 0;
    for (std::string line; std::getline(lines, line); ++reports) {
        unsigned long long done = 0;
        unsigned long long total = 0;
        int percent = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "saving: %d%% (%llu of %llu bytes)", &percent, &done, &total), 3) << line;
        EXPECT_GE(done, lastDone) << line;
        EXPECT_LE(done, total) << line;
        lastDone = done;
        lastTotal = total;
    }
    EXPECT_GE(reports, 2u) << result.err;
    EXPECT_EQ(lastDone, lastTotal) << result.err;
    EXPECT_GT(lastTotal, 300000u) << "the raw copy of image2.png alone moves that much";

    const auto saved = parts(path);
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(saved[1], (std::pair<std::string, std::string>("/ppt/media/image1.png", "a new image")));
    EXPECT_EQ(saved[2].second, randomBytes(300000, 2));
}

TEST_F(Examples, CheckPackageNamesTheFaultOfEachPackage) {
    writePackage(work.file("sound.docx"), {item("a.xml", "<a/>"), item("b.bin", "stored bytes", 0)});
    writeFile(work.file("text.docx"), "not an archive");
    writeZip(work.file("untyped.docx"), {item("a.xml", "<a/>")});
    // A stored item whose bytes no longer match its CRC-32.
    writePackage(work.file("damaged.docx"), {item("b.bin", "stored bytes", 0)});
    std::string damaged = readFile(work.file("damaged.docx"));
    const std::size_t at = damaged.find("stored bytes");
    ASSERT_NE(at, std::string::npos);
    damaged[at] = 'S';
    writeFile(work.file("damaged.docx"), damaged);

    const Result result =
        run("opc_check_package", {"sound.docx", "missing.docx", "text.docx", "untyped.docx", "damaged.docx"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "sound.docx: sound, 3 parts\n"
                          "missing.docx: Package does not exist (check the name)\n"
                          "text.docx: Could not open source package (the file is not a sound package)\n"
                          "untyped.docx: Content types stream does not exist (the file is not a sound package)\n"
                          "damaged.docx: Could not close zip entry for read (the file is not a sound package)\n");
    EXPECT_EQ(run("opc_check_package", {"sound.docx"}).status, 0);
}

} // namespace
