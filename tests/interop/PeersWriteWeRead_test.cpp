// Archives that real programs write at test time (Python's zipfile, Info-ZIP
// zip, 7-Zip, python-docx, openpyxl), read through this library.
#include "InteropSupport.h"

#include <opc/zippackage/ZipPartInfo.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <map>
#include <string>

namespace {

using opc::test::shellQuote;

const char* const opens = "opens";
const unsigned dataDescriptor = 0x8;

// The files the archivers pack, by item name. Names with non-ASCII UTF-8
// and an empty file included; noise.bin does not compress.
std::map<std::string, std::string> sourceFiles() {
    std::string xml = "<?xml version=\"1.0\"?><document>";
    for (int i = 0; i < 2000; ++i) {
        xml += "<p n=\"" + std::to_string(i) + "\">paragraph</p>";
    }
    xml += "</document>";
    std::string noise;
    std::uint32_t state = 12345;
    for (int i = 0; i < 65536; ++i) {
        state = state * 1103515245u + 12345u;
        noise.push_back(static_cast<char>(state >> 24));
    }
    return {
        {"[Content_Types].xml", opc::test::contentTypesXml()},
        {"word/document.xml", xml},
        {"media/noise.bin", noise},
        {"empty.txt", ""},
        {"donn\xc3\xa9"
         "es/\xc3\xa9t\xc3\xa9.xml",
         "<\xc3\xa9t\xc3\xa9/>"},
    };
}

// Python's zipfile over the files of the folder argv[1], into argv[2].
const char* const pythonZip = "import os, sys, zipfile\n"
                              "source, target, method = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
                              "out = sys.stdout.buffer if target == '-' else target\n"
                              "with zipfile.ZipFile(out, 'w', method) as archive:\n"
                              "    for folder, _, names in sorted(os.walk(source)):\n"
                              "        for name in sorted(names):\n"
                              "            path = os.path.join(folder, name)\n"
                              "            archive.write(path, os.path.relpath(path, source))\n";

// The same, every item with ZIP64 records although it is small.
const char* const pythonZip64 = "import os, sys, zipfile\n"
                                "source, target = sys.argv[1], sys.argv[2]\n"
                                "with zipfile.ZipFile(target, 'w', zipfile.ZIP_DEFLATED) as archive:\n"
                                "    for folder, _, names in sorted(os.walk(source)):\n"
                                "        for name in sorted(names):\n"
                                "            path = os.path.join(folder, name)\n"
                                "            with archive.open(os.path.relpath(path, source), 'w', force_zip64=True) "
                                "as item, open(path, 'rb') as data:\n"
                                "                item.write(data.read())\n";

std::string python(const char* script, const std::string& arguments) {
    return opc::test::debianPython() + " -c " + shellQuote(script) + " " + arguments;
}

struct PeerArchive {
    const char* name;
    const char* program; // the peer that must be installed
    // The shell command that packs the folder src into the archive out.
    std::string (*command)(const std::string& src, const std::string& out);
    const char* outcome; // opens, or the message that open fails with
    unsigned fileFlags;  // general-purpose flags that every file item must carry
};

const PeerArchive peerArchives[] = {
    {"python_stored", "python3",
     [](const std::string& src, const std::string& out) {
         return python(pythonZip, shellQuote(src) + " " + shellQuote(out) + " 0");
     },
     opens, 0},
    {"python_deflated", "python3",
     [](const std::string& src, const std::string& out) {
         return python(pythonZip, shellQuote(src) + " " + shellQuote(out) + " 8");
     },
     opens, 0},
    // An unseekable output: every item gets a data descriptor.
    {"python_to_pipe", "python3",
     [](const std::string& src, const std::string& out) {
         return python(pythonZip, shellQuote(src) + " - 8") + " | cat > " + shellQuote(out);
     },
     opens, dataDescriptor},
    {"python_zip64_records", "python3",
     [](const std::string& src, const std::string& out) {
         return python(pythonZip64, shellQuote(src) + " " + shellQuote(out));
     },
     opens, 0},
    // Info-ZIP writes folder items too; it stores UTF-8 names without flag bit 11.
    {"infozip_stored", "zip",
     [](const std::string& src, const std::string& out) {
         return "cd " + shellQuote(src) + " && zip -q -0 -r " + shellQuote(out) + " .";
     },
     opens, 0},
    {"infozip_best", "zip",
     [](const std::string& src, const std::string& out) {
         return "cd " + shellQuote(src) + " && zip -q -9 -r " + shellQuote(out) + " .";
     },
     opens, 0},
    {"infozip_to_pipe", "zip",
     [](const std::string& src, const std::string& out) {
         return "cd " + shellQuote(src) + " && zip -q -r - . | cat > " + shellQuote(out);
     },
     opens, dataDescriptor},
    {"sevenzip_stored", "7zz",
     [](const std::string& src, const std::string& out) {
         return "cd " + shellQuote(src) + " && 7zz a -bd -tzip -mm=Copy " + shellQuote(out) + " ./* > /dev/null";
     },
     opens, 0},
    {"sevenzip_deflate", "7zz",
     [](const std::string& src, const std::string& out) {
         return "cd " + shellQuote(src) + " && 7zz a -bd -tzip -mx=9 " + shellQuote(out) + " ./* > /dev/null";
     },
     opens, 0},
    {"sevenzip_deflate64", "7zz",
     [](const std::string& src, const std::string& out) {
         return "cd " + shellQuote(src) + " && 7zz a -bd -tzip -mm=Deflate64 " + shellQuote(out) + " ./* > /dev/null";
     },
     "Unsupported compression method", 0},
    {"sevenzip_lzma", "7zz",
     [](const std::string& src, const std::string& out) {
         return "cd " + shellQuote(src) + " && 7zz a -bd -tzip -mm=LZMA " + shellQuote(out) + " ./* > /dev/null";
     },
     "Unsupported compression method", 0},
};

class PeersWriteWeRead : public ::testing::TestWithParam<PeerArchive> {
protected:
    void SetUp() override {
        if (!opc::test::haveProgram(GetParam().program)) {
            GTEST_SKIP() << GetParam().program << " is not installed (scripts/setup.sh --tests installs it)";
        }
        for (const auto& file : sourceFiles()) {
            const std::string path = folder.file("src/" + file.first);
            ASSERT_EQ(opc::test::runCommand("mkdir -p " + shellQuote(path.substr(0, path.rfind('/')))), 0);
            opc::test::writeFile(path, file.second);
        }
    }
    opc::test::TempDir folder;
};

// Every file comes back under its name with its bytes, and the part's
// information gives its CRC-32 and size.
TEST_P(PeersWriteWeRead, ListsEveryFileWithItsBytes) {
    const std::string archive = folder.file("peer.zip");
    std::string log;
    ASSERT_EQ(opc::test::runCommand(GetParam().command(folder.file("src"), archive), &log), 0) << log;

    if (GetParam().fileFlags != 0) {
        for (const opc::interop::DumpItem& item : opc::interop::zipDumpOf(archive).items) {
            if (!opc::interop::passedOverAsFolder(item)) {
                EXPECT_EQ(item.flags & GetParam().fileFlags, GetParam().fileFlags)
                    << opc::interop::printable(item.rawName);
            }
        }
    }

    const opc::interop::LibraryView view = opc::interop::viewThroughLibrary(archive);
    ASSERT_FALSE(view.otherException) << view.message;
    if (std::string(GetParam().outcome) != opens) {
        EXPECT_FALSE(view.opened);
        EXPECT_EQ(view.message, GetParam().outcome);
        return;
    }
    ASSERT_TRUE(view.opened) << view.message;
    std::map<std::string, std::string> expected;
    for (const auto& file : sourceFiles()) {
        expected[file.first] = opc::interop::sha256Hex(file.second);
    }
    EXPECT_EQ(view.parts, expected);

    opc::zippackage::ZipPhysicalPackage package(opc::toString(archive, true));
    package.open(opc::interfaces::OpenMode::Read);
    for (const auto& file : sourceFiles()) {
        SCOPED_TRACE(opc::interop::printable(file.first));
        const opc::zippackage::ZipPartDetails details =
            package.getPartInfo(u"/" + opc::toString(file.first, true)).getDetails();
        EXPECT_EQ(details.uncompressedSize, file.second.size());
        EXPECT_EQ(details.crc32,
                  crc32(0, reinterpret_cast<const Bytef*>(file.second.data()), static_cast<uInt>(file.second.size())));
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, PeersWriteWeRead, ::testing::ValuesIn(peerArchives),
                         [](const ::testing::TestParamInfo<PeerArchive>& info) {
                             return std::string(info.param.name);
                         });

// Office documents written by python-docx and openpyxl: the parts and bytes
// that Python's zipfile reads.
struct OfficeWriter {
    const char* name;
    const char* module;
    const char* script; // writes the document to argv[1]
};

const OfficeWriter officeWriters[] = {
    {"python_docx", "docx",
     "import sys, docx\n"
     "document = docx.Document()\n"
     "document.add_heading('Interop', 0)\n"
     "document.add_paragraph('Written by python-docx for the interop test.')\n"
     "document.save(sys.argv[1])\n"},
    {"openpyxl", "openpyxl",
     "import sys, openpyxl\n"
     "book = openpyxl.Workbook()\n"
     "book.active['A1'] = 'Written by openpyxl'\n"
     "book.active['B2'] = 42\n"
     "book.create_sheet('Second')\n"
     "book.save(sys.argv[1])\n"},
};

class OfficeWritersWeRead : public ::testing::TestWithParam<OfficeWriter> {};

TEST_P(OfficeWritersWeRead, ListsThePartsZipfileReads) {
    if (opc::test::runPython(std::string("import ") + GetParam().module, {}) != 0) {
        GTEST_SKIP() << "Debian's python3-" << GetParam().module
                     << " is not installed (scripts/setup.sh --tests installs it)";
    }
    opc::test::TempDir folder;
    const std::string document = folder.file("document");
    std::string log;
    ASSERT_EQ(opc::test::runPython(GetParam().script, {document}, &log), 0) << log;
    const opc::interop::DumpArchive dump = opc::interop::zipDumpOf(document);
    ASSERT_TRUE(dump.clean()) << dump.message;
    ASSERT_GT(dump.items.size(), 5u);
    opc::interop::expectSameParts(opc::interop::viewThroughLibrary(document), dump);
}

INSTANTIATE_TEST_SUITE_P(Office, OfficeWritersWeRead, ::testing::ValuesIn(officeWriters),
                         [](const ::testing::TestParamInfo<OfficeWriter>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
