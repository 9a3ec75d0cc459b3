// Items whose sizes or local header offsets the directory keeps in ZIP64
// extra fields, in archives small enough for every test run: the package
// reads such items itself, the data, the CRC-32 check, and the raw copy of a
// commit, from the ZIP64 values. The
// archives are built byte by byte, as a writer that uses ZIP64 records for
// items of any size would make them.
#include "TestSupport.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using opc::interfaces::OpenMode;
using opc::test::TempDir;
using opc::zippackage::ZipPhysicalPackage;

struct RawItem {
    std::string name;
    std::string data;
    int method;       // 0 stored, 8 deflated
    bool zip64Sizes;  // sizes in a ZIP64 extra field, 0xFFFFFFFF in the 32-bit fields
    bool zip64Offset; // the local header offset in the directory's ZIP64 extra field
};

void put(std::string& out, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

std::string rawDeflate(const std::string& data) {
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

enum class Damage { None, WrongCrc, DataEndsEarly };

// damaged names the item that the damage is done to: a wrong CRC-32, or a
// directory that gives a larger size than the data has.
std::string buildArchive(const std::vector<RawItem>& items, const std::string& damaged = "",
                         Damage damage = Damage::None) {
    std::string archive;
    std::string directory;
    for (const RawItem& item : items) {
        const std::string stored = item.method == 8 ? rawDeflate(item.data) : item.data;
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(item.data.data()), static_cast<uInt>(item.data.size())));
        crc ^= item.name == damaged && damage == Damage::WrongCrc ? 1u : 0u;
        const std::uint64_t size =
            item.data.size() + (item.name == damaged && damage == Damage::DataEndsEarly ? 10 : 0);
        std::string extra;
        if (item.zip64Sizes) {
            put(extra, 0x0001, 2);
            put(extra, 16, 2);
            put(extra, size, 8);
            put(extra, stored.size(), 8);
        }
        const std::uint64_t compressed32 = item.zip64Sizes ? 0xFFFFFFFF : stored.size();
        const std::uint64_t uncompressed32 = item.zip64Sizes ? 0xFFFFFFFF : size;
        const std::uint64_t offset = archive.size();
        std::string centralExtra = extra;
        if (item.zip64Offset) {
            centralExtra.clear();
            put(centralExtra, 0x0001, 2);
            put(centralExtra, item.zip64Sizes ? 24 : 8, 2);
            centralExtra += extra.substr(item.zip64Sizes ? 4 : 0);
            put(centralExtra, offset, 8);
        }
        // Local header.
        put(archive, 0x04034b50, 4);
        put(archive, 45, 2);
        put(archive, 0, 2);
        put(archive, item.method, 2);
        put(archive, 0, 2);      // time
        put(archive, 0x5821, 2); // 2024-01-01
        put(archive, crc, 4);
        put(archive, compressed32, 4);
        put(archive, uncompressed32, 4);
        put(archive, item.name.size(), 2);
        put(archive, extra.size(), 2);
        archive += item.name + extra + stored;
        // Central header.
        put(directory, 0x02014b50, 4);
        put(directory, 45, 2); // made by MS-DOS, 4.5
        put(directory, 45, 2);
        put(directory, 0, 2);
        put(directory, item.method, 2);
        put(directory, 0, 2);
        put(directory, 0x5821, 2);
        put(directory, crc, 4);
        put(directory, compressed32, 4);
        put(directory, uncompressed32, 4);
        put(directory, item.name.size(), 2);
        put(directory, centralExtra.size(), 2);
        put(directory, 0, 2); // comment
        put(directory, 0, 2); // disk
        put(directory, 0, 2); // internal attributes
        put(directory, 0, 4); // external attributes
        put(directory, item.zip64Offset ? 0xFFFFFFFF : offset, 4);
        directory += item.name + centralExtra;
    }
    const std::uint64_t directoryStart = archive.size();
    archive += directory;
    put(archive, 0x06054b50, 4);
    put(archive, 0, 4);
    put(archive, items.size(), 2);
    put(archive, items.size(), 2);
    put(archive, directory.size(), 4);
    put(archive, directoryStart, 4);
    put(archive, 0, 2);
    return archive;
}

std::string randomText(std::size_t size) {
    std::mt19937 generator(7);
    std::string text(size, ' ');
    for (char& c : text) {
        c = static_cast<char>('a' + generator() % 26);
    }
    return text;
}

const std::vector<RawItem>& items() {
    static const std::vector<RawItem> value = {
        {"[Content_Types].xml", opc::test::contentTypesXml(), 8, false, false},
        {"word/document.xml", randomText(200000), 8, true, false},
        {"media/image.bin", randomText(70000), 0, true, true},
        {"docProps/app.xml", "<Properties>after 4 GiB, as it were</Properties>", 8, false, true},
        {"word/styles.xml", "<w:styles/>", 8, false, false},
    };
    return value;
}

std::map<std::string, std::string> readAll(ZipPhysicalPackage& package) {
    std::map<std::string, std::string> parts;
    for (auto* part : package.getParts()) {
        parts[opc::toASCIIString(part->getName())] = opc::test::readPart(*part);
    }
    return parts;
}

std::map<std::string, std::string> expectedParts() {
    std::map<std::string, std::string> parts;
    for (const RawItem& item : items()) {
        if (item.name != "[Content_Types].xml") {
            parts["/" + item.name] = item.data;
        }
    }
    return parts;
}

TEST(Zip64Items, AreReadWithTheirTrueSizes) {
    TempDir folder;
    const std::string path = folder.file("zip64.docx");
    opc::test::writeFile(path, buildArchive(items()));
    // Python's zipfile takes the sizes from the ZIP64 fields: the fixture is
    // a sound archive.
    std::string output;
    ASSERT_EQ(
        opc::test::runPython("import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).testzip())", {path}, &output), 0)
        << output;
    ASSERT_EQ(output, "None\n");

    ZipPhysicalPackage package(opc::toString(path, true));
    package.open(OpenMode::Read);
    EXPECT_EQ(readAll(package), expectedParts());
    EXPECT_EQ(package.getPartInfo(u"/word/document.xml").getDetails().uncompressedSize, 200000u);
    package.close(false); // the last item read has its CRC-32 checked here
}

struct DamageCase {
    const char* name;
    const char* item;
    Damage damage;
};

const DamageCase damageCases[] = {
    {"WrongCrcOfADeflatedItem", "word/document.xml", Damage::WrongCrc},
    {"WrongCrcOfAStoredItemWithSizesAndOffsetInZip64", "media/image.bin", Damage::WrongCrc},
    {"WrongCrcOfAnItemWithOnlyItsOffsetInZip64", "docProps/app.xml", Damage::WrongCrc},
    {"DeflatedDataEndsBeforeItsSize", "word/document.xml", Damage::DataEndsEarly},
};

class Zip64ItemDamage : public ::testing::TestWithParam<DamageCase> {};

// Read to its end, a damaged item is reported when its stream closes, here
// when the package closes.
TEST_P(Zip64ItemDamage, IsReportedWhenThePartIsClosed) {
    const DamageCase& c = GetParam();
    TempDir folder;
    const std::string path = folder.file("zip64.docx");
    opc::test::writeFile(path, buildArchive(items(), c.item, c.damage));
    ZipPhysicalPackage package(opc::toString(path, true));
    package.open(OpenMode::Read);
    for (auto* part : package.getParts()) {
        if (opc::toASCIIString(part->getName()) == std::string("/") + c.item) {
            opc::test::readPart(*part);
        }
    }
    opc::test::expectOpcException([&] { package.close(false); }, "Could not close zip entry for read");
}

INSTANTIATE_TEST_SUITE_P(Cases, Zip64ItemDamage, ::testing::ValuesIn(damageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// A commit copies the items raw, with their true sizes: every reader sees the
// same bytes, and the copies, small as they are, need no ZIP64 records.
TEST(Zip64Items, AreCopiedRawByACommit) {
    TempDir folder;
    const std::string path = folder.file("zip64.docx");
    opc::test::writeFile(path, buildArchive(items()));
    {
        ZipPhysicalPackage package(opc::toString(path, true));
        package.open(OpenMode::ReadWrite);
        for (auto* part : package.getParts()) {
            if (part->getName() == u"/word/styles.xml") {
                opc::test::writePart(*part, "<w:styles>changed</w:styles>");
            }
        }
        package.close(false);
    }
    std::map<std::string, std::string> expected;
    for (const RawItem& item : items()) {
        expected[item.name] = item.data;
    }
    expected["word/styles.xml"] = "<w:styles>changed</w:styles>";
    EXPECT_EQ(opc::test::zipMismatch(path, expected), "");
    std::string output;
    EXPECT_EQ(
        opc::test::runPython("import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).testzip())", {path}, &output), 0)
        << output;
    EXPECT_EQ(output, "None\n");
    const std::string bytes = opc::test::readFile(path);
    EXPECT_EQ(bytes.find(std::string("\x01\x00\x10\x00", 4)), std::string::npos) << "a needless ZIP64 field";
}

} // namespace
