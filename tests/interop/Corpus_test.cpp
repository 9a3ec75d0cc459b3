// The corpus of real archives made by other programs, read through this
// library and compared with what Python's zipfile makes of each file; then
// every document that opens changed in ReadWrite mode, with Python checking
// that every untouched item was carried over byte for byte.
#include "InteropSupport.h"

#include <opc/interfaces/CompressionType.h>
#include <opc/zippackage/ZipPartInfo.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using opc::interfaces::IPhysicalPart;
using opc::interfaces::OpenMode;
using opc::interop::DumpArchive;
using opc::interop::DumpItem;
using opc::interop::LibraryView;
using opc::zippackage::ZipPhysicalPackage;

const char* const opens = "opens";
const char* const refused = "refused"; // any of the library's reading messages

// Where this library's answer differs from what the general rules below
// derive from Python's zipfile, and why.
struct Difference {
    const char* path;
    const char* outcome; // opens, or the message open fails with
    const char* why;
};

// The reader checks each item's local header against its directory entry
// (signature, method, CRC-32, sizes, name length) when the package opens;
// zipfile looks only at the name, and only when it reads the item.
const char* const localHeaderDisagrees = "local header disagrees with the directory entry";
// The reader takes an end record at offset 0 (an archive with no items and
// nothing before it) for a missing one.
const char* const endRecordAtZero = "empty archive: the reader takes no end record at offset 0";
// The reader looks for the end record in the last 65535 bytes only; a comment
// of 65535 bytes puts the record 65557 bytes from the end.
const char* const longComment = "end record beyond the reader's 65535-byte search";
const char* const couldNotGetLevel = "Could not get compression level";

const Difference differences[] = {
    {"commons-compress/bla-stored-dd-contradicts-actualsize.zip", couldNotGetLevel,
     "the directory's offsets leave out the stored item's data descriptor: the second local header is not where "
     "the directory says; zipfile corrects offsets by the prefix it sees (and its testzip fails)"},
    {"commons-compress/bla-stored-dd-nosig.zip", couldNotGetLevel,
     "as bla-stored-dd-contradicts-actualsize.zip (descriptor without signature)"},
    {"commons-compress/bla-stored-dd.zip", couldNotGetLevel, "as bla-stored-dd-contradicts-actualsize.zip"},
    {"dotnet-runtime-assets/System.IO.Compression.TestData/ZipTestData/StrangeZipFiles/extradata/"
     "emptyWith64KBComment.zip",
     "Could not open source package", longComment},
    {"dotnet-runtime-assets/System.IO.Compression.TestData/ZipTestData/StrangeZipFiles/"
     "filenameTimeAndSizesDifferentInLH.zip",
     couldNotGetLevel, localHeaderDisagrees},
    {"dotnet-runtime-assets/System.IO.Compression.TestData/ZipTestData/badzipfiles/localFileHeaderSignatureWrong.zip",
     couldNotGetLevel, localHeaderDisagrees},
    {"dotnet-runtime-assets/System.IO.Compression.TestData/ZipTestData/badzipfiles/localFileOffsetOutOfBounds.zip",
     couldNotGetLevel, "the local header offset points past the end of the file"},
    {"dotnet-runtime-assets/System.IO.Compression.TestData/ZipTestData/refzipfiles/empty.zip",
     "Could not open source package", endRecordAtZero},
    {"dotnet-runtime-assets/System.IO.Compression.TestData/ZipTestData/refzipfiles/large.zip",
     "Could not open source package", endRecordAtZero},
    {"libzip/data/incons-cdoffset.zip", "Could not open source package",
     "the end record gives a wrong directory offset, past the end records, which the reader refuses; zipfile "
     "corrects it by the prefix it computes"},
    {"libzip/data/incons-central-compsize-larger-toolarge.zip", couldNotGetLevel, localHeaderDisagrees},
    {"libzip/data/incons-central-compsize-smaller.zip", couldNotGetLevel, localHeaderDisagrees},
    {"libzip/data/incons-central-crc.zip", couldNotGetLevel, localHeaderDisagrees},
    {"libzip/data/incons-local-compression-method.zip", couldNotGetLevel, localHeaderDisagrees},
    {"libzip/data/incons-local-compsize-smaller.zip", couldNotGetLevel, localHeaderDisagrees},
    {"libzip/data/incons-local-crc.zip", couldNotGetLevel, localHeaderDisagrees},
    {"libzip/data/incons-local-filename-long.zip", couldNotGetLevel, localHeaderDisagrees},
    {"libzip/data/incons-local-filename-missing.zip", couldNotGetLevel, localHeaderDisagrees},
    {"libzip/data/incons-local-filename-short.zip", couldNotGetLevel, localHeaderDisagrees},
    {"libzip/data/incons-local-magic-bad.zip", couldNotGetLevel, localHeaderDisagrees},
    {"libzip/data/testempty.zip", "Could not open source package", endRecordAtZero},
    {"libzip/data/zip64-in-archive-comment.zip", "Could not seek to zip entry",
     "the archive sits in another archive's comment and its ZIP64 locator gives the wrong offset: the reader "
     "follows it and finds no directory, zipfile takes the ZIP64 end record just before the locator"},
    {"minizip-ng/large_cd_comment.zip", "Could not open source package", longComment},
    {"minizip-ng/tiny.zip", "Could not open source package", endRecordAtZero},
    {"poi/openxml4j/invalid.xlsx", "Could not open source package", endRecordAtZero},
};

const Difference* differenceFor(const std::string& path) {
    for (const Difference& difference : differences) {
        if (path == difference.path) {
            return &difference;
        }
    }
    return nullptr;
}

// What the library gives for an archive by the general rules: zipfile's
// refusal is ours too; the first item (in directory order) with a method
// other than stored and deflated, or with a name beginning with "/", stops
// the directory reading; an archive without the content-types item opens as
// no package; everything else opens.
std::string ruleOutcome(const DumpArchive& dump) {
    if (!dump.opened) {
        return refused;
    }
    for (const DumpItem& item : dump.items) {
        if (item.method != 0 && item.method != 8) {
            return "Unsupported compression method";
        }
        if (!item.rawName.empty() && item.rawName.front() == '/') {
            return "Zip entry names should not begin with a forward slash [M3.4]";
        }
    }
    if (!dump.hasItem(ZipPhysicalPackage::CONTENT_TYPE_FILE_NAME)) {
        return "Content types stream does not exist";
    }
    return opens;
}

std::string expectedOutcome(const std::string& path, const DumpArchive& dump) {
    const Difference* difference = differenceFor(path);
    return difference != nullptr ? difference->outcome : ruleOutcome(dump);
}

class Corpus : public ::testing::Test {
protected:
    void SetUp() override {
        root = opc::test::corpusDir();
        if (root.empty()) {
            GTEST_SKIP() << "the corpus of real archives is absent (set OPC_CORPUS_DIR)";
        }
        dumps = opc::interop::runZipDump({"--tree", root});
        ASSERT_GT(dumps.size(), 100u) << "zipdump.py read almost nothing";
    }

    std::string root;
    std::map<std::string, DumpArchive> dumps;
};

// Every file: the outcome the rules and the table give; a document that
// zipfile reads cleanly lists the same parts with the same bytes; whatever
// opens reads every part or fails with one of the library's messages.
TEST_F(Corpus, EveryFileGivesItsOutcomeInReadMode) {
    for (const Difference& difference : differences) {
        SCOPED_TRACE(difference.path);
        ASSERT_EQ(dumps.count(difference.path), 1u) << "no such corpus file";
        const DumpArchive& dump = dumps.at(difference.path);
        EXPECT_NE(ruleOutcome(dump), difference.outcome) << "the rules give this already";
        EXPECT_FALSE(dump.clean() && ruleOutcome(dump) == opens)
            << "a document that zipfile reads cleanly must open and read the same";
    }
    std::size_t documentsCompared = 0;
    for (const auto& entry : dumps) {
        const std::string& path = entry.first;
        const DumpArchive& dump = entry.second;
        SCOPED_TRACE(path);
        const LibraryView view = opc::interop::viewThroughLibrary(root + "/" + path);
        ASSERT_FALSE(view.otherException) << "not an opc::Exception: " << view.message;
        const std::string expected = expectedOutcome(path, dump);
        const std::string actual = view.opened ? opens : view.message;
        if (expected == refused) {
            EXPECT_FALSE(view.opened) << "opens, zipfile refused it: " << dump.message;
        } else {
            EXPECT_EQ(actual, expected) << "zipfile: "
                                        << (dump.opened ? "opens, testzip " + dump.testzip : dump.message);
        }
        if (!view.opened) {
            EXPECT_EQ(opc::interop::readingMessages().count(view.message), 1u) << view.message;
            continue;
        }
        if (dump.clean()) {
            opc::interop::expectSameParts(view, dump);
            ++documentsCompared;
            continue;
        }
        const std::map<std::string, std::string> pythonParts = opc::interop::expectedParts(dump);
        for (const auto& part : view.parts) {
            const std::string errorPrefix = "error: ";
            if (part.second.compare(0, errorPrefix.size(), errorPrefix) == 0) {
                EXPECT_EQ(opc::interop::readingMessages().count(part.second.substr(errorPrefix.size())), 1u)
                    << opc::interop::printable(part.first) << ": " << part.second;
            } else if (pythonParts.count(part.first) != 0 && pythonParts.at(part.first) != "-") {
                EXPECT_EQ(part.second, pythonParts.at(part.first)) << opc::interop::printable(part.first);
            }
        }
    }
    // Guards against a comparison that silently compares nothing.
    EXPECT_GE(documentsCompared, 70u);
}

// Every file that opens, changed in ReadWrite mode: the first part (in name
// order) replaced, the last one deleted, one added. Python then checks the
// result item by item against the source (rawcompare.py).
TEST_F(Corpus, ReadWriteCarriesEveryUntouchedItemOverRaw) {
    opc::test::TempDir work;
    std::string manifest;
    std::size_t changed = 0;
    for (const auto& entry : dumps) {
        const std::string& path = entry.first;
        if (expectedOutcome(path, entry.second) != opens) {
            continue;
        }
        SCOPED_TRACE(path);
        const std::string source = root + "/" + path;
        const std::string result = work.file(std::to_string(changed++) + ".pkg");
        opc::test::writeFile(result, opc::test::readFile(source));

        const std::string replacedData = "<replaced by the interop test/>";
        const std::string addedData = "<added by the interop test/>";
        const std::u16string added = u"/interop-test/added.xml";
        std::string replaced;
        std::string deleted;
        try {
            ZipPhysicalPackage package(opc::toString(result, true));
            package.open(OpenMode::ReadWrite);
            std::vector<IPhysicalPart*> parts = package.getParts();
            if (parts.empty()) {
                replaced = ZipPhysicalPackage::CONTENT_TYPE_FILE_NAME;
                opc::interop::writeAll(*package.getContentTypeOutputStream(), replacedData);
            } else {
                replaced = opc::interop::itemName(parts.front()->getName());
                opc::test::writePart(*parts.front(), replacedData);
            }
            if (parts.size() >= 2) {
                deleted = opc::interop::itemName(parts.back()->getName());
                package.deletePart(parts.back()->getName());
            }
            const opc::zippackage::ZipPartInfo info(opc::interfaces::CompressionType::DefaultCompression,
                                                    boost::posix_time::ptime(boost::gregorian::date(2024, 5, 6)), 0, 0,
                                                    false, false, u"", u"");
            opc::test::writePart(*package.createPart(added, u"application/xml", info), addedData);
            package.close(false);
        } catch (const opc::Exception& error) {
            ADD_FAILURE() << "ReadWrite change failed: " << error.what();
            continue;
        }
        const std::vector<std::string> fields = {
            path, source, result, replaced, replacedData, deleted, opc::interop::itemName(added), addedData};
        std::string line;
        for (const std::string& field : fields) {
            line += (line.empty() ? "" : "\t") + opc::interop::hexEncode(field);
        }
        manifest += line + "\n";
    }
    ASSERT_GE(changed, 70u);
    opc::test::writeFile(work.file("manifest.tsv"), manifest);
    std::string report;
    ASSERT_EQ(opc::test::runCommand(opc::test::debianPython() + " " +
                                        opc::test::shellQuote(opc::test::sourceDir() + "/tests/interop/rawcompare.py") +
                                        " " + opc::test::shellQuote(work.file("manifest.tsv")),
                                    &report),
              0)
        << report;
    std::istringstream lines(report);
    std::string line;
    std::size_t passed = 0;
    while (std::getline(lines, line)) {
        if (line.compare(0, 3, "OK\t") == 0) {
            ++passed;
        } else {
            ADD_FAILURE() << line;
        }
    }
    EXPECT_EQ(passed, changed);
}

} // namespace
