// The part record: how its item name is derived, which streams it hands out
// and keeps, and that a record read from the archive always reaches its own
// item, even when the archive repeats a name or the name is long.
#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include "TestSupport.h"
#include "package/ZipPart.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <ostream>
#include <stdexcept>

namespace {

using opc::interfaces::CompressionType;
using opc::interfaces::OpenMode;
using opc::test::ItemSpec;
using opc::test::TempDir;
using opc::zippackage::ZipPart;
using opc::zippackage::ZipPartInfo;
using opc::zippackage::ZipPhysicalPackage;

// A time made from a date alone means midnight. The tests using this need some valid information
// and do not look at its values.
ZipPartInfo someInfo() {
    return ZipPartInfo(CompressionType::DefaultCompression,
                       boost::posix_time::ptime(boost::gregorian::date(2024, 5, 6)), 0, 0, false, false, u"", u"");
}

// Null comes back when no part has the name, and also when the part found is not a ZipPart,
// because the cast is checked at run time. The tests assert the result before they use it.
ZipPart* partNamed(ZipPhysicalPackage& package, const std::u16string& name) {
    for (auto* part : package.getParts()) {
        if (part->getName() == name) {
            return dynamic_cast<ZipPart*>(part);
        }
    }
    return nullptr;
}

unsigned long crcOf(const std::string& data) {
    // Zero is the starting value of a CRC-32 in zlib, so an empty string gives 0. The length is
    // narrowed to zlib's 32-bit type, which is ample for the small items here.
    return crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
}

// Python's zipfile testzip(): every item read in full and its CRC-32 checked.
void expectTestzipClean(const std::string& path) {
    std::string output;
    // A second, independent ZIP reader judges the archive, so an error shared by this library's
    // writer and reader cannot hide. testzip returns None or the name of the first bad item; the
    // script prints that and turns it into the exit code 0 or 1.
    EXPECT_EQ(opc::test::runPython("import sys, zipfile\n"
                                   "bad = zipfile.ZipFile(sys.argv[1]).testzip()\n"
                                   "print(bad)\n"
                                   "sys.exit(0 if bad is None else 1)\n",
                                   {path}, &output),
              0)
        << output;
}

using opc::test::item;

// --- Names -------------------------------------------------------------------

struct NameCase {
    const char* label;
    // The part name is UTF-16 and the item name is the raw bytes expected in the archive, so each
    // case also pins down the conversion between them.
    std::u16string partName;
    std::string itemName;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.label;
}

class PartRecordName : public ::testing::TestWithParam<NameCase> {};

TEST_P(PartRecordName, ItemNameIsThePartNameWithoutItsFirstCharacter) {
    const NameCase& c = GetParam();
    // The record is built with a null first argument, so deriving the name and reporting the part
    // as unwritten must work without what that argument would supply.
    ZipPart part(nullptr, c.partName, u"application/xml", someInfo());
    EXPECT_EQ(part.getZipItemName(), c.itemName);
    EXPECT_EQ(part.getName(), c.partName);
    EXPECT_EQ(part.getContentType(), u"application/xml");
    EXPECT_TRUE(part.isUnwritten());
}

// A lone slash is allowed and leaves an empty item name. The x of xa.xml goes the same way as a
// slash would, since the first character is not inspected. U+1F600 is two UTF-16 units but four
// bytes, and the unit 0xDC84 carries the byte 0x84 as 0xDC00 + 0x84.
INSTANTIATE_TEST_SUITE_P(
    Names, PartRecordName,
    ::testing::Values(NameCase{"plain", u"/word/document.xml", "word/document.xml"}, NameCase{"root_only", u"/", ""},
                      NameCase{"first_character_dropped_whatever_it_is", u"xa.xml", "a.xml"},
                      NameCase{"utf8", u"/caf\u00E9/\U0001F600.xml", "caf\xC3\xA9/\xF0\x9F\x98\x80.xml"},
                      // A byte that is not UTF-8 comes back as that byte.
                      NameCase{"cp437_byte", std::u16string(u"/M") + char16_t(0xDC84) + u"rchen.txt",
                               "M\x84rchen.txt"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

// With no first character to drop there is no item name to derive, so construction fails instead
// of giving a part without a name.
TEST(PartRecordName, EmptyNameIsRefused) {
    EXPECT_THROW(ZipPart(nullptr, u"", u"", someInfo()), std::out_of_range);
}

// --- Streams held by the record ------------------------------------------------

class PartRecordStreams : public ::testing::Test {
protected:
    // gtest creates a new fixture object for each test, so each one starts from its own directory
    // and a fresh two-item archive, whatever another test committed.
    void SetUp() override {
        opc::test::writePackage(path(), {item("a.xml", "<a>alpha</a>"), item("b.xml", "<b>beta</b>")});
    }
    std::string path() const { return dir.file("p.zip"); }
    std::u16string path16() const { return dir.file16("p.zip"); }
    TempDir dir;
};

TEST_F(PartRecordStreams, RepeatedRequestsReturnTheSameStream) {
    ZipPhysicalPackage package(path16());
    package.open(OpenMode::ReadWrite);
    ZipPart* a = partNamed(package, u"/a.xml");
    ZipPart* b = partNamed(package, u"/b.xml");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    // The checks compare pointers: a record makes its input stream once and hands out that object
    // again. The same holds for the output stream below, and neither request may replace the other
    // stream.
    auto* in = a->getInputStream();
    EXPECT_EQ(a->getInputStream(), in);
    // Another part's stream closes a's item; a still hands out that stream.
    b->getInputStream();
    EXPECT_EQ(a->getInputStream(), in);

    auto* out = a->getOutputStream();
    EXPECT_EQ(a->getOutputStream(), out);
    // Opening the output stream gave the record its part information: the
    // streams made before stay the record's.
    EXPECT_EQ(a->getInputStream(), in);
    EXPECT_EQ(a->getOutputStream(), out);
    package.close(true);
}

// Asking for the output stream is what ends the unwritten state; no byte is written here. The
// second request returns to an already written part and must not flip the state back.
TEST_F(PartRecordStreams, UnwrittenUntilAnOutputStreamIsMade) {
    ZipPhysicalPackage package(dir.file16("new.zip"));
    package.open(OpenMode::Write);
    auto* part = dynamic_cast<ZipPart*>(package.createPart(u"/c.xml", u"application/xml", someInfo()));
    ASSERT_NE(part, nullptr);
    EXPECT_TRUE(part->isUnwritten());
    part->getOutputStream();
    EXPECT_FALSE(part->isUnwritten());
    part->getOutputStream();
    EXPECT_FALSE(part->isUnwritten());
    package.close(true);
}

TEST_F(PartRecordStreams, FailedOutputStreamLeavesThePartUnwritten) {
    // The bytes are taken before the package is opened, so the last check can show that the failed
    // attempts and the close left the archive untouched.
    const std::string before = opc::test::readFile(path());
    ZipPhysicalPackage package(path16());
    package.open(OpenMode::Read);
    ZipPart* a = partNamed(package, u"/a.xml");
    ASSERT_NE(a, nullptr);
    // Reading mode makes the request fail. If a stream or the written state had been stored before
    // the failure, the second attempt would succeed or the part would no longer count as
    // unwritten.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Nothing was kept from the first failure: the second one fails again.
        opc::test::expectOpcException([&] { a->getOutputStream(); }, "Could not open zip entry for write");
        EXPECT_TRUE(a->isUnwritten());
    }
    // The failed request still marks the package as changed, so a caller cannot take the dirty
    // flag as proof that something was written.
    EXPECT_TRUE(package.isDirty());
    // The part still reads.
    EXPECT_EQ(opc::test::readPart(*a), "<a>alpha</a>");
    package.close(false);
    EXPECT_EQ(opc::test::readFile(path()), before);
}

TEST_F(PartRecordStreams, DeletingThePartWhoseStreamIsCurrentLeavesNoStaleStream) {
    ZipPhysicalPackage package(path16());
    package.open(OpenMode::ReadWrite);
    ZipPart* a = partNamed(package, u"/a.xml");
    ASSERT_NE(a, nullptr);
    char buffer[3];
    // Reading only three bytes leaves the item open partway, so this stream is still the current
    // one when its part is deleted.
    ASSERT_EQ(a->getInputStream()->read(buffer, sizeof buffer), 3);
    package.deletePart(u"/a.xml");
    // Making b's stream must not close a's deleted one.
    ZipPart* b = partNamed(package, u"/b.xml");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(opc::test::readPart(*b), "<b>beta</b>");
    package.close(false);

    const auto items = opc::test::pythonZipItems(path());
    // Two items remain: the content types item and b.xml. The CRC check shows that b.xml came
    // through the commit whole after the deletion.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "[Content_Types].xml");
    EXPECT_EQ(items[1].name, "b.xml");
    EXPECT_TRUE(items[1].crcOk);
}

// --- Records find their own item ------------------------------------------------

TEST(PartRecordItem, DuplicatedNameReadsAndCommitsAsTheLaterItem) {
    TempDir dir;
    // The two items differ in length as well as in content, so pairing the details of one with the
    // data of the other shows up in the size and the CRC.
    const std::string earlier = "<a>the earlier item</a>";
    const std::string later = "<a>the later item, with other bytes and another length</a>";
    opc::test::writePackage(dir.file("p.zip"), {item("a.xml", earlier), item("b.xml", "<b/>"), item("a.xml", later)});
    {
        ZipPhysicalPackage package(dir.file16("p.zip"));
        package.open(OpenMode::Read);
        // Three items give two parts, because the repeated name is one part and the later item
        // takes its place.
        ASSERT_EQ(package.getParts().size(), 2u);
        ZipPart* a = partNamed(package, u"/a.xml");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(opc::test::readPart(*a), later);
        EXPECT_EQ(a->getPartInfo().getDetails().crc32, crcOf(later));
        package.close(true);
    }
    {
        // An unrelated change makes the commit copy a.xml raw.
        ZipPhysicalPackage package(dir.file16("p.zip"));
        package.open(OpenMode::ReadWrite);
        ZipPart* b = partNamed(package, u"/b.xml");
        ASSERT_NE(b, nullptr);
        opc::test::writePart(*b, "<b>changed</b>");
        package.close(false);
    }
    expectTestzipClean(dir.file("p.zip"));
    const auto items = opc::test::pythonZipItems(dir.file("p.zip"));
    // The count matters as well as the content: the commit must write a.xml once, and a loop that
    // only compared matching items would also pass if the name were missing.
    int copies = 0;
    for (const auto& entry : items) {
        EXPECT_TRUE(entry.crcOk) << entry.name;
        if (entry.name == "a.xml") {
            ++copies;
            EXPECT_EQ(entry.data, later);
            EXPECT_EQ(entry.crc, crcOf(later));
        }
    }
    EXPECT_EQ(copies, 1);
}

class LongItemName : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LongItemName, IsReadWholeAndCommitted) {
    const std::size_t length = GetParam();
    // The fixed pieces take nine bytes, five for "word/" and four for ".xml", so a length of 300
    // gets 291 letters. Lengths below 9 would wrap the unsigned subtraction.
    const std::string name = "word/" + std::string(length - 9, 'n') + ".xml";
    ASSERT_EQ(name.size(), length);
    const std::string data = "<long/>";
    TempDir dir;
    opc::test::writePackage(dir.file("p.zip"), {item(name, data), item("other.xml", "<o/>")});

    ZipPhysicalPackage package(dir.file16("p.zip"));
    package.open(OpenMode::ReadWrite);
    ZipPart* part = partNamed(package, u"/" + opc::toString(name, true));
    ASSERT_NE(part, nullptr) << "no part of the whole name";
    EXPECT_EQ(opc::test::readPart(*part), data);
    ZipPart* other = partNamed(package, u"/other.xml");
    ASSERT_NE(other, nullptr);
    // Changing the other part makes the commit rewrite the archive, so the long name has to
    // survive being written as well as being read.
    opc::test::writePart(*other, "<o>changed</o>");
    package.close(false);

    expectTestzipClean(dir.file("p.zip"));
    bool found = false;
    for (const auto& entry : opc::test::pythonZipItems(dir.file("p.zip"))) {
        // Only the first 40 bytes go into the message, which keeps a failure readable with names
        // of up to 1,500 bytes.
        EXPECT_TRUE(entry.crcOk) << entry.name.substr(0, 40);
        if (entry.name == name) {
            found = true;
            EXPECT_EQ(entry.data, data);
        }
    }
    EXPECT_TRUE(found) << "the long name is missing from the committed archive";
}

// The values 1023 and 1024 sit on either side of the point where a name and its terminator no
// longer fit in 1,024 bytes, and 1500 lies clearly beyond it. A name cut short would miss the
// lookup by its whole name.
INSTANTIATE_TEST_SUITE_P(Lengths, LongItemName, ::testing::Values(300, 1023, 1024, 1500),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return "bytes_" + std::to_string(info.param);
                         });

} // namespace
