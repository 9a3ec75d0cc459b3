// scripts/check-layers.sh: the folders of src/zippackage/ include only
// themselves and the folders below them; an include that reaches upward, a
// folder outside the order and a cycle between folders fail the check.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// A tree of sources: each file (under the tree's root) with its lines.
struct LayerCase {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;
    bool passes;
    // What the check names when it fails.
    std::vector<std::string> said;
};

void PrintTo(const LayerCase& c, std::ostream* os) {
    *os << c.label;
}

int checkLayers(const std::string& root, std::string& output) {
    return opc::test::runCommand("bash " + opc::test::shellQuote(opc::test::sourceDir() + "/scripts/check-layers.sh") +
                                     " " + opc::test::shellQuote(root),
                                 &output);
}

class LayerCheck : public ::testing::TestWithParam<LayerCase> {};

TEST_P(LayerCheck, FailsOnAnIncludeAgainstTheOrder) {
    const LayerCase& c = GetParam();
    opc::test::TempDir dir;
    for (const auto& [name, text] : c.files) {
        const std::filesystem::path path = std::filesystem::path(dir.path()) / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    std::string output;
    const int status = checkLayers(dir.path(), output);
    EXPECT_EQ(status == 0, c.passes) << output;
    for (const std::string& text : c.said) {
        EXPECT_NE(output.find(text), std::string::npos) << "missing \"" << text << "\" in:\n" << output;
    }
}

const std::string base = "#include \"base/ZipError.h\"\n";

INSTANTIATE_TEST_SUITE_P(
    Trees, LayerCheck,
    ::testing::Values(
        LayerCase{"Downward",
                  {{"base/E.h", "#include <string>\n"},
                   {"io/F.cpp", base + "#include \"format/R.h\"\n#include \"io/F.h\"\n"},
                   {"write/W.cpp", "#include \"read/S.h\"\n#include \"io/F.h\"\n"},
                   {"package/P.cpp", "#include \"write/W.h\"\n#include \"read/S.h\"\n" + base}},
                  true,
                  {}},
        LayerCase{"WriteIntoPackage",
                  {{"write/ZipOutputStream.cpp", base + "#include \"package/ZipPart.h\"\n"}},
                  false,
                  {"write/ZipOutputStream.cpp:2: write/ includes package/, a layer above it"}},
        LayerCase{"ReadIntoWrite",
                  {{"read/Checksum.h", "#pragma once\n#include \"write/ArchiveWriter.h\"\n"}},
                  false,
                  {"read/Checksum.h:2: read/ includes write/"}},
        LayerCase{
            "FormatIntoIo", {{"format/ZipRecords.h", "  #  include \"io/File.h\"\n"}}, false, {"format/ includes io/"}},
        LayerCase{
            "FolderOutsideTheOrder",
            {{"commit/C.cpp", base}, {"io/F.cpp", "#include \"commit/C.h\"\n"}},
            false,
            {"the folder commit/ is not in the layer order", "includes commit/, which is not in the layer order"}},
        LayerCase{"Cycle",
                  {{"io/F.cpp", "#include \"package/P.h\"\n"}, {"package/P.cpp", "#include \"io/F.h\"\n"}},
                  false,
                  {"io/ includes package/", "the folders include each other in a cycle"}}));

TEST(LayerCheckOfTheLibrary, TheLibrarysFoldersPass) {
    std::string output;
    EXPECT_EQ(checkLayers(opc::test::sourceDir() + "/src/zippackage", output), 0) << output;
}

} // namespace
