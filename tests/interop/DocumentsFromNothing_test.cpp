// Office documents made from nothing through the package layer alone (a
// word-processing document with a picture, a workbook of two sheets, a
// presentation of two slides), then opened by the peers that users open them
// with: python-docx, openpyxl and python-pptx where Debian has them, and
// LibreOffice, whose PDF must show the text put in.
#include "TestSupport.h"

#include <opc/package/Package.h>
#include <opc/package/Validation.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using opc::interfaces::OpenMode;
using opc::package::Package;

// The trailing slash matters: a short kind such as "image", "worksheet" or "slideLayout" is
// appended directly to make the full relationship type.
const std::string relationshipTypes = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
// Built from the constant above while the program starts, so it has to stay below it.
const std::string officeDocument = relationshipTypes + "officeDocument";
// Both declarations begin with a space and close no tag, so the string goes right after an element
// name or another attribute, and whoever appends it supplies the ">".
const std::string namespaces = R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
                               R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

// A 1x1 red PNG.
const std::string picture("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
                          "\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63"
                          "\xf8\xcf\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae"
                          "\x42\x60\x82",
                          69);

// Every document starts so: the Defaults of its relationships parts and
// plain XML parts; each part of another type gets its Override from addPart.
void addCommonDefaults(Package& package) {
    package.editContentTypes().setDefault("rels", "application/vnd.openxmlformats-package.relationships+xml");
    package.editContentTypes().setDefault("xml", "application/xml");
}

// The picture's relationship is made before the main part's XML is put together, because the XML
// has to quote the id that addRelationship returns. Nothing is added after commit.
void makeDocx(const std::string& path) {
    Package package(path, OpenMode::Write);
    addCommonDefaults(package);
    package.editContentTypes().setDefault("png", "image/png");
    // One name serves as the target of the package's own relationship, the source of the picture's
    // relationship and the name of the part added last. The three must agree, or a reader
    // following the relationships would not reach the picture.
    const std::string main = "/word/document.xml";
    package.addRelationship("/", officeDocument, main);
    package.addPart("/word/media/image1.png", "image/png", picture);
    // The returned id goes into r:embed of the blip below. That attribute is the only link from
    // the drawing to the picture's bytes; the name "image1.png" inside the drawing is just a
    // label.
    const std::string image = package.addRelationship(main, relationshipTypes + "image", "/word/media/image1.png");
    package.addPart(
        main, "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
        R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")" + namespaces +
            R"( xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing")"
            R"( xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><w:body>)"
            R"(<w:p><w:r><w:t>Written from nothing by the package layer</w:t></w:r></w:p>)"
            R"(<w:p><w:r><w:drawing><wp:inline><wp:extent cx="914400" cy="914400"/><wp:docPr id="1" name="Picture 1"/>)"
            R"(<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic>)"
            R"(<pic:nvPicPr><pic:cNvPr id="1" name="image1.png"/><pic:cNvPicPr/></pic:nvPicPr>)"
            R"(<pic:blipFill><a:blip r:embed=")" +
            image +
            R"("/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>)"
            R"(<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="914400" cy="914400"/></a:xfrm>)"
            R"(<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic>)"
            R"(</wp:inline></w:drawing></w:r></w:p></w:body></w:document>)");
    package.commit();
}

// Works from the leaves up: each turn of the loop adds a worksheet and its relationship and
// appends one entry to the sheet list, and the workbook part that holds the finished list comes
// last.
void makeXlsx(const std::string& path) {
    Package package(path, OpenMode::Write);
    addCommonDefaults(package);
    const std::string main = "/xl/workbook.xml";
    package.addRelationship("/", officeDocument, main);
    std::string sheets;
    const char* const names[] = {"Alpha", "Beta"};
    // Counts from 1 because n is also the number in the part name and the sheetId, while names is
    // indexed from 0. For n = 1 this gives sheet1.xml with "Alpha sheet text" in A1 and 41 in B1,
    // for n = 2 "Beta sheet text" and 42; the table of documents expects these values. Column A is
    // widened because B1 is filled, and a cell's text cannot spill over a filled neighbour, yet
    // the PDF must show it whole.
    for (int n = 1; n <= 2; ++n) {
        const std::string sheet = "/xl/worksheets/sheet" + std::to_string(n) + ".xml";
        package.addPart(sheet, "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml",
                        R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                        R"(<cols><col min="1" max="1" width="30" customWidth="1"/></cols><sheetData>)"
                        R"(<row r="1"><c r="A1" t="inlineStr"><is><t>)" +
                            std::string(names[n - 1]) + R"( sheet text</t></is></c><c r="B1"><v>)" +
                            std::to_string(40 + n) + "</v></c></row></sheetData></worksheet>");
        // The source is the workbook, which has no part yet at this point; only its name is needed
        // to record the relationship.
        const std::string id = package.addRelationship(main, relationshipTypes + "worksheet", sheet);
        // The r:id ties the entry to its worksheet part. The sheetId is a number that must merely
        // differ between sheets, and says nothing about which part is meant.
        sheets += "<sheet name=\"" + std::string(names[n - 1]) + "\" sheetId=\"" + std::to_string(n) + "\" r:id=\"" +
                  id + "\"/>";
    }
    package.addPart(main, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
                    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")" + namespaces +
                        "><sheets>" + sheets + "</sheets></workbook>");
    package.commit();
}

// The presentation types, by the part's kind.
std::string presentationType(const std::string& kind) {
    // The kind may itself hold a dot: "slide" gives "...presentationml.slide+xml", and
    // "presentation.main" gives the type of the main part.
    return "application/vnd.openxmlformats-officedocument.presentationml." + kind + "+xml";
}

// An empty shape tree, with what a slide puts in it.
std::string shapeTree(const std::string& shapes = std::string()) {
    // The group at the root of the tree takes shape id 1, so shapes passed in must use other ids;
    // slide() starts at 2. The layout and the master pass nothing and get a tree with no shapes.
    return R"(<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>)"
           "<p:grpSpPr/>" +
           shapes + "</p:spTree></p:cSld>";
}

// The name comes without its prefix: "sld" gives <p:sld ...> and </p:sld>. All three prefixes, a,
// r and p, are declared on this root element, so the fragments passed as content can use them
// without declaring them again.
std::string presentationElement(const std::string& name, const std::string& content) {
    return "<p:" + name + namespaces + R"( xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">)" +
           content + "</p:" + name + ">";
}

// The smallest theme that consumers accept: twelve colours, two fonts, and
// three of each kind of style.
std::string theme() {
    // Gathers one element for each colour name, in the order of the array, which is the order the
    // schema fixes for a colour scheme.
    std::string colours;
    const char* const names[] = {"dk1",     "lt1",     "dk2",     "lt2",     "accent1", "accent2",
                                 "accent3", "accent4", "accent5", "accent6", "hlink",   "folHlink"};
    for (const char* name : names) {
        // Only lt1 and lt2 begin with "l", so these two become white and the other ten the same
        // dark blue. The master's colour map uses lt1 as background and tx1 as dk1, which leaves
        // default text dark on white.
        colours += std::string("<a:") + name + "><a:srgbClr val=\"" + (name[0] == 'l' ? "FFFFFF" : "1F4E79") +
                   "\"/></a:" + name + ">";
    }
    // Used for both the heading and the body font. The empty typefaces name no particular font for
    // East Asian and complex scripts.
    const std::string font = R"(<a:latin typeface="Liberation Sans"/><a:ea typeface=""/><a:cs typeface=""/>)";
    // phClr is the placeholder colour: whatever refers to the style supplies the real one.
    const std::string fill = R"(<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)";
    // Line widths are in EMU, 12,700 to the point, so 9525 is 0.75 pt.
    const std::string line = R"(<a:ln w="9525"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln>)";
    const std::string effect = "<a:effectStyle><a:effectLst/></a:effectStyle>";
    return R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Plain"><a:themeElements>)"
           R"(<a:clrScheme name="Plain">)" +
           colours + R"(</a:clrScheme><a:fontScheme name="Plain"><a:majorFont>)" + font +
           "</a:majorFont><a:minorFont>" + font + R"(</a:minorFont></a:fontScheme><a:fmtScheme name="Plain">)" +
           "<a:fillStyleLst>" + fill + fill + fill + "</a:fillStyleLst><a:lnStyleLst>" + line + line + line +
           "</a:lnStyleLst><a:effectStyleLst>" + effect + effect + effect + "</a:effectStyleLst><a:bgFillStyleLst>" +
           fill + fill + fill + "</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>";
}

// The text goes into the XML as it is, with no escaping, so it must not hold "&" or "<". The box
// lies within the slide: at 914,400 EMU to the inch it starts 1 inch in and is 8 inches wide, on a
// slide of 9,144,000 EMU or 10 inches. The size 2400 is in hundredths of a point, so 24 pt.
std::string slide(const std::string& text) {
    return presentationElement(
        "sld", shapeTree(R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="Text"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>)"
                         R"(<p:spPr><a:xfrm><a:off x="914400" y="914400"/><a:ext cx="7315200" cy="1371600"/></a:xfrm>)"
                         R"(<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr/>)"
                         R"(<a:lstStyle/><a:p><a:r><a:rPr lang="en-US" sz="2400"/><a:t>)" +
                         text + "</a:t></a:r></a:p></p:txBody></p:sp>") +
                   "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr>");
}

// Each part that lists others by relationship id is written after those relationships exist: the
// layout's id is needed for the master, and the ids of the master and the slides for the
// presentation, which therefore comes last.
void makePptx(const std::string& path) {
    Package package(path, OpenMode::Write);
    addCommonDefaults(package);
    const std::string main = "/ppt/presentation.xml";
    // The master and the layout point at each other, so both names are fixed first; the
    // relationships in both directions can then be made before either part is added.
    const std::string master = "/ppt/slideMasters/slideMaster1.xml";
    const std::string layout = "/ppt/slideLayouts/slideLayout1.xml";
    package.addRelationship("/", officeDocument, main);
    package.addPart("/ppt/theme/theme1.xml", "application/vnd.openxmlformats-officedocument.theme+xml", theme());
    package.addRelationship(master, relationshipTypes + "theme", "/ppt/theme/theme1.xml");
    // Goes into the master's sldLayoutIdLst. The number beside it there, 2147483649, is a separate
    // id that must differ from the master's own 2147483648 in the presentation.
    const std::string layoutId = package.addRelationship(master, relationshipTypes + "slideLayout", layout);
    package.addRelationship(layout, relationshipTypes + "slideMaster", master);
    package.addPart(layout, presentationType("slideLayout"),
                    presentationElement("sldLayout", shapeTree() + "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr>"));
    package.addPart(master, presentationType("slideMaster"),
                    presentationElement(
                        "sldMaster", shapeTree() +
                                         R"(<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1")"
                                         R"( accent2="accent2" accent3="accent3" accent4="accent4")"
                                         R"( accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>)"
                                         R"(<p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id=")" +
                                         layoutId + R"("/></p:sldLayoutIdLst>)"));
    const std::string masterId = package.addRelationship(main, relationshipTypes + "slideMaster", master);
    package.addRelationship(main, relationshipTypes + "theme", "/ppt/theme/theme1.xml");
    std::string slides;
    const char* const texts[] = {"First slide text", "Second slide text"};
    // Slide ids have to be 256 or more, hence 255 + n: the two slides get 256 and 257.
    for (int n = 1; n <= 2; ++n) {
        const std::string name = "/ppt/slides/slide" + std::to_string(n) + ".xml";
        package.addPart(name, presentationType("slide"), slide(texts[n - 1]));
        package.addRelationship(name, relationshipTypes + "slideLayout", layout);
        // The call within the expression both records the relationship and yields the id for this
        // entry, so the order of the entries, and with it the order of the slides, follows the
        // loop.
        slides += "<p:sldId id=\"" + std::to_string(255 + n) + "\" r:id=\"" +
                  package.addRelationship(main, relationshipTypes + "slide", name) + "\"/>";
    }
    package.addPart(main, presentationType("presentation.main"),
                    presentationElement("presentation", R"(<p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id=")" +
                                                            masterId + R"("/></p:sldMasterIdLst><p:sldIdLst>)" +
                                                            slides +
                                                            R"(</p:sldIdLst><p:sldSz cx="9144000" cy="6858000"/>)"
                                                            R"(<p:notesSz cx="6858000" cy="9144000"/>)"));
    package.commit();
}

// One row drives every test below: how to make the document, how to read it in Python and what
// each reader must show. A further document needs a make function and a row here.
struct MadeDocument {
    // Goes unquoted into the soffice command, so it must need no quoting. The part before the last
    // dot names the PDF and the part after it the test, so both must differ from row to row.
    const char* file;
    void (*make)(const std::string& path);
    // The name is used for the import, and with "python3-" before it in the message of a skipped
    // test.
    const char* module;             // the Debian Python package that must open it
    const char* script;             // prints what that package reads of argv[1]
    // Sought as substrings. The closing newline pins the end of the value: "pictures: 1\n" does
    // not match a count of 10, and "image/png 69\n" holds the picture to its 69 bytes.
    std::vector<std::string> shown; // in what the script prints
    std::vector<std::string> texts; // in the text of LibreOffice's PDF
};

const MadeDocument documents[] = {
    {"picture.docx",
     makeDocx,
     "docx",
     "import sys, docx\n"
     "document = docx.Document(sys.argv[1])\n"
     "for paragraph in document.paragraphs:\n"
     "    print(paragraph.text)\n"
     "print('pictures:', len(document.inline_shapes))\n"
     "for rel in document.part.rels.values():\n"
     "    if rel.reltype.endswith('/image'):\n"
     "        print('image:', rel.target_part.content_type, len(rel.target_part.blob))\n",
     {"Written from nothing by the package layer\n", "pictures: 1\n", "image: image/png 69\n"},
     {"Written from nothing by the package layer"}},
    {"sheets.xlsx",
     makeXlsx,
     "openpyxl",
     "import sys, openpyxl\n"
     "for sheet in openpyxl.load_workbook(sys.argv[1]).worksheets:\n"
     "    print(sheet.title, [row for row in sheet.iter_rows(values_only=True)])\n",
     {"Alpha [('Alpha sheet text', 41)]\n", "Beta [('Beta sheet text', 42)]\n"},
     {"Alpha sheet text", "Beta sheet text"}},
    {"slides.pptx",
     makePptx,
     "pptx",
     "import sys, pptx\n"
     "for slide in pptx.Presentation(sys.argv[1]).slides:\n"
     "    print([shape.text_frame.text for shape in slide.shapes if shape.has_text_frame])\n",
     {"['First slide text']\n", "['Second slide text']\n"},
     {"First slide text", "Second slide text"}},
};

// The three documents, made once for all the tests.
class DocumentsFromNothing : public ::testing::Test {
protected:
    // GoogleTest calls this once for each suite built on the fixture, so the parametrised suite
    // below makes a set of its own in a new folder.
    static void SetUpTestSuite() {
        folder = std::make_unique<opc::test::TempDir>();
        for (const MadeDocument& document : documents) {
            document.make(folder->file(document.file));
        }
    }
    static void TearDownTestSuite() { folder.reset(); }

    // Static because GoogleTest builds a new fixture object for every test, while the documents
    // have to outlast them all. It is null outside the span between SetUpTestSuite and
    // TearDownTestSuite.
    static std::unique_ptr<opc::test::TempDir> folder;
};

std::unique_ptr<opc::test::TempDir> DocumentsFromNothing::folder;

TEST_F(DocumentsFromNothing, LeaveTheLayerNothingToReport) {
    for (const MadeDocument& document : documents) {
        // Opened again from the file, so what is validated is what commit wrote and not the state
        // the make function held in memory.
        Package package(folder->file(document.file), OpenMode::Read);
        for (const opc::package::Finding& finding : opc::package::validate(package)) {
            ADD_FAILURE() << document.file << ": " << finding.part << ": " << finding.text;
        }
    }
}

// Takes the parameter through WithParamInterface, since TestWithParam would bring in a second
// ::testing::Test base beside the one that DocumentsFromNothing already has.
class EachDocumentFromNothing : public DocumentsFromNothing, public ::testing::WithParamInterface<MadeDocument> {};

TEST_P(EachDocumentFromNothing, OpensInItsPythonPackage) {
    const MadeDocument& document = GetParam();
    // Importing the module alone comes first, so that an absent package skips the test, while a
    // failure of the real script on the document still counts as a failure.
    if (opc::test::runPython(std::string("import ") + document.module, {}) != 0) {
        GTEST_SKIP() << "python3-" << document.module << " is not installed"
                     << (std::string(document.module) == "pptx"
                             ? " (python-pptx is no Debian package): LibreOffice alone judges the presentation"
                             : " (scripts/setup.sh --tests installs it)");
    }
    std::string output;
    ASSERT_EQ(opc::test::runPython(document.script, {folder->file(document.file)}, &output), 0) << output;
    for (const std::string& shown : document.shown) {
        // Other output around the expected text is allowed; only its absence fails. EXPECT lets
        // the loop go on, so one run reports every missing piece.
        EXPECT_NE(output.find(shown), std::string::npos) << document.file << " shows: " << output;
    }
}

INSTANTIATE_TEST_SUITE_P(Made, EachDocumentFromNothing, ::testing::ValuesIn(documents),
                         [](const ::testing::TestParamInfo<MadeDocument>& info) {
                             const std::string file = info.param.file;
                             // "picture.docx" gives a test ending in "/docx". The whole file name
                             // would not do, because GoogleTest allows no dot in a parameter's
                             // name.
                             return file.substr(file.rfind('.') + 1);
                         });

// One LibreOffice run converts all three: each run takes seconds.
TEST_F(DocumentsFromNothing, ConvertInLibreOfficeShowingTheirText) {
    if (!opc::test::haveProgram("soffice") || !opc::test::haveProgram("pdftotext")) {
        GTEST_SKIP() << "soffice or pdftotext is not installed: LibreOffice's view was not checked";
    }
    using opc::test::shellQuote;
    opc::test::TempDir profile; // a profile of its own, not shared with tests running at once
    const std::string out = folder->file("pdf");
    std::string command = "cd " + shellQuote(folder->path()) + " && soffice -env:UserInstallation=file://" +
                          shellQuote(profile.path()) + " --headless --convert-to pdf --outdir " + shellQuote(out);
    for (const MadeDocument& document : documents) {
        command += std::string(" ") + document.file;
    }
    std::string log;
    // The exit status is not looked at: the loop below judges each document by whether its PDF can
    // be read, and shows this log if it cannot.
    opc::test::runCommand(command, &log);
    for (const MadeDocument& document : documents) {
        const std::string file = document.file;
        // soffice keeps the stem and changes the extension, so "picture.docx" is looked for as
        // "pdf/picture.pdf".
        const std::string pdf = out + "/" + file.substr(0, file.rfind('.')) + ".pdf";
        std::string text;
        // The "-" sends the text to standard output, from where it is captured. ASSERT ends the
        // test at the first PDF that cannot be read, as there is no text to search.
        ASSERT_EQ(opc::test::runCommand("pdftotext " + shellQuote(pdf) + " -", &text), 0)
            << file << " was not converted: " << log;
        for (const std::string& expected : document.texts) {
            // The phrase must appear unbroken, so a line wrap inside it would fail the check; the
            // texts are short and their boxes and columns wide enough for one line.
            EXPECT_NE(text.find(expected), std::string::npos) << file << " shows: " << text;
        }
    }
}

} // namespace
