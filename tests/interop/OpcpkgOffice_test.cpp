// opcpkg on documents made by python-docx, openpyxl and LibreOffice: after
// each change the peers that made them must still open them. python-docx
// and openpyxl read the result; LibreOffice converts it to PDF and
// pdftotext must find the text that is left. A run of LibreOffice takes a
// second or two, so each test converts once or twice.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace opc::test;

namespace {

std::string toolPath() {
    return binaryDir() + "/tools/opcpkg/opcpkg";
}

// A document with one paragraph and one picture (a PNG made here: python-docx
// reads image headers itself, without PIL).
const char* const makePictureDocx = R"(
import struct, sys, zlib, docx
def png(width, height):
    rows = b"".join(b"\x00" + bytes([200, 30, 30]) * width for _ in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png(40, 20))
d = docx.Document()
d.add_paragraph(sys.argv[3])
d.add_picture(sys.argv[2])
d.save(sys.argv[1])
)";

// The paragraphs' text and, per inline picture, its image bytes' length.
const char* const readDocx = R"(
import sys, docx
d = docx.Document(sys.argv[1])
print("|".join(p.text for p in d.paragraphs if p.text))
for shape in d.inline_shapes:
    blip = shape._inline.graphic.graphicData.pic.blipFill.blip
    if blip is None or blip.embed is None:
        print("picture without image")
    else:
        print("picture", len(d.part.related_parts[blip.embed].blob))
)";

const char* const makeXlsx = R"(
import sys, openpyxl
w = openpyxl.Workbook()
w.active["A1"] = sys.argv[2]
w.active["B2"] = 42
w.save(sys.argv[1])
)";

const char* const readXlsx = R"(
import sys, openpyxl
s = openpyxl.load_workbook(sys.argv[1]).active
print(s["A1"].value, s["B2"].value)
)";

// Two slides, each with its own text, as LibreOffice's flat presentation
// format; LibreOffice makes the .pptx from it.
const char* const twoSlides = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation>
  <draw:page draw:name="one"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm">
   <draw:text-box><text:p>First slide kept</text:p></draw:text-box></draw:frame></draw:page>
  <draw:page draw:name="two"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm">
   <draw:text-box><text:p>Second slide removed</text:p></draw:text-box></draw:frame></draw:page>
 </office:presentation></office:body></office:document>
)";

class OpcpkgOfficeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fileExists(toolPath())) {
            GTEST_SKIP() << "opcpkg was not built (OPC_BUILD_TOOLS=OFF): " << toolPath();
        }
    }

    // Runs opcpkg in the work folder; returns its exit status, with its
    // output in output.
    int opcpkg(const std::vector<std::string>& arguments, std::string* output = nullptr) {
        std::string command = "cd " + shellQuote(dir.path()) + " && " + shellQuote(toolPath());
        for (const std::string& argument : arguments) {
            command += " " + shellQuote(argument);
        }
        std::string text;
        const int status = runCommand(command, &text);
        if (output != nullptr) {
            *output = text;
        }
        return status;
    }

    std::string python(const char* script, const std::vector<std::string>& arguments) {
        std::string output;
        const int status = runPython(script, arguments, &output);
        EXPECT_EQ(status, 0) << output;
        return output;
    }

    static bool haveLibreOffice() { return haveProgram("soffice") && haveProgram("pdftotext"); }

    // LibreOffice converts file (in the work folder) to format; the path of
    // the result, or empty when it made none. Each run has a profile of its
    // own, so that tests running at once do not share one.
    std::string convert(const std::string& file, const std::string& format) {
        const std::string out = dir.file("converted");
        std::string log;
        runCommand("cd " + shellQuote(dir.path()) + " && soffice -env:UserInstallation=file://" +
                       shellQuote(profile.path()) + " --headless --convert-to " + format + " --outdir " +
                       shellQuote(out) + " " + shellQuote(file),
                   &log);
        const std::string result = out + "/" + file.substr(0, file.rfind('.')) + "." + format;
        EXPECT_TRUE(fileExists(result)) << log;
        return fileExists(result) ? result : std::string();
    }

    // The text of the PDF that LibreOffice makes of file.
    std::string pdfText(const std::string& file) {
        const std::string pdf = convert(file, "pdf");
        std::string text;
        if (!pdf.empty()) {
            runCommand("pdftotext " + shellQuote(pdf) + " -", &text);
        }
        return text;
    }

    // Each change must leave a package that verify finds sound and complete.
    void expectSound(const std::string& file) {
        std::string output;
        EXPECT_EQ(opcpkg({"verify", "--strict", file}, &output), 0) << output;
    }

    TempDir dir;
    TempDir profile;
};

TEST_F(OpcpkgOfficeTest, PruningTheThumbnailAndThePictureOfADocxKeepsItReadable) {
    python(makePictureDocx, {dir.file("report.docx"), dir.file("red.png"), "Quarterly figures"});
    const std::string original = readFile(dir.file("report.docx"));
    EXPECT_EQ(python(readDocx, {dir.file("report.docx")}),
              "Quarterly figures\npicture " + std::to_string(readFile(dir.file("red.png")).size()) + "\n");

    // Without a flag rm refuses and leaves the file byte for byte.
    std::string refusal;
    EXPECT_EQ(opcpkg({"rm", "report.docx", "docProps/thumbnail.jpeg"}, &refusal), 1);
    EXPECT_NE(refusal.find("/_rels/.rels: relationship rId"), std::string::npos) << refusal;
    EXPECT_EQ(readFile(dir.file("report.docx")), original);

    std::string output;
    ASSERT_EQ(opcpkg({"rm", "--prune", "report.docx", "docProps/thumbnail.jpeg"}, &output), 0) << output;
    expectSound("report.docx");
    EXPECT_EQ(python(readDocx, {dir.file("report.docx")}),
              "Quarterly figures\npicture " + std::to_string(readFile(dir.file("red.png")).size()) + "\n");

    ASSERT_EQ(opcpkg({"rm", "--prune", "report.docx", "word/media/*.png"}, &output), 0) << output;
    expectSound("report.docx");
    EXPECT_EQ(python(readDocx, {dir.file("report.docx")}), "Quarterly figures\npicture without image\n");

    if (!haveLibreOffice()) {
        GTEST_SKIP() << "soffice or pdftotext is not installed: LibreOffice's view was not checked";
    }
    EXPECT_NE(pdfText("report.docx").find("Quarterly figures"), std::string::npos);
}

TEST_F(OpcpkgOfficeTest, MovingThePictureOfADocxKeepsItShown) {
    python(makePictureDocx, {dir.file("report.docx"), dir.file("red.png"), "Picture moved"});
    std::string output;
    ASSERT_EQ(opcpkg({"mv", "report.docx", "word/media/image1.png", "word/pictures/logo.png"}, &output), 0) << output;
    expectSound("report.docx");
    ASSERT_EQ(opcpkg({"cat", "report.docx", "word/pictures/logo.png"}, &output), 0);
    EXPECT_EQ(output, readFile(dir.file("red.png")));
    EXPECT_EQ(python(readDocx, {dir.file("report.docx")}),
              "Picture moved\npicture " + std::to_string(readFile(dir.file("red.png")).size()) + "\n");

    if (!haveLibreOffice()) {
        GTEST_SKIP() << "soffice or pdftotext is not installed: LibreOffice's view was not checked";
    }
    EXPECT_NE(pdfText("report.docx").find("Picture moved"), std::string::npos);
    // LibreOffice finds the picture under its new name: its own copy of the
    // document holds it.
    const std::string copy = convert("report.docx", "odt");
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(python("import sys, zipfile\n"
                     "print(sum(n.startswith('Pictures/') for n in zipfile.ZipFile(sys.argv[1]).namelist()))\n",
                     {copy}),
              "1\n");
}

TEST_F(OpcpkgOfficeTest, PruningASlideLeavesAPresentationOfTheOthers) {
    if (!haveLibreOffice()) {
        GTEST_SKIP() << "soffice or pdftotext is not installed: the presentation cannot be made";
    }
    writeFile(dir.file("deck.fodp"), twoSlides);
    const std::string made = convert("deck.fodp", "pptx");
    ASSERT_FALSE(made.empty());
    writeFile(dir.file("deck.pptx"), readFile(made));
    const std::string original = readFile(dir.file("deck.pptx"));

    std::string output;
    EXPECT_EQ(opcpkg({"rm", "deck.pptx", "ppt/slides/slide2.xml"}, &output), 1);
    EXPECT_EQ(readFile(dir.file("deck.pptx")), original);
    ASSERT_EQ(opcpkg({"rm", "--prune", "deck.pptx", "ppt/slides/slide2.xml"}, &output), 0) << output;
    expectSound("deck.pptx");
    ASSERT_EQ(opcpkg({"ls", "deck.pptx"}, &output), 0);
    EXPECT_EQ(output.find("slide2.xml"), std::string::npos) << output; // the slide and its relationships
    ASSERT_EQ(opcpkg({"cat", "deck.pptx", "ppt/presentation.xml"}, &output), 0);
    // One slide list entry is left, for the slide that is left.
    std::size_t entries = 0;
    for (std::size_t at = output.find("<p:sldId "); at != std::string::npos; at = output.find("<p:sldId ", at + 1)) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << output;

    const std::string text = pdfText("deck.pptx");
    EXPECT_NE(text.find("First slide kept"), std::string::npos) << text;
    EXPECT_EQ(text.find("Second slide removed"), std::string::npos) << text;
}

TEST_F(OpcpkgOfficeTest, MovingAndPruningPartsOfAnXlsxKeepsItReadable) {
    python(makeXlsx, {dir.file("book.xlsx"), "Sales total"});
    std::string output;
    ASSERT_EQ(opcpkg({"mv", "book.xlsx", "xl/worksheets/sheet1.xml", "xl/sheets/first.xml"}, &output), 0) << output;
    ASSERT_EQ(opcpkg({"rm", "--prune", "book.xlsx", "docProps/app.xml"}, &output), 0) << output;
    expectSound("book.xlsx");
    EXPECT_EQ(python(readXlsx, {dir.file("book.xlsx")}), "Sales total 42\n");

    if (!haveLibreOffice()) {
        GTEST_SKIP() << "soffice or pdftotext is not installed: LibreOffice's view was not checked";
    }
    EXPECT_NE(pdfText("book.xlsx").find("Sales total"), std::string::npos);
}

} // namespace
