// Packages that this library writes, checked by real readers: Info-ZIP's
// unzip, 7-Zip and Python's zipfile test every item and list the item names,
// non-ASCII UTF-8 ones included, as the library was given them.
#include "InteropSupport.h"

#include <opc/core/Streams.h>
#include <opc/interfaces/CompressionType.h>
#include <opc/zippackage/ZipPartInfo.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using opc::interfaces::CompressionType;
using opc::interfaces::OpenMode;
using opc::test::shellQuote;
using opc::zippackage::ZipPartInfo;
using opc::zippackage::ZipPhysicalPackage;

using Files = std::map<std::string, std::string>; // item name -> bytes

ZipPartInfo partInfo(CompressionType compression) {
    return ZipPartInfo(compression, boost::posix_time::ptime(boost::gregorian::date(2024, 3, 9)), 0, 0, false, false,
                       u"", u"");
}

std::string compressibleXml(const std::string& word) {
    std::string xml = "<?xml version=\"1.0\"?><document>";
    for (int i = 0; i < 3000; ++i) {
        xml += "<p>" + word + " " + std::to_string(i) + "</p>";
    }
    return xml + "</document>";
}

std::string noise(std::size_t size) {
    std::string bytes;
    std::uint32_t state = 99;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes.push_back(static_cast<char>(state >> 24));
    }
    return bytes;
}

const std::string accented = "donn\xc3\xa9"
                             "es/\xc3\xa9t\xc3\xa9.xml";                              // 2-byte UTF-8
const std::string japanese = "\xe6\x97\xa5\xe6\x9c\xac/\xe6\x96\x87\xe6\x9b\xb8.xml"; // 3-byte UTF-8
const std::string emoji = "emoji/\xf0\x9f\x98\x80.xml";                               // 4-byte UTF-8

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        result.push_back(line);
    }
    return result;
}

std::vector<std::string> sortedNames(const Files& files) {
    std::vector<std::string> names;
    for (const auto& file : files) {
        names.push_back(file.first);
    }
    return names; // a std::map is sorted already
}

// The names of sortedNames and the folder items' names ("word/"), sorted;
// without the folder names' last "/" when trimmed (as 7-Zip lists them).
std::vector<std::string> sortedNames(const Files& files, const std::vector<std::string>& folders, bool trimmed) {
    std::vector<std::string> names = sortedNames(files);
    for (const std::string& folder : folders) {
        names.push_back(trimmed ? folder.substr(0, folder.size() - 1) : folder);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// unzip -t, 7zz t and zipfile's testzip pass; each lists exactly the names
// given (the files and the folder items), and zipfile reads the bytes given.
// A password, when given, is the one the encrypted items need.
void expectPeersRead(const std::string& archive, const Files& files, const std::string& password = "",
                     const std::vector<std::string>& folders = {}) {
    std::string output;
    if (opc::test::haveProgram("unzip")) {
        const std::string pass = password.empty() ? "" : " -P " + shellQuote(password);
        EXPECT_EQ(opc::interop::runPeer("unzip -tq" + pass + " " + shellQuote(archive), &output), 0) << output;
        EXPECT_EQ(opc::interop::runPeer("unzip -Z1 " + shellQuote(archive), &output), 0) << output;
        std::vector<std::string> names = lines(output);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, sortedNames(files, folders, false)) << "unzip -Z1";
    } else {
        ADD_FAILURE() << "unzip is not installed (scripts/setup.sh --tests installs it)";
    }
    if (opc::test::haveProgram("7zz")) {
        const std::string pass = " -p" + shellQuote(password);
        EXPECT_EQ(opc::interop::runPeer("7zz t -bd" + pass + " " + shellQuote(archive), &output), 0) << output;
        EXPECT_NE(output.find("Everything is Ok"), std::string::npos) << output;
        EXPECT_EQ(opc::interop::runPeer("7zz l -slt -bd " + shellQuote(archive), &output), 0) << output;
        std::vector<std::string> names;
        for (const std::string& line : lines(output)) {
            if (line.compare(0, 7, "Path = ") == 0 && line.substr(7) != archive) {
                names.push_back(line.substr(7));
            }
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, sortedNames(files, folders, true)) << "7zz l -slt";
    } else {
        ADD_FAILURE() << "7zz is not installed (scripts/setup.sh --tests installs it)";
    }
    std::string log;
    const std::string script = "import sys, zipfile\n"
                               "archive = zipfile.ZipFile(sys.argv[1])\n"
                               "if sys.argv[2]:\n"
                               "    archive.setpassword(sys.argv[2].encode())\n"
                               "bad = archive.testzip()\n"
                               "if bad is not None:\n"
                               "    sys.exit('testzip: ' + bad)\n";
    EXPECT_EQ(opc::test::runPython(script, {archive, password}, &log), 0) << log;
    if (!password.empty()) {
        return; // zipdump.py reads without a password
    }
    const opc::interop::DumpArchive dump = opc::interop::zipDumpOf(archive);
    ASSERT_TRUE(dump.clean()) << dump.message;
    std::map<std::string, std::string> read;
    for (const opc::interop::DumpItem& item : dump.items) {
        EXPECT_EQ(read.count(item.rawName), 0u) << "twice: " << opc::interop::printable(item.rawName);
        read[item.rawName] = item.sha;
    }
    std::map<std::string, std::string> expected;
    for (const auto& file : files) {
        expected[file.first] = opc::interop::sha256Hex(file.second);
    }
    EXPECT_EQ(read, expected);
}

// ---------------------------------------------------------------------------
// Write mode: new packages, in both write modes, from a path and into a stream

struct WriteCase {
    const char* name;
    bool cacheOnWrite;
    bool streamBased;
};

const WriteCase writeCases[] = {
    {"direct", false, false},
    {"cache_on_write", true, false},
    {"direct_into_stream", false, true},
    {"cache_on_write_into_stream", true, true},
};

class WeWritePeersRead : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WeWritePeersRead, NewPackage) {
    opc::test::TempDir folder;
    const std::string archive = folder.file("new.zip");
    const Files files = {
        {"[Content_Types].xml", opc::test::contentTypesXml()},
        {"word/document.xml", compressibleXml("written")},
        {"media/noise.bin", noise(70000)},
        {"never-written.xml", ""},
        {accented, "<accented/>"},
        {japanese, "<japanese/>"},
        {emoji, compressibleXml("emoji")},
    };
    {
        std::ofstream file;
        std::unique_ptr<opc::StdOutputStream> stream;
        std::unique_ptr<ZipPhysicalPackage> package;
        if (GetParam().streamBased) {
            file.open(archive, std::ios::binary);
            stream = std::make_unique<opc::StdOutputStream>(file);
            package = std::make_unique<ZipPhysicalPackage>(*stream, GetParam().cacheOnWrite);
        } else {
            package = std::make_unique<ZipPhysicalPackage>(opc::toString(archive, true), GetParam().cacheOnWrite);
        }
        package->open(OpenMode::Write);
        opc::interop::writeAll(*package->getContentTypeOutputStream(), files.at("[Content_Types].xml"));
        for (const auto& file : files) {
            if (file.first == "[Content_Types].xml") {
                continue;
            }
            const CompressionType compression =
                file.first == "media/noise.bin" ? CompressionType::NoCompression : CompressionType::DefaultCompression;
            opc::interfaces::IPhysicalPart* part =
                package->createPart(u"/" + opc::toString(file.first, true), u"application/xml", partInfo(compression));
            if (!file.second.empty()) {
                opc::test::writePart(*part, file.second);
            }
        }
        package->close(false);
    }
    expectPeersRead(archive, files);
}

INSTANTIATE_TEST_SUITE_P(Write, WeWritePeersRead, ::testing::ValuesIn(writeCases),
                         [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// ReadWrite mode: a package that a peer wrote, changed; the untouched items
// are carried over raw and must still read in every peer, under the same
// names (flag bit 11) and, when encrypted, with the same password.

const char* const password = "Secret-42";

struct ChangeCase {
    const char* name;
    const char* program;
    // Packs the folder src into out; encrypted with the password when asked.
    std::string (*command)(const std::string& src, const std::string& out);
    bool encrypted;
    bool cacheOnWrite;
};

std::string pythonZip(const std::string& src, const std::string& out) {
    const char* script = "import os, sys, zipfile\n"
                         "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as archive:\n"
                         "    for folder, _, names in sorted(os.walk(sys.argv[1])):\n"
                         "        for name in sorted(names):\n"
                         "            path = os.path.join(folder, name)\n"
                         "            archive.write(path, os.path.relpath(path, sys.argv[1]))\n";
    return opc::test::debianPython() + " -c " + shellQuote(script) + " " + shellQuote(src) + " " + shellQuote(out);
}

const ChangeCase changeCases[] = {
    {"python_utf8_names_direct", "python3", pythonZip, false, false},
    {"python_utf8_names_cache_on_write", "python3", pythonZip, false, true},
    // 7-Zip's ZipCrypto: the check byte is the CRC-32's high byte.
    {"sevenzip_zipcrypto", "7zz",
     [](const std::string& src, const std::string& out) {
         return "cd " + shellQuote(src) + " && 7zz a -bd -tzip -mem=ZipCrypto -p" + shellQuote(password) + " " +
                shellQuote(out) + " ./* > /dev/null";
     },
     true, false},
    // Info-ZIP writes encrypted items with a data descriptor: the check byte
    // is then the high byte of the item's time.
    {"infozip_encrypted", "zip",
     [](const std::string& src, const std::string& out) {
         return "cd " + shellQuote(src) + " && zip -q -r -P " + shellQuote(password) + " " + shellQuote(out) +
                " . -x '*/'";
     },
     true, false},
};

class ChangedPeerPackage : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedPeerPackage, UntouchedItemsStillReadInEveryPeer) {
    if (!opc::test::haveProgram(GetParam().program)) {
        GTEST_SKIP() << GetParam().program << " is not installed (scripts/setup.sh --tests installs it)";
    }
    opc::test::TempDir folder;
    Files files = {
        {"[Content_Types].xml", opc::test::contentTypesXml()},
        {"word/document.xml", compressibleXml("original")},
        {"media/noise.bin", noise(40000)},
        {accented, "<accented/>"},
        {japanese, compressibleXml("japanese")},
    };
    for (const auto& file : files) {
        const std::string path = folder.file("src/" + file.first);
        ASSERT_EQ(opc::test::runCommand("mkdir -p " + shellQuote(path.substr(0, path.rfind('/')))), 0);
        opc::test::writeFile(path, file.second);
    }
    const std::string archive = folder.file("peer.zip");
    std::string log;
    ASSERT_EQ(opc::test::runCommand(GetParam().command(folder.file("src"), archive), &log), 0) << log;
    // The peer's folder items are no parts, but the commit carries them over.
    std::string folderList;
    ASSERT_EQ(opc::test::runPython("import sys, zipfile\n"
                                   "for name in zipfile.ZipFile(sys.argv[1]).namelist():\n"
                                   "    if name.endswith('/'):\n"
                                   "        print(name)\n",
                                   {archive}, &folderList),
              0)
        << folderList;
    const std::vector<std::string> folders = lines(folderList);

    {
        ZipPhysicalPackage package(opc::toString(archive, true), GetParam().cacheOnWrite);
        package.open(OpenMode::ReadWrite);
        if (!GetParam().encrypted) {
            // Encrypted parts cannot be read, so only the unencrypted case rewrites one.
            files["word/document.xml"] = compressibleXml("rewritten");
            for (opc::interfaces::IPhysicalPart* part : package.getParts()) {
                if (part->getName() == u"/word/document.xml") {
                    opc::test::writePart(*part, files["word/document.xml"]);
                }
            }
            package.deletePart(u"/media/noise.bin");
            files.erase("media/noise.bin");
        }
        files[emoji] = "<added/>";
        opc::test::writePart(*package.createPart(u"/" + opc::toString(emoji, true), u"application/xml",
                                                 partInfo(CompressionType::DefaultCompression)),
                             files[emoji]);
        package.close(false);
    }
    if (GetParam().encrypted) {
        // The added part is not encrypted; unzip and 7-Zip take the password
        // for the others. zipfile reads each item with the password given.
        expectPeersRead(archive, files, password, folders);
    } else {
        expectPeersRead(archive, files, "", folders);
    }
}

INSTANTIATE_TEST_SUITE_P(ReadWrite, ChangedPeerPackage, ::testing::ValuesIn(changeCases),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

} // namespace
