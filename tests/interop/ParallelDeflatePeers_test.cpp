// Packages whose parts were deflated on threads (setCompressionThreads,
// opcpkg --threads), checked by real readers: unzip, 7-Zip and Python's
// zipfile test every item and read the bytes given, whatever the thread
// count, the write mode and the block boundaries; a .docx written with one
// thread per core opens in python-docx and converts in LibreOffice.
#include "InteropSupport.h"

#include <opc/core/Streams.h>
#include <opc/interfaces/CompressionType.h>
#include <opc/zippackage/ZipPartInfo.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace {

using opc::interfaces::CompressionType;
using opc::interfaces::IPhysicalPart;
using opc::interfaces::OpenMode;
using opc::test::shellQuote;
using opc::zippackage::ZipPartInfo;
using opc::zippackage::ZipPhysicalPackage;

using Files = std::map<std::string, std::string>; // item name -> bytes

constexpr std::size_t block = 128 * 1024;

ZipPartInfo deflated() {
    return ZipPartInfo(CompressionType::DefaultCompression,
                       boost::posix_time::ptime(boost::gregorian::date(2025, 5, 6)), 0, 0, false, false, u"", u"");
}

std::string text(std::size_t size, unsigned seed) {
    std::string out;
    for (unsigned i = 0; out.size() < size; ++i) {
        out += "<w:p><w:r><w:t>Paragraph " + std::to_string((i * 17 + seed) % 9973) + "</w:t></w:r></w:p>";
    }
    out.resize(size);
    return out;
}

Files boundaryFiles() {
    return {
        {"[Content_Types].xml", opc::test::contentTypesXml()},
        {"empty.xml", ""},
        {"one.xml", "x"},
        {"below.xml", text(block - 1, 1)},
        {"exact.xml", text(block, 2)},
        {"above.xml", text(block + 1, 3)},
        {"many.xml", text(13 * block + 5, 4)},
        {"noise.bin", opc::test::randomBytes(2 * block + 3, 5)},
        {"same.bin", std::string(17 * block, 'q')},
    };
}

void writePackage(const std::string& path, const Files& files, unsigned threads, bool cacheOnWrite) {
    ZipPhysicalPackage package(opc::toString(path, true), cacheOnWrite);
    package.setCompressionThreads(threads);
    package.open(OpenMode::Write);
    for (const auto& file : files) {
        if (file.first == "[Content_Types].xml") {
            opc::interop::writeAll(*package.getContentTypeOutputStream(), file.second);
        } else {
            opc::test::writePart(*package.createPart(u"/" + opc::toString(file.first, true), u"", deflated()),
                                 file.second);
        }
    }
    package.close(false);
}

// unzip -t, 7zz t and zipfile's testzip pass, and zipfile reads exactly the
// bytes given.
void expectPeersRead(const std::string& archive, const Files& files) {
    std::string output;
    ASSERT_TRUE(opc::test::haveProgram("unzip")) << "unzip is not installed (scripts/setup.sh installs it)";
    EXPECT_EQ(opc::interop::runPeer("unzip -tq " + shellQuote(archive), &output), 0) << output;
    ASSERT_TRUE(opc::test::haveProgram("7zz")) << "7zz is not installed (scripts/setup.sh installs it)";
    EXPECT_EQ(opc::interop::runPeer("7zz t -bd " + shellQuote(archive), &output), 0) << output;
    EXPECT_NE(output.find("Everything is Ok"), std::string::npos) << output;
    const opc::interop::DumpArchive dump = opc::interop::zipDumpOf(archive);
    ASSERT_TRUE(dump.clean()) << dump.message;
    Files read;
    for (const opc::interop::DumpItem& item : dump.items) {
        read[item.rawName] = item.sha;
    }
    Files expected;
    for (const auto& file : files) {
        expected[file.first] = opc::interop::sha256Hex(file.second);
    }
    EXPECT_EQ(read, expected);
}

struct Setting {
    const char* name;
    unsigned threads;
    bool cacheOnWrite;
};

const Setting settings[] = {
    {"OneThreadDirect", 1, false}, {"TwoThreadsDirect", 2, false}, {"AllCoresDirect", 0, false},
    {"TwoThreadsCached", 2, true}, {"AllCoresCached", 0, true},
};

class ThreadedPackagesPeersRead : public ::testing::TestWithParam<Setting> {};

TEST_P(ThreadedPackagesPeersRead, EveryItemTestsAndReadsAsWritten) {
    opc::test::TempDir folder;
    const std::string path = folder.file("threads.zip");
    const Files files = boundaryFiles();
    writePackage(path, files, GetParam().threads, GetParam().cacheOnWrite);
    expectPeersRead(path, files);
}

INSTANTIATE_TEST_SUITE_P(Settings, ThreadedPackagesPeersRead, ::testing::ValuesIn(settings),
                         [](const auto& info) { return std::string(info.param.name); });

// python-docx writes a document of many paragraphs (its document part spans
// many blocks); this library rewrites every part of it with one thread per
// core; python-docx reads the same paragraphs back and LibreOffice converts
// it to PDF.
TEST(ThreadedOfficeDocument, OpensInPythonDocxAndLibreOffice) {
    if (opc::test::runPython("import docx", {}) != 0) {
        GTEST_SKIP() << "python3-docx is not installed for " << opc::test::debianPython();
    }
    opc::test::TempDir folder;
    const std::string original = folder.file("original.docx");
    const std::string rewritten = folder.file("threads.docx");
    std::string log;
    ASSERT_EQ(opc::test::runPython("import sys, docx\n"
                                   "d = docx.Document()\n"
                                   "for i in range(6000):\n"
                                   "    d.add_paragraph('Paragraph %d of a long report, written for the test.' % i)\n"
                                   "d.save(sys.argv[1])\n",
                                   {original}, &log),
              0)
        << log;
    {
        ZipPhysicalPackage source(opc::toString(original, true));
        source.open(OpenMode::Read);
        ZipPhysicalPackage target(opc::toString(rewritten, true));
        target.setCompressionThreads(0);
        target.open(OpenMode::Write);
        opc::interop::writeAll(*target.getContentTypeOutputStream(),
                               opc::test::readStream(*source.getContentTypeInputStream()));
        std::size_t largest = 0;
        for (IPhysicalPart* part : source.getParts()) {
            const std::string bytes = opc::test::readPart(*part);
            largest = std::max(largest, bytes.size());
            opc::test::writePart(*target.createPart(part->getName(), u"", deflated()), bytes);
        }
        EXPECT_GT(largest, 3 * block) << "the document part should span blocks";
        target.close(false);
        source.close(true);
    }
    const char* const paragraphs = "import sys, docx\n"
                                   "d = docx.Document(sys.argv[1])\n"
                                   "print(len(d.paragraphs), d.paragraphs[-1].text)\n";
    std::string before;
    std::string after;
    ASSERT_EQ(opc::test::runPython(paragraphs, {original}, &before), 0) << before;
    ASSERT_EQ(opc::test::runPython(paragraphs, {rewritten}, &after), 0) << after;
    EXPECT_EQ(after, before);
    EXPECT_NE(after.find("6000 Paragraph 5999"), std::string::npos) << after;

    if (!opc::test::haveProgram("soffice")) {
        GTEST_SKIP() << "LibreOffice (soffice) is not installed";
    }
    // A profile of its own, so that other LibreOffice processes do not
    // take the conversion over.
    const std::string command = "soffice -env:UserInstallation=file://" + folder.path() +
                                "/profile --headless --convert-to pdf --outdir " + shellQuote(folder.path()) + " " +
                                shellQuote(rewritten);
    ASSERT_EQ(opc::interop::runPeer(command, &log), 0) << log;
    struct stat info {};
    ASSERT_EQ(::stat(folder.file("threads.pdf").c_str(), &info), 0) << log;
    EXPECT_GT(info.st_size, 10000) << log;
}

// opcpkg pack deflates on every core by default and as one thread would
// with --threads 1; both packages read the same in every peer.
TEST(ThreadedOpcpkg, PackWithAndWithoutThreads) {
    const std::string tool = opc::test::binaryDir() + "/tools/opcpkg/opcpkg";
    if (!opc::test::fileExists(tool)) {
        GTEST_SKIP() << "opcpkg was not built (OPC_BUILD_TOOLS=OFF): " << tool;
    }
    opc::test::TempDir folder;
    const Files files = boundaryFiles();
    ASSERT_EQ(::mkdir(folder.file("tree").c_str(), 0700), 0);
    for (const auto& file : files) {
        opc::test::writeFile(folder.file("tree/" + file.first), file.second);
    }
    std::string log;
    const std::string tree = shellQuote(folder.file("tree"));
    ASSERT_EQ(opc::test::runCommand(tool + " pack " + tree + " " + shellQuote(folder.file("all.zip")), &log), 0) << log;
    ASSERT_EQ(
        opc::test::runCommand(tool + " pack --threads 1 " + tree + " " + shellQuote(folder.file("one.zip")), &log), 0)
        << log;
    ASSERT_EQ(
        opc::test::runCommand(tool + " pack --threads=3 " + tree + " " + shellQuote(folder.file("three.zip")), &log), 0)
        << log;
    for (const char* name : {"all.zip", "one.zip", "three.zip"}) {
        SCOPED_TRACE(name);
        expectPeersRead(folder.file(name), files);
    }
    // Blocks end on byte boundaries: the threaded deflate is another stream.
    EXPECT_NE(opc::test::readFile(folder.file("all.zip")), opc::test::readFile(folder.file("one.zip")));
    // 0 is one thread per core, as the library takes it: the default's bytes.
    ASSERT_EQ(
        opc::test::runCommand(tool + " pack --threads 0 " + tree + " " + shellQuote(folder.file("zero.zip")), &log), 0)
        << log;
    EXPECT_EQ(opc::test::readFile(folder.file("zero.zip")), opc::test::readFile(folder.file("all.zip")));
    for (const char* bad : {"--threads x", "--threads", "--threads=-2", "--threads 10000"}) {
        EXPECT_EQ(
            opc::test::runCommand(tool + " pack " + bad + " " + tree + " " + shellQuote(folder.file("bad.zip")), &log),
            2)
            << bad << ": " << log;
    }
    EXPECT_FALSE(opc::test::fileExists(folder.file("bad.zip")));
}

} // namespace
