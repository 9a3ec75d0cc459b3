// The corpus archives with tens of thousands of items (inside
// libzip/data/manyfiles-zip.zip, unpacked at test time): as they are, and
// with a content-types item put first (prependitem.py keeps each archive's
// way of counting its items), so that they open as packages and the parts
// can be compared with what Python's zipfile reads.
#include "InteropSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ManyItems {
    const char* name;
    const char* outcome; // what opening the archive as it is gives
    const char* why;
};

// The end record's 16-bit item count wraps in archives of more than 65,535
// items written without ZIP64 records, and some of these archives give a
// wrong count on purpose: the library walks the directory by its size, as
// zipfile does, and lists every item whatever the count says.
const ManyItems archives[] = {
    {"manyfiles", "Content types stream does not exist",
     "70,000 items, no ZIP64 end record: the 16-bit count is 70,000 mod 65,536"},
    {"manyfiles_65536", "Content types stream does not exist",
     "65,536 items, no ZIP64 end record: the count wraps to 0"},
    {"manyfiles_133000", "Content types stream does not exist",
     "133,000 items, no ZIP64 end record: the count is 133,000 mod 65,536"},
    {"manyfiles_zip64", "Content types stream does not exist", "70,000 items, the ZIP64 end record counts them all"},
    {"manyfiles_zip64_modulo", "Content types stream does not exist",
     "70,000 items, the ZIP64 end record counts them modulo 65,536"},
    {"manyfiles_fewer", "Content types stream does not exist", "the count is below 70,000 mod 65,536"},
    {"manyfiles_more", "Content types stream does not exist", "the count is above 70,000 mod 65,536"},
};

std::string fileNameOf(const ManyItems& archive) {
    std::string name = archive.name;
    for (char& c : name) {
        c = c == '_' ? '-' : c;
    }
    return name + ".zip";
}

class CorpusManyItems : public ::testing::TestWithParam<ManyItems> {
protected:
    static void SetUpTestSuite() {
        const std::string corpus = opc::test::corpusDir();
        if (corpus.empty()) {
            return;
        }
        folder = new opc::test::TempDir();
        std::string log;
        const int status =
            opc::test::runPython("import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
                                 {corpus + "/libzip/data/manyfiles-zip.zip", folder->path()}, &log);
        if (status != 0) {
            ADD_FAILURE() << "could not unpack manyfiles-zip.zip: " << log;
        }
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    void SetUp() override {
        if (folder == nullptr) {
            GTEST_SKIP() << "the corpus of real archives is absent (set OPC_CORPUS_DIR)";
        }
    }
    static opc::test::TempDir* folder;
};

opc::test::TempDir* CorpusManyItems::folder = nullptr;

TEST_P(CorpusManyItems, OpensAsItIsAndWithContentTypesAppended) {
    const std::string archive = folder->file(fileNameOf(GetParam()));
    SCOPED_TRACE(GetParam().why);
    const opc::interop::LibraryView asItIs = opc::interop::viewThroughLibrary(archive);
    EXPECT_FALSE(asItIs.opened);
    EXPECT_EQ(asItIs.message, GetParam().outcome);

    const std::string package = folder->file(std::string("package-") + fileNameOf(GetParam()));
    std::string log;
    ASSERT_EQ(
        opc::test::runCommand(opc::test::debianPython() + " " +
                                  opc::test::shellQuote(opc::test::sourceDir() + "/tests/interop/prependitem.py") +
                                  " " + opc::test::shellQuote(archive) + " " + opc::test::shellQuote(package) +
                                  " '[Content_Types].xml' " + opc::test::shellQuote(opc::test::contentTypesXml()),
                              &log),
        0)
        << log;
    opc::interop::DumpArchive dump = opc::interop::zipDumpOf(package);
    ASSERT_TRUE(dump.clean()) << dump.message;
    ASSERT_GT(dump.items.size(), 65000u);
    opc::interop::expectSameParts(opc::interop::viewThroughLibrary(package), dump);
}

INSTANTIATE_TEST_SUITE_P(ManyFiles, CorpusManyItems, ::testing::ValuesIn(archives),
                         [](const ::testing::TestParamInfo<ManyItems>& info) { return std::string(info.param.name); });

} // namespace
