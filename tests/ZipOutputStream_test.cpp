// The item output stream: the one-open-item rule of the writer in direct
// mode, the stream's states, the writer's failures, raw items, and the
// general-purpose flags that items keep or get.
#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include "TestSupport.h"
#include "package/ZipPart.h"
#include "package/ZipPartInfoImpl.h"
#include "write/ArchiveWriter.h"
#include "write/ZipOutputStream.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <ostream>
#include <random>

namespace {

using opc::test::findItem;

using opc::test::randomBytes;

using opc::interfaces::CompressionType;
using opc::interfaces::OpenMode;
using opc::test::expectOpcException;
using opc::test::ItemSpec;
using opc::test::PythonZipItem;
using opc::test::TempDir;
using opc::zippackage::ZipOutputStream;
using opc::zippackage::ZipPart;
using opc::zippackage::ZipPartInfo;
using opc::zippackage::ZipPartInfoImpl;
using opc::zippackage::ZipPhysicalPackage;
namespace io = opc::zippackage::detail;

const char* const interleavedMessage = "Could not write to a stream that has been closed. Interleaved use of part "
                                       "output streams is not allowed unless in cache-on-write mode.";

ZipPartInfo newInfo() {
    return ZipPartInfo(CompressionType::DefaultCompression,
                       boost::posix_time::ptime(boost::gregorian::date(2024, 2, 3)), 0, 0, false, false, u"", u"");
}

using opc::test::item;

unsigned long crcOf(const std::string& data) {
    return crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
}

// --- Through a package ---------------------------------------------------------

TEST(OutputStreamInterleaving, DirectModeClosesTheFirstStreamForTheNext) {
    TempDir dir;
    {
        ZipPhysicalPackage package(dir.file16("p.zip"));
        package.open(OpenMode::Write);
        auto* a = package.createPart(u"/a.xml", u"application/xml", newInfo());
        auto* b = package.createPart(u"/b.xml", u"application/xml", newInfo());
        auto* aStream = a->getOutputStream();
        aStream->write("<a>", 3);
        auto* bStream = b->getOutputStream();
        EXPECT_TRUE(aStream->isClosed());
        EXPECT_FALSE(bStream->isClosed());
        expectOpcException([&] { aStream->write("more", 4); }, interleavedMessage);
        EXPECT_EQ(a->getOutputStream(), aStream);
        bStream->write("<b/>", 4);
        package.close(false);
    }
    const auto items = opc::test::pythonZipItems(dir.file("p.zip"));
    for (const auto& [name, data] : {std::pair<std::string, std::string>{"a.xml", "<a>"}, {"b.xml", "<b/>"}}) {
        const PythonZipItem* entry = findItem(items, name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_TRUE(entry->crcOk) << name;
        EXPECT_EQ(entry->data, data) << name;
    }
}

TEST(OutputStreamStates, OpenUntilClosedAndClosedForGood) {
    TempDir dir;
    {
        ZipPhysicalPackage package(dir.file16("p.zip"));
        package.open(OpenMode::Write);
        auto* part = package.createPart(u"/a.xml", u"application/xml", newInfo());
        auto& stream = dynamic_cast<ZipOutputStream&>(*part->getOutputStream());
        EXPECT_FALSE(stream.isClosed());
        EXPECT_EQ(stream.write("", 0), 0u);
        EXPECT_FALSE(stream.isClosed());
        EXPECT_EQ(stream.write("<a>hello</a>", 12), 12u);
        stream.flush();
        EXPECT_FALSE(stream.isClosed());
        stream.close(false);
        EXPECT_TRUE(stream.isClosed());
        EXPECT_NO_THROW(stream.close(false));
        expectOpcException([&] { stream.write("x", 1); }, interleavedMessage);
        package.close(false);
    }
    const auto items = opc::test::pythonZipItems(dir.file("p.zip"));
    const PythonZipItem* entry = findItem(items, "a.xml");
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->crcOk);
    EXPECT_EQ(entry->data, "<a>hello</a>");
}

// A raw copy keeps the source item's encryption and UTF-8 name flags, which
// the writer would otherwise drop.
TEST(OutputStreamFlags, RawCopiesKeepBitsZeroAndEleven) {
    TempDir dir;
    const std::string utf8Source = "source-\xC3\xA9t\xC3\xA9.xml";
    opc::test::writePackage(dir.file("p.zip"),
                            {item(utf8Source, "<u/>", 8, 0x800),
                             item("secret.bin", "stands in for cipher text", 0, 0x1), item("plain.xml", "<p/>")});
    {
        // An unrelated change makes the commit copy the three items raw.
        ZipPhysicalPackage package(dir.file16("p.zip"));
        package.open(OpenMode::ReadWrite);
        opc::test::writePart(*package.createPart(u"/new.xml", u"application/xml", newInfo()), "<n/>");
        package.close(false);
    }
    const std::pair<std::string, unsigned> expected[] = {
        {utf8Source, 0x800}, {"secret.bin", 0x1}, {"plain.xml", 0}, {"new.xml", 0}, {"[Content_Types].xml", 0}};
    const auto items = opc::test::pythonZipItems(dir.file("p.zip"));
    EXPECT_EQ(items.size(), std::size(expected));
    for (const auto& [name, bits] : expected) {
        const PythonZipItem* entry = findItem(items, name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->flagBits & 0x801u, bits) << name;
        EXPECT_TRUE(entry->encrypted || entry->crcOk) << name;
    }
}

// A new part's item is flagged as having a UTF-8 name exactly when its name
// bytes are valid UTF-8 beyond ASCII: a reader that trusts the flag must be
// able to decode the name.
struct NewNameCase {
    const char* label;
    std::u16string partName;
    std::string itemName;
    unsigned utf8Flag;
};

void PrintTo(const NewNameCase& c, std::ostream* os) {
    *os << c.label;
}

class NewPartNameFlag : public ::testing::TestWithParam<NewNameCase> {};

TEST_P(NewPartNameFlag, SetOnlyForValidUtf8BeyondAscii) {
    const NewNameCase& c = GetParam();
    TempDir dir;
    {
        ZipPhysicalPackage package(dir.file16("p.zip"));
        package.open(OpenMode::Write);
        opc::test::writePart(*package.createPart(c.partName, u"application/xml", newInfo()), "<n/>");
        package.close(false);
    }
    const auto items = opc::test::pythonZipItems(dir.file("p.zip"));
    const PythonZipItem* entry = findItem(items, c.itemName);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->flagBits & 0x800u, c.utf8Flag);
    EXPECT_EQ(entry->data, "<n/>");
}

// Part names of bytes that are not UTF-8: escaped bytes (U+DC80..U+DCFF) and
// unpaired surrogates, which the name conversion writes as three bytes.
std::u16string escaped(const std::string& bytes) {
    std::u16string name = u"/n-";
    for (const char b : bytes) {
        name += char16_t(0xDC00 + static_cast<unsigned char>(b));
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, NewPartNameFlag,
    ::testing::Values(
        NewNameCase{"ascii", u"/n-ascii.xml", "n-ascii.xml", 0},
        NewNameCase{"two_byte_utf8", u"/n-\u00E9t\u00E9.xml", "n-\xC3\xA9t\xC3\xA9.xml", 0x800},
        NewNameCase{"four_byte_utf8", u"/n-\U0001F600.xml", "n-\xF0\x9F\x98\x80.xml", 0x800},
        NewNameCase{"cp437_byte", escaped("\x84") + u".xml", "n-\x84.xml", 0},
        NewNameCase{"unpaired_surrogate", std::u16string(u"/n-") + char16_t(0xD800) + u".xml", "n-\xED\xA0\x80.xml", 0},
        NewNameCase{"encoded_surrogate_bytes", escaped("\xED\xB3\x80") + u".xml", "n-\xED\xB3\x80.xml", 0},
        NewNameCase{"overlong_three_bytes", escaped("\xE0\x80\xAF") + u".xml", "n-\xE0\x80\xAF.xml", 0},
        NewNameCase{"above_largest_code_point", escaped("\xF4\x90\x80\x80") + u".xml", "n-\xF4\x90\x80\x80.xml", 0},
        NewNameCase{"lead_byte_f5", escaped("\xF5\x80\x80\x80") + u".xml", "n-\xF5\x80\x80\x80.xml", 0}),
    [](const ::testing::TestParamInfo<NewNameCase>& info) { return std::string(info.param.label); });

// --- Over a writer handle of the test's own ----------------------------------------

class OutputStreamOverWriter : public ::testing::Test {
protected:
    void SetUp() override {
        writer = io::ArchiveWriter::create(path(), &hook);
        ASSERT_NE(writer, nullptr);
    }
    void TearDown() override {
        hook = nullptr;
        finish();
    }
    void finish() {
        if (writer != nullptr) {
            writer->finish();
            writer.reset();
        }
    }
    std::string path() const { return dir.file("out.zip"); }
    TempDir dir;
    // The fault hook of the writer's file.
    io::FileFaultHook hook;
    std::unique_ptr<io::ArchiveWriter> writer;
};

void failWrites(io::FileFaultHook& hook) {
    hook = [](io::FileCall call) { return call == io::FileCall::Write ? ENOSPC : 0; };
}

TEST_F(OutputStreamOverWriter, FailingWriteRaisesAndKeepsTheItemOpen) {
    ZipPart part(nullptr, u"/big.bin", u"", newInfo());
    ZipOutputStream stream(writer.get(), &part, false, true);
    failWrites(hook);
    const std::string bytes = randomBytes(300000, 12345); // more than the writer buffers
    expectOpcException([&] { stream.write(bytes.data(), bytes.size()); }, "Could not write zip entry");
    EXPECT_FALSE(stream.isClosed());
    stream.close(true);
}

TEST_F(OutputStreamOverWriter, FailingCloseRaisesUnlessIgnoredAndClosesEitherWay) {
    for (const bool ignoreErrors : {false, true}) {
        ZipPart part(nullptr, ignoreErrors ? u"/ignored.xml" : u"/reported.xml", u"", newInfo());
        ZipOutputStream stream(writer.get(), &part, false, true);
        stream.write("<small/>", 8); // stays in the writer's buffer until the close
        failWrites(hook);
        if (ignoreErrors) {
            EXPECT_NO_THROW(stream.close(true));
        } else {
            expectOpcException([&] { stream.close(false); }, "Could not close zip entry for write");
        }
        hook = nullptr;
        EXPECT_TRUE(stream.isClosed()) << "ignoreErrors " << ignoreErrors;
        EXPECT_NO_THROW(stream.close(false));
    }
}

TEST_F(OutputStreamOverWriter, RawItemKeepsTheRecordsCrcAndSize) {
    const std::string data = std::string(5000, 'r') + randomBytes(1000, 12345);
    std::string compressed(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
    z_stream deflater{};
    ASSERT_EQ(deflateInit2(&deflater, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    deflater.avail_in = static_cast<uInt>(data.size());
    deflater.next_out = reinterpret_cast<Bytef*>(&compressed[0]);
    deflater.avail_out = static_cast<uInt>(compressed.size());
    ASSERT_EQ(deflate(&deflater, Z_FINISH), Z_STREAM_END);
    compressed.resize(deflater.total_out);
    deflateEnd(&deflater);

    opc::zippackage::detail::format::DosTime date;
    date.year = 2022;
    date.month = 1;
    date.day = 1;
    ZipPartInfoImpl record(8, 6, 0, 0, false, crcOf(data), date, data.size(), false, false, u"", u"");
    ZipPart part(nullptr, u"/raw.bin", u"", ZipPartInfo(record));
    ZipOutputStream stream(writer.get(), &part, true, true);
    // In pieces, as the commit copies.
    stream.write(compressed.data(), 100);
    stream.write(compressed.data() + 100, compressed.size() - 100);
    stream.close(false);
    finish();

    const auto items = opc::test::pythonZipItems(path());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "raw.bin");
    EXPECT_EQ(items[0].compressType, 8);
    EXPECT_EQ(items[0].crc, crcOf(data));
    EXPECT_TRUE(items[0].crcOk);
    EXPECT_EQ(items[0].data, data);
}

} // namespace
