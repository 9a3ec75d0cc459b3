// Office documents of the corpus changed through this library in ReadWrite
// mode (one word of a part replaced), from a path and through standard
// streams, then opened by python-docx and openpyxl, which must show the
// change.
#include "InteropSupport.h"

#include <opc/core/Streams.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

namespace {

using opc::interfaces::IPhysicalPart;
using opc::interfaces::OpenMode;
using opc::zippackage::ZipPhysicalPackage;

struct OfficeChange {
    const char* name;
    const char* document; // in the corpus
    const char* part;
    const char* before; // in the part's bytes
    const char* after;
    const char* shownBefore; // in the text the Python package shows
    const char* shownAfter;
    const char* module; // the Debian Python package that must read the result
    // Prints the document's text (argv[1]) as that package reads it.
    const char* showText;
    bool streamBased;
    bool cacheOnWrite;
};

const char* const docxText = "import sys, docx\n"
                             "for paragraph in docx.Document(sys.argv[1]).paragraphs:\n"
                             "    print(paragraph.text)\n";
const char* const xlsxText = "import sys, openpyxl\n"
                             "for sheet in openpyxl.load_workbook(sys.argv[1]).worksheets:\n"
                             "    for row in sheet.iter_rows(values_only=True):\n"
                             "        print(row)\n";

const OfficeChange changes[] = {
    {"docx_from_path", "open-xml-sdk/TestFiles/HelloWorld.docx", "/word/document.xml", "World", "Interop", "World",
     "Interop", "docx", docxText, false, false},
    {"docx_through_streams", "open-xml-sdk/TestFiles/HelloWorld.docx", "/word/document.xml", "World", "Interop",
     "World", "Interop", "docx", docxText, true, true},
    // A shared string: every cell that refers to it shows the new text.
    {"xlsx_from_path", "poi/openxml4j/sample.xlsx", "/xl/sharedStrings.xml", "Lorem", "Changed", "'Lorem'", "'Changed'",
     "openpyxl", xlsxText, false, true},
    // An inline value of the first sheet.
    {"xlsx_through_streams", "poi/openxml4j/sample.xlsx", "/xl/worksheets/sheet1.xml", "<v>111</v>", "<v>4242</v>",
     " 111)", " 4242)", "openpyxl", xlsxText, true, false},
};

// Replaces the first occurrence of before in the part, in the package open
// in ReadWrite mode.
void replaceInPart(ZipPhysicalPackage& package, const OfficeChange& change) {
    for (IPhysicalPart* part : package.getParts()) {
        if (part->getName() == opc::toString(change.part, true)) {
            std::string text = opc::test::readPart(*part);
            const std::size_t at = text.find(change.before);
            ASSERT_NE(at, std::string::npos) << change.before << " is not in " << change.part;
            text.replace(at, std::string(change.before).size(), change.after);
            opc::test::writePart(*part, text);
            return;
        }
    }
    FAIL() << "no part " << change.part;
}

class OfficeDocuments : public ::testing::TestWithParam<OfficeChange> {};

TEST_P(OfficeDocuments, ShowTheChangeMadeThroughTheLibrary) {
    const OfficeChange& change = GetParam();
    if (opc::test::corpusDir().empty()) {
        GTEST_SKIP() << "the corpus of real archives is absent (set OPC_CORPUS_DIR)";
    }
    if (opc::test::runPython(std::string("import ") + change.module, {}) != 0) {
        GTEST_SKIP() << "Debian's python3-" << change.module
                     << " is not installed (scripts/setup.sh --tests installs it)";
    }
    opc::test::TempDir folder;
    const std::string source = opc::test::corpusDir() + "/" + change.document;
    // openpyxl goes by the file name's extension.
    const std::string document = change.document;
    const std::string result = folder.file("changed" + document.substr(document.rfind('.')));
    if (change.streamBased) {
        std::ifstream in(source, std::ios::binary);
        std::ofstream out(result, std::ios::binary);
        opc::StdInputStream input(in);
        opc::StdOutputStream output(out);
        ZipPhysicalPackage package(input, output, change.cacheOnWrite);
        package.open(OpenMode::ReadWrite);
        replaceInPart(package, change);
        package.close(false);
    } else {
        opc::test::writeFile(result, opc::test::readFile(source));
        ZipPhysicalPackage package(opc::toString(result, true), change.cacheOnWrite);
        package.open(OpenMode::ReadWrite);
        replaceInPart(package, change);
        package.close(false);
    }

    std::string before;
    std::string after;
    ASSERT_EQ(opc::test::runPython(change.showText, {source}, &before), 0) << before;
    ASSERT_EQ(opc::test::runPython(change.showText, {result}, &after), 0) << after;
    EXPECT_NE(before.find(change.shownBefore), std::string::npos) << before;
    EXPECT_EQ(after.find(change.shownBefore), std::string::npos) << after;
    EXPECT_NE(after.find(change.shownAfter), std::string::npos) << after;
}

INSTANTIATE_TEST_SUITE_P(Corpus, OfficeDocuments, ::testing::ValuesIn(changes),
                         [](const ::testing::TestParamInfo<OfficeChange>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
