// Big packages: a part of more than 4 GiB and a package of more than 65,535
// parts, written in direct and in cache-on-write mode, committed, changed
// again in ReadWrite mode (which copies the big items raw), and read back by
// this library, Python's zipfile, 7-Zip and Info-ZIP's unzip. Items that do
// not need ZIP64 must carry no ZIP64 field: some office readers refuse them.
// A part too large for a plain item is refused in direct mode before it can
// damage the archive, and the user's file stays as it was.
#include "BigData.h"
#include "TestSupport.h"
#include "write/ZipOutputStream.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using opc::interfaces::CompressionType;
using opc::interfaces::OpenMode;
using opc::test::BigData;
using opc::test::TempDir;
using opc::zippackage::ZipPartInfo;
using opc::zippackage::ZipPhysicalPackage;

constexpr std::uint64_t fourGiB = std::uint64_t(1) << 32;
constexpr std::uint64_t hugeSize = fourGiB + 65536 + 3;
constexpr std::uint64_t largestPlainSize = 0xFFFFFFFEull; // 4294967294
constexpr int manyParts = 70000;
constexpr std::size_t chunk = 1 << 20;

const std::string documentXml = "<w:document>big</w:document>";
const std::string changedXml = "<w:document>changed</w:document>";

ZipPartInfo partInfo(CompressionType type, bool zip64) {
    return ZipPartInfo(type, boost::posix_time::ptime(boost::gregorian::date(2024, 5, 1)), 0, 0, zip64, false, u"",
                       u"");
}

void writeBig(opc::interfaces::IPhysicalOutputStream& stream, std::uint64_t from, std::uint64_t to) {
    static const BigData data;
    std::vector<char> buffer(chunk);
    for (std::uint64_t done = from; done < to;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, to - done));
        data.fill(done, buffer.data(), n);
        stream.write(buffer.data(), n);
        done += n;
    }
}

// True when the file holds exactly bytes; a file of another size is never
// read (after a fault it may be a damaged archive of several GiB).
bool holds(const std::string& path, const std::string& bytes) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) == bytes.size() &&
           opc::test::readFile(path) == bytes;
}

void writeContentTypes(ZipPhysicalPackage& package) {
    const std::string types = opc::test::contentTypesXml();
    package.getContentTypeOutputStream()->write(types.data(), types.size());
}

// What the archive's own records say about each item.
struct ItemFacts {
    bool centralZip64 = false; // ZIP64 extra field in the central directory
    bool localZip64 = false;   // ZIP64 extra field in the local header
};

struct ArchiveFacts {
    std::map<std::string, ItemFacts> items;
    std::uint64_t entries = 0;
    bool zip64End = false; // ZIP64 end of central directory record and locator
};

std::uint64_t little(const std::string& bytes, std::uint64_t at, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::uint64_t>(i)));
    }
    return value;
}

bool hasZip64Field(const std::string& extra) {
    for (std::uint64_t p = 0; p + 4 <= extra.size();) {
        if (little(extra, p, 2) == 0x0001) {
            return true;
        }
        p += 4 + little(extra, p + 2, 2);
    }
    return false;
}

// Pieces of a file of any size, read where they are.
class FilePieces {
public:
    explicit FilePieces(const std::string& path) : in(path, std::ios::binary) {
        in.seekg(0, std::ios::end);
        size = static_cast<std::uint64_t>(in.tellg());
    }
    std::string at(std::uint64_t offset, std::uint64_t length) {
        std::string bytes(length, '\0');
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(&bytes[0], static_cast<std::streamsize>(length));
        if (!in) {
            throw std::runtime_error("cannot read " + std::to_string(length) + " bytes at " + std::to_string(offset));
        }
        return bytes;
    }
    std::uint64_t size = 0;

private:
    std::ifstream in;
};

// Reads the central directory and every local header by hand.
ArchiveFacts archiveFacts(const std::string& path) {
    FilePieces file(path);
    ArchiveFacts facts;
    const std::uint64_t tailLength = std::min<std::uint64_t>(file.size, 65536 + 22);
    const std::string tail = file.at(file.size - tailLength, tailLength);
    const std::size_t end = tail.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos) {
        ADD_FAILURE() << "no end of central directory in " << path;
        return facts;
    }
    std::uint64_t entries = little(tail, end + 10, 2);
    std::uint64_t directoryStart = little(tail, end + 16, 4);
    std::uint64_t directorySize = little(tail, end + 12, 4);
    if (end >= 20 && little(tail, end - 20, 4) == 0x07064b50) {
        const std::string record = file.at(little(tail, end - 20 + 8, 8), 56);
        if (little(record, 0, 4) == 0x06064b50) {
            facts.zip64End = true;
            entries = little(record, 32, 8);
            directorySize = little(record, 40, 8);
            directoryStart = little(record, 48, 8);
        }
    }
    facts.entries = entries;
    const std::string directory = file.at(directoryStart, directorySize);
    std::uint64_t p = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        if (little(directory, p, 4) != 0x02014b50) {
            ADD_FAILURE() << "bad central header " << i << " in " << path;
            return facts;
        }
        const std::uint64_t nameLength = little(directory, p + 28, 2);
        const std::uint64_t extraLength = little(directory, p + 30, 2);
        const std::uint64_t commentLength = little(directory, p + 32, 2);
        std::uint64_t local = little(directory, p + 42, 4);
        const std::string name = directory.substr(p + 46, nameLength);
        const std::string extra = directory.substr(p + 46 + nameLength, extraLength);
        ItemFacts item;
        item.centralZip64 = hasZip64Field(extra);
        if (local == 0xFFFFFFFF) {
            // Beyond 4 GiB: the offset follows the sizes that are there.
            const std::uint64_t sizes = (little(directory, p + 20, 4) == 0xFFFFFFFF ? 8 : 0) +
                                        (little(directory, p + 24, 4) == 0xFFFFFFFF ? 8 : 0);
            for (std::uint64_t q = 0; q + 4 <= extra.size(); q += 4 + little(extra, q + 2, 2)) {
                if (little(extra, q, 2) == 0x0001) {
                    local = little(extra, q + 4 + sizes, 8);
                }
            }
        }
        const std::string header = file.at(local, 30);
        const std::uint64_t localName = little(header, 26, 2);
        item.localZip64 = hasZip64Field(file.at(local + 30 + localName, little(header, 28, 2)));
        facts.items[name] = item;
        p += 46 + nameLength + extraLength + commentLength;
    }
    return facts;
}

// Every peer reads the whole archive and checks every CRC-32.
void expectPeersAccept(const std::string& path, std::uint64_t entries, std::uint64_t largest) {
    std::string output;
    const char* script = "import sys, zipfile\n"
                         "z = zipfile.ZipFile(sys.argv[1])\n"
                         "infos = z.infolist()\n"
                         "print(len(infos), z.testzip(), max(i.file_size for i in infos))\n";
    EXPECT_EQ(opc::test::runPython(script, {path}, &output), 0) << output;
    EXPECT_EQ(output, std::to_string(entries) + " None " + std::to_string(largest) + "\n") << "Python's zipfile";
    if (opc::test::haveProgram("7zz")) {
        EXPECT_EQ(opc::test::runCommand("7zz t -bd " + opc::test::shellQuote(path), &output), 0) << output;
        EXPECT_NE(output.find("Everything is Ok"), std::string::npos) << output;
    } else {
        ADD_FAILURE() << "7zz is not installed (scripts/setup.sh --tests installs it)";
    }
    if (opc::test::haveProgram("unzip")) {
        EXPECT_EQ(opc::test::runCommand("unzip -tqq " + opc::test::shellQuote(path), &output), 0) << output;
    }
}

// Reads the package through this library: the big part byte for byte, the
// document, and the CRC-32 of each (checked when its item closes, as the
// next stream opens or the package closes).
void expectLibraryReads(const std::string& path, const std::string& document) {
    static const BigData data;
    ZipPhysicalPackage package(opc::toString(path, true));
    package.open(OpenMode::Read);
    bool sawBig = false;
    for (auto* part : package.getParts()) {
        if (part->getName() == u"/media/huge.bin") {
            sawBig = true;
            auto* stream = part->getInputStream();
            std::vector<char> buffer(chunk);
            std::uint64_t done = 0;
            bool same = true;
            for (std::int64_t n; (n = stream->read(buffer.data(), buffer.size())) > 0;) {
                same = same && data.matches(done, buffer.data(), static_cast<std::size_t>(n));
                done += static_cast<std::uint64_t>(n);
            }
            EXPECT_TRUE(same) << "the big part reads back different bytes";
            EXPECT_EQ(done, hugeSize);
        } else if (part->getName() == u"/word/document.xml") {
            EXPECT_EQ(opc::test::readPart(*part), document);
        }
    }
    EXPECT_TRUE(sawBig);
    package.close(false);
}

struct WriteModeCase {
    const char* name;
    bool cacheOnWrite;
    bool zip64Requested; // the caller asks for ZIP64 in the part information
};

// In direct mode the caller must say that a part will be huge; in
// cache-on-write mode the size is known before the item is written.
const WriteModeCase hugePartCases[] = {
    {"DirectWithZip64Requested", false, true},
    {"CacheOnWrite", true, false},
};

class HugePart : public ::testing::TestWithParam<WriteModeCase> {};

TEST_P(HugePart, IsWrittenWithZip64AndReadByEveryone) {
    const WriteModeCase& c = GetParam();
    TempDir folder;
    const std::string path = folder.file("big.docx");
    {
        ZipPhysicalPackage package(opc::toString(path, true), c.cacheOnWrite);
        package.open(OpenMode::Write);
        writeContentTypes(package);
        opc::test::writePart(*package.createPart(u"/word/document.xml", u"application/xml",
                                                 partInfo(CompressionType::DefaultCompression, false)),
                             documentXml);
        auto* stream = package
                           .createPart(u"/media/huge.bin", u"application/octet-stream",
                                       partInfo(CompressionType::DefaultCompression, c.zip64Requested))
                           ->getOutputStream();
        writeBig(*stream, 0, hugeSize);
        package.close(false);
    }
    ArchiveFacts facts = archiveFacts(path);
    EXPECT_TRUE(facts.items["media/huge.bin"].localZip64);
    EXPECT_TRUE(facts.items["media/huge.bin"].centralZip64);
    for (const char* small : {"[Content_Types].xml", "word/document.xml"}) {
        EXPECT_FALSE(facts.items[small].localZip64) << small << " carries a needless ZIP64 field";
        EXPECT_FALSE(facts.items[small].centralZip64) << small << " carries a needless ZIP64 field";
    }
    EXPECT_FALSE(facts.zip64End) << "three items in a small archive need no ZIP64 end record";
    expectPeersAccept(path, 3, hugeSize);
    expectLibraryReads(path, documentXml);

    // A change in ReadWrite mode copies the big item raw: it must keep its
    // ZIP64 records.
    {
        ZipPhysicalPackage package(opc::toString(path, true), c.cacheOnWrite);
        package.open(OpenMode::ReadWrite);
        for (auto* part : package.getParts()) {
            if (part->getName() == u"/word/document.xml") {
                opc::test::writePart(*part, changedXml);
            }
        }
        package.close(false);
    }
    facts = archiveFacts(path);
    EXPECT_TRUE(facts.items["media/huge.bin"].localZip64);
    EXPECT_TRUE(facts.items["media/huge.bin"].centralZip64);
    EXPECT_FALSE(facts.items["word/document.xml"].centralZip64);
    EXPECT_FALSE(facts.items["[Content_Types].xml"].centralZip64);
    expectPeersAccept(path, 3, hugeSize);
    expectLibraryReads(path, changedXml);
}

INSTANTIATE_TEST_SUITE_P(Modes, HugePart, ::testing::ValuesIn(hugePartCases),
                         [](const ::testing::TestParamInfo<WriteModeCase>& info) {
                             return std::string(info.param.name);
                         });

// A plain item holds at most 4294967294 bytes. In direct mode the write that
// would pass that is refused, and so is the commit afterwards.
TEST(Zip64Limits, DirectModeRefusesAPartTooLargeForAPlainItem) {
    TempDir folder;
    const std::string path = folder.file("doc.docx");
    opc::test::writePackage(path, {{"word/document.xml", documentXml}});
    const std::string old = opc::test::readFile(path);

    ZipPhysicalPackage package(opc::toString(path, true));
    package.open(OpenMode::ReadWrite);
    auto* stream = package
                       .createPart(u"/media/huge.bin", u"application/octet-stream",
                                   partInfo(CompressionType::DefaultCompression, false))
                       ->getOutputStream();
    writeBig(*stream, 0, largestPlainSize); // the largest size that fits
    opc::test::expectOpcException([&] { stream->write("x", 1); }, opc::zippackage::ZipOutputStream::tooLargeMessage);
    opc::test::expectOpcException([&] { package.close(false); }, opc::zippackage::ZipOutputStream::tooLargeMessage);
    EXPECT_FALSE(package.isOpen());
    EXPECT_TRUE(holds(path, old)) << "the user's file changed";
}

// Stored data grows a little in deflate's stored blocks, so the compressed
// size passes the limit first: in direct mode the write that takes it there
// is refused, and then the commit; in cache-on-write mode, where the size is
// known, the item gets ZIP64 records.
TEST(Zip64Limits, CompressedSizePastTheLimitFirst) {
    constexpr std::uint64_t size = largestPlainSize - 100000;
    TempDir folder;
    const std::string path = folder.file("doc.docx");
    opc::test::writePackage(path, {{"word/document.xml", documentXml}});
    const std::string old = opc::test::readFile(path);
    {
        ZipPhysicalPackage package(opc::toString(path, true));
        package.open(OpenMode::ReadWrite);
        auto* stream = package
                           .createPart(u"/media/huge.bin", u"application/octet-stream",
                                       partInfo(CompressionType::NoCompression, false))
                           ->getOutputStream();
        opc::test::expectOpcException([&] { writeBig(*stream, 0, size); },
                                      opc::zippackage::ZipOutputStream::tooLargeMessage);
        opc::test::expectOpcException([&] { package.close(false); }, opc::zippackage::ZipOutputStream::tooLargeMessage);
        EXPECT_FALSE(package.isOpen());
        EXPECT_TRUE(holds(path, old)) << "the user's file changed";
    }
    {
        ZipPhysicalPackage package(opc::toString(path, true), true);
        package.open(OpenMode::ReadWrite);
        auto* stream = package
                           .createPart(u"/media/huge.bin", u"application/octet-stream",
                                       partInfo(CompressionType::NoCompression, false))
                           ->getOutputStream();
        writeBig(*stream, 0, size);
        package.close(false);
    }
    // This library reads the small parts, wherever they lie.
    const auto expectSmallParts = [&path](const std::string& document) {
        ZipPhysicalPackage package(opc::toString(path, true));
        package.open(OpenMode::Read);
        for (auto* part : package.getParts()) {
            if (part->getName() == u"/word/document.xml") {
                EXPECT_EQ(opc::test::readPart(*part), document);
            }
        }
        EXPECT_EQ(opc::test::readStream(*package.getContentTypeInputStream()), opc::test::contentTypesXml());
        package.close(false);
    };
    // The items copied after the new one lie beyond 4 GiB: their offsets
    // need the ZIP64 field of the directory, and nothing else does.
    ArchiveFacts facts = archiveFacts(path);
    EXPECT_TRUE(facts.items.at("media/huge.bin").localZip64);
    for (const char* copied : {"[Content_Types].xml", "word/document.xml"}) {
        EXPECT_TRUE(facts.items.at(copied).centralZip64) << copied << ": its offset needs the ZIP64 field";
        EXPECT_FALSE(facts.items.at(copied).localZip64) << copied;
    }
    expectPeersAccept(path, 3, size);
    expectSmallParts(documentXml);

    // Another commit reads those items and copies the big one raw: it must
    // keep both of its sizes.
    {
        ZipPhysicalPackage package(opc::toString(path, true));
        package.open(OpenMode::ReadWrite);
        for (auto* part : package.getParts()) {
            if (part->getName() == u"/word/document.xml") {
                opc::test::writePart(*part, changedXml);
            }
        }
        package.close(false);
    }
    facts = archiveFacts(path);
    EXPECT_TRUE(facts.items.at("media/huge.bin").localZip64);
    EXPECT_FALSE(facts.items.at("word/document.xml").centralZip64);
    EXPECT_FALSE(facts.items.at("[Content_Types].xml").centralZip64);
    expectPeersAccept(path, 3, size);
    expectSmallParts(changedXml);
}

class ManyParts : public ::testing::TestWithParam<WriteModeCase> {};

const WriteModeCase manyPartsCases[] = {
    {"Direct", false, false},
    {"CacheOnWrite", true, false},
};

std::string partData(int i) {
    return "<p>" + std::to_string(i) + "</p>";
}

TEST_P(ManyParts, NeedOnlyTheZip64EndRecord) {
    const WriteModeCase& c = GetParam();
    TempDir folder;
    const std::string path = folder.file("many.zip");
    {
        ZipPhysicalPackage package(opc::toString(path, true), c.cacheOnWrite);
        package.open(OpenMode::Write);
        writeContentTypes(package);
        const ZipPartInfo info = partInfo(CompressionType::DefaultCompression, false);
        for (int i = 0; i < manyParts; ++i) {
            opc::test::writePart(*package.createPart(opc::toString("/parts/p" + std::to_string(i) + ".xml", true),
                                                     u"application/xml", info),
                                 partData(i));
        }
        package.close(false);
    }
    ArchiveFacts facts = archiveFacts(path);
    EXPECT_TRUE(facts.zip64End) << "more than 65,535 items need the ZIP64 end record";
    EXPECT_EQ(facts.entries, manyParts + 1u);
    int withZip64 = 0;
    for (const auto& item : facts.items) {
        withZip64 += item.second.centralZip64 || item.second.localZip64;
    }
    EXPECT_EQ(withZip64, 0) << "small items carry needless ZIP64 fields";
    expectPeersAccept(path, manyParts + 1u, opc::test::contentTypesXml().size());

    // ReadWrite: every item but the changed ones is copied raw.
    {
        ZipPhysicalPackage package(opc::toString(path, true), c.cacheOnWrite);
        package.open(OpenMode::ReadWrite);
        EXPECT_EQ(package.getParts().size(), static_cast<std::size_t>(manyParts));
        package.deletePart(u"/parts/p0.xml");
        opc::test::writePart(*package.createPart(u"/parts/added.xml", u"application/xml",
                                                 partInfo(CompressionType::DefaultCompression, false)),
                             "<added/>");
        package.close(false);
    }
    facts = archiveFacts(path);
    EXPECT_TRUE(facts.zip64End);
    EXPECT_EQ(facts.entries, manyParts + 1u);
    EXPECT_EQ(facts.items.count("parts/p0.xml"), 0u);
    expectPeersAccept(path, manyParts + 1u, opc::test::contentTypesXml().size());

    ZipPhysicalPackage package(opc::toString(path, true));
    package.open(OpenMode::Read);
    std::size_t same = 0;
    for (auto* part : package.getParts()) {
        const std::string name = opc::toASCIIString(part->getName());
        const std::string data = opc::test::readPart(*part);
        if (name == "/parts/added.xml") {
            same += data == "<added/>";
        } else {
            same += data == partData(std::stoi(name.substr(8)));
        }
    }
    EXPECT_EQ(same, static_cast<std::size_t>(manyParts));
    package.close(false);
}

INSTANTIATE_TEST_SUITE_P(Modes, ManyParts, ::testing::ValuesIn(manyPartsCases),
                         [](const ::testing::TestParamInfo<WriteModeCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
