// Part information decides how every item is written (method, level, time,
// attributes, ZIP64) and is what the commit copies between packages, so its
// packing and its sharing rules are checked value by value.
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include "TestSupport.h"
#include "package/ZipPartInfoImpl.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <ostream>

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using opc::interfaces::CompressionType;
using opc::zippackage::ItemFileInfo;
using opc::zippackage::ZipPartInfo;
using opc::zippackage::ZipPartInfoImpl;
using opc::zippackage::detail::format::DosTime;
using opc::zippackage::detail::format::packDosDateTime;

// The month counts from 1 here, unlike the month0 values handed to zipTime. Boost's date
// constructor throws for a day that does not exist, so a mistyped case fails while it is being
// built rather than comparing wrong values.
ptime at(int year, int month, int day, int hour, int minute, int second) {
    return ptime(boost::gregorian::date(year, month, day), time_duration(hour, minute, second));
}

// Building the information already converts the time, so a time that cannot be broken down throws
// out of this helper. The attributes, flags and texts stay zero, false or empty, which leaves the
// time and the type as the only inputs that vary.
ZipPartInfo infoAt(const ptime& when, CompressionType type = CompressionType::DefaultCompression) {
    return ZipPartInfo(type, when, 0, 0, false, false, u"", u"");
}

// getExtraInfo hands out an untyped pointer, so the cast holds only because the key zipinfo leads
// to a ZipPartInfoImpl. The returned reference refers to the shared record and stays valid only
// while some information object still holds it; callers therefore keep the information in a named
// variable.
const ZipPartInfoImpl& recordOf(const ZipPartInfo& info) {
    const auto* record = static_cast<const ZipPartInfoImpl*>(info.getExtraInfo(u"zipinfo"));
    // An exception is used because the gtest ASSERT macros return without a value and so cannot
    // stand in a function that returns a reference.
    if (record == nullptr) {
        throw std::logic_error("no zipinfo record");
    }
    return *record;
}

// The record's time from a month counted from 0, as the cases give it.
DosTime zipTime(unsigned year, unsigned month0, unsigned day, unsigned hour, unsigned minute, unsigned second) {
    DosTime t;
    t.year = year;
    // The addition is unsigned and wraps: month0 of 4294967295 gives month 0, which is how a case
    // asks for an empty DOS month field. Month0 of 11 gives 12, December.
    t.month = month0 + 1;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    return t;
}

// The facts that the cases do not vary get distinctive values: internal attributes 0x11, external
// attributes 0x81A40000, CRC 0xCAFEBABE, spare flag true and the texts one and two. A copy that
// drops or swaps one of them then shows up, which zeros would hide.
ZipPartInfoImpl makeRecord(int method, int level, const DosTime& date, std::uint64_t size, bool zip64) {
    return ZipPartInfoImpl(method, level, 0x11, 0x81A40000ul, false, 0xCAFEBABEul, date, size, zip64, true, u"one",
                           u"two");
}

// --- MS-DOS date packing ------------------------------------------------------

struct DateCase {
    // The label doubles as the test's name suffix, and gtest accepts only letters, digits and
    // underscores there, without repeats within one instantiation.
    const char* label;
    ptime when;
    unsigned year, month0, day, hour, minute, second;
    // The date word sits in the upper 16 bits and the time word in the lower 16. For 2024-12-31
    // 23:59:59 the date is 44 * 512 + 12 * 32 + 31 = 0x599F and the time is 23 * 2048 + 59 * 32 +
    // 29 = 0xBF7D, giving 0x599FBF7D.
    std::uint64_t dosDate;
};

// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// struct. Without it a failure would print the raw bytes of the case.
void PrintTo(const DateCase& c, std::ostream* os) {
    *os << c.label;
}

class DatePacking : public ::testing::TestWithParam<DateCase> {};

TEST_P(DatePacking, BrokenDownTimeAndDosDate) {
    const DateCase& c = GetParam();
    const ZipPartInfo info = infoAt(c.when);
    const ItemFileInfo fileInfo = recordOf(info).getFileInfo();
    EXPECT_EQ(fileInfo.time.year, c.year);
    // The case counts months from 0 while the record counts from 1, hence the added 1: December is
    // 11 in the table and 12 in the record.
    EXPECT_EQ(fileInfo.time.month, c.month0 + 1);
    EXPECT_EQ(fileInfo.time.day, c.day);
    EXPECT_EQ(fileInfo.time.hour, c.hour);
    EXPECT_EQ(fileInfo.time.minute, c.minute);
    // The broken-down time keeps the odd second 59, although the packed value beside it can only
    // hold 58. The two fields therefore do not convert back into each other exactly.
    EXPECT_EQ(fileInfo.time.second, c.second);
    EXPECT_EQ(fileInfo.dosDateTime, c.dosDate) << std::hex << fileInfo.dosDateTime;
}

// The last case adds 999 milliseconds to the first and expects the same result, so fractions are
// cut off and not rounded up into 2025. The epoch case packs to 0x0021 in the date word because
// month 1 and day 1 are stored as they are, 32 + 1, while the year counts from 1980.
INSTANTIATE_TEST_SUITE_P(
    Dates, DatePacking,
    ::testing::Values(
        DateCase{"last_second_of_2024", at(2024, 12, 31, 23, 59, 59), 2024, 11, 31, 23, 59, 59, 0x599FBF7Dull},
        DateCase{"dos_epoch", at(1980, 1, 1, 0, 0, 0), 1980, 0, 1, 0, 0, 0, 0x00210000ull},
        DateCase{"leap_day_2000", at(2000, 2, 29, 12, 15, 30), 2000, 1, 29, 12, 15, 30, 0x285D61EFull},
        DateCase{"fraction_of_a_second_dropped", at(2024, 12, 31, 23, 59, 59) + boost::posix_time::milliseconds(999),
                 2024, 11, 31, 23, 59, 59, 0x599FBF7Dull}),
    [](const ::testing::TestParamInfo<DateCase>& info) { return std::string(info.param.label); });

// The low five bits hold the seconds divided by two, so 59 and 58 both give 29. This plain test
// can share the name DatePacking with the fixture because the parameterized tests register under
// Dates/DatePacking, a different suite name.
TEST(DatePacking, OddSecondsLoseOneInTheTimeWord) {
    EXPECT_EQ(packDosDateTime(zipTime(2024, 0, 1, 0, 0, 59)) & 0x1F, 29u);
    EXPECT_EQ(packDosDateTime(zipTime(2024, 0, 1, 0, 0, 58)) & 0x1F, 29u);
}

// A year of 124 means 1900 + 124, so the packer must take off 80 where it takes off 1980 from a
// full year. Both ways give 44 for 2024.
TEST(DatePacking, YearCountedFrom1900PacksLikeTheFullYear) {
    EXPECT_EQ(packDosDateTime(zipTime(124, 5, 6, 7, 8, 10)), packDosDateTime(zipTime(2024, 5, 6, 7, 8, 10)));
}

TEST(DatePacking, MonthFieldZeroFromTheReaderPacksMonthZero) {
    // A DOS month field of 0 (month0 4294967295 here) packs as it came.
    const std::uint64_t packed = packDosDateTime(zipTime(2024, 4294967295u, 3, 0, 0, 0));
    // With a month of 0 the middle field adds nothing, so the date word is 44 * 512 + 3 = 22531. A
    // packer that took 1 off the month or corrected it would spill into the neighbouring bits or
    // change this sum.
    EXPECT_EQ((packed >> 16) & 0xFFFF, (2024u - 1980u) * 512u + 3u);
}

// Not-a-date-time and the two infinities have no calendar year to pack. The exception leaves the
// constructor, so no half-built information object can reach a caller.
TEST(DatePacking, SpecialTimesThrowAndBuildNothing) {
    for (const ptime special : {ptime(boost::posix_time::not_a_date_time), ptime(boost::posix_time::pos_infin),
                                ptime(boost::posix_time::neg_infin)}) {
        EXPECT_THROW(infoAt(special), boost::gregorian::bad_year) << special;
    }
}

// --- Compression type and level -----------------------------------------------

struct NewInfoCase {
    const char* label;
    CompressionType type;
    int level;
};

void PrintTo(const NewInfoCase& c, std::ostream* os) {
    *os << c.label;
}

class NewInformation : public ::testing::TestWithParam<NewInfoCase> {};

// The type is turned into a level once, at construction, and kept next to it. An unknown type is
// kept as given, so getCompressionType returns 5, while its level falls back to -1, zlib's own
// default level.
TEST_P(NewInformation, DeflateAtTheMappedLevel) {
    const NewInfoCase& c = GetParam();
    // Both flag values run through the same checks because ZIP64 must be passed on without
    // touching the level, the method or the attributes.
    for (const bool zip64 : {false, true}) {
        const ZipPartInfo info(c.type, at(2024, 3, 5, 6, 7, 8), 7, 9, zip64, false, u"", u"");
        const ZipPartInfoImpl& record = recordOf(info);
        EXPECT_EQ(info.getCompressionType(), c.type);
        EXPECT_EQ(record.getLevel(), c.level);
        // The method is deflate even for NoCompression. Level 0 deflate wraps the bytes in stored
        // blocks, which is not the same as ZIP method 0.
        EXPECT_EQ(record.getMethod(), 8);
        // CRC and size start at zero because no data has gone through yet; records built from an
        // existing item carry real values instead.
        EXPECT_EQ(record.getCrc(), 0u);
        EXPECT_EQ(record.getUncompressedSize(), 0u);
        EXPECT_FALSE(record.isRaw());
        EXPECT_EQ(record.isZip64(), zip64);
        EXPECT_EQ(record.getFileInfo().internalAttributes, 7u);
        EXPECT_EQ(record.getFileInfo().externalAttributes, 9u);
        EXPECT_EQ(info.getGrowthHint(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, NewInformation,
                         ::testing::Values(NewInfoCase{"no_compression", CompressionType::NoCompression, 0},
                                           NewInfoCase{"default_compression", CompressionType::DefaultCompression, -1},
                                           NewInfoCase{"unknown_value_5", static_cast<CompressionType>(5), -1}),
                         [](const ::testing::TestParamInfo<NewInfoCase>& info) {
                             return std::string(info.param.label);
                         });

// This constructor takes a level in place of a type, so the type is derived the other way round: 0
// gives NoCompression and 1 to 9 give DefaultCompression. Alternating the ZIP64 flag with the
// level checks that one argument does not leak into the other.
TEST(NewInformationAtALevel, KeepsTheLevelAndEveryOtherFact) {
    for (int level = 0; level <= 9; ++level) {
        const ZipPartInfo info(level, at(2024, 3, 5, 6, 7, 8), 7, 9, level % 2 == 1);
        const ZipPartInfoImpl& record = recordOf(info);
        EXPECT_EQ(record.getLevel(), level);
        EXPECT_EQ(record.getMethod(), 8);
        EXPECT_EQ(info.getCompressionType(),
                  level == 0 ? CompressionType::NoCompression : CompressionType::DefaultCompression);
        EXPECT_EQ(record.isZip64(), level % 2 == 1);
        EXPECT_EQ(record.getFileInfo().internalAttributes, 7u);
        EXPECT_EQ(record.getFileInfo().externalAttributes, 9u);
        EXPECT_EQ(info.getDetails().year, 2024u);
        EXPECT_EQ(info.getDetails().second, 8u);
    }
    // The value -1 is refused here although DefaultCompression puts that very level into its
    // record. A caller who wants the default has to pass the type, not the number.
    for (const int level : {-1, 10, 99}) {
        opc::test::expectOpcException([&] { ZipPartInfo(level, at(2024, 3, 5, 6, 7, 8), 0, 0, false); },
                                      "Compression level out of range");
    }
}

// The level reaches the deflater: level 0 stores the bytes as they are,
// level 1 stores more than level 9 of the same repetitive text (zlib: 3,254
// and 1,530 bytes), and all read back.
TEST(NewInformationAtALevel, DecidesHowSmallThePartIsStored) {
    opc::test::TempDir dir;
    const char* const words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        // The three indexes depend only on i modulo 8, so the text repeats after eight lines. It
        // starts with "alpha alpha zeta;" and "theta beta gamma;". The largest product, 19999
        // squared, still fits in a 32-bit int.
        text += std::string(words[i * 7 % 8]) + " " + words[i * i % 8] + " " + words[(i * 13 + 5) % 8] + ";\n";
    }
    const std::string path = dir.file("levels.zip");
    {
        opc::zippackage::ZipPhysicalPackage package(dir.file16("levels.zip"));
        package.open(opc::interfaces::OpenMode::Write);
        for (const int level : {0, 1, 9}) {
            // The digit is made by adding the level to the character 0, which works for
            // single-digit levels only and gives names such as /level9.txt, as looked up below.
            const std::u16string name = u"/level" + std::u16string(1, static_cast<char16_t>(u'0' + level)) + u".txt";
            opc::test::writePart(
                *package.createPart(name, u"", ZipPartInfo(level, at(2024, 3, 5, 6, 7, 8), 0, 0, false)), text);
        }
        package.close(false);
    }
    // The writing package is closed and out of scope before the file is opened again, so these
    // sizes come from the finished archive and not from state left in memory.
    opc::zippackage::ZipPhysicalPackage package(dir.file16("levels.zip"));
    package.open(opc::interfaces::OpenMode::Read);
    // Level 0 must come out larger than the text, not equal to it: each stored deflate block adds
    // its own header to the bytes it carries.
    EXPECT_GT(package.getCompressedSize(u"/level0.txt"), text.size());
    // The factor leaves room for other zlib builds. With the sizes given above, 1,530 * 3 / 2 is
    // 2,295, well under 3,254.
    EXPECT_GT(package.getCompressedSize(u"/level1.txt"), package.getCompressedSize(u"/level9.txt") * 3 / 2);
    EXPECT_EQ(package.getPartInfo(u"/level9.txt").getDetails().uncompressedSize, text.size());
    for (opc::interfaces::IPhysicalPart* part : package.getParts()) {
        EXPECT_EQ(opc::test::readPart(*part), text);
    }
}

struct RecordLevelCase {
    const char* label;
    int method;
    int level;
    CompressionType expected;
};

void PrintTo(const RecordLevelCase& c, std::ostream* os) {
    *os << c.label;
}

class InformationFromRecord : public ::testing::TestWithParam<RecordLevelCase> {};

// Only the level decides the type, and the method is not consulted. A stored item with method 0
// and level 6 is therefore DefaultCompression, while a deflated one with level 0 is NoCompression.
TEST_P(InformationFromRecord, CompressionTypeFollowsTheLevel) {
    const RecordLevelCase& c = GetParam();
    ZipPartInfoImpl record = makeRecord(c.method, c.level, zipTime(2024, 0, 1, 0, 0, 0), 10, false);
    EXPECT_EQ(ZipPartInfo(record).getCompressionType(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Levels, InformationFromRecord,
                         ::testing::Values(RecordLevelCase{"level_0", 8, 0, CompressionType::NoCompression},
                                           RecordLevelCase{"level_6", 8, 6, CompressionType::DefaultCompression},
                                           RecordLevelCase{"level_9", 8, 9, CompressionType::DefaultCompression},
                                           RecordLevelCase{"level_minus_1", 8, -1, CompressionType::DefaultCompression},
                                           RecordLevelCase{"stored_item_as_the_reader_reports_it", 0, 6,
                                                           CompressionType::DefaultCompression}),
                         [](const ::testing::TestParamInfo<RecordLevelCase>& info) {
                             return std::string(info.param.label);
                         });

// --- The zipinfo record: sharing and copying ------------------------------------

TEST(ZipInfoKey, CopiesShareOneRecordAndOnlyTheExactKeyFindsIt) {
    const ZipPartInfo info = infoAt(at(2024, 1, 2, 3, 4, 5));
    void* const address = info.getExtraInfo(u"zipinfo");
    ASSERT_NE(address, nullptr);
    const ZipPartInfo copy(info);
    // The target starts with a record of its own from 2000, so the assignment has to let go of
    // that record and take up the shared one.
    ZipPartInfo assigned = infoAt(at(2000, 1, 1, 0, 0, 0));
    assigned = info;
    EXPECT_EQ(copy.getExtraInfo(u"zipinfo"), address);
    EXPECT_EQ(assigned.getExtraInfo(u"zipinfo"), address);
    // The keys differ by case, a trailing space, a cut end or nothing at all. The one with an
    // explicit length of 8 ends in a zero code unit, so a comparison that stops at the terminator
    // would wrongly accept it.
    for (const std::u16string& key : {std::u16string(u"Zipinfo"), std::u16string(u"zipinfo "), std::u16string(u"zip"),
                                      std::u16string(), std::u16string(u"zipinfo\0", 8), std::u16string(u"ZIPINFO")}) {
        EXPECT_EQ(info.getExtraInfo(key), nullptr) << "key of " << key.size() << " code units";
    }
}

// Destroying the original must not free the record while a copy still refers to it. The packed
// time is read afterwards and matches the value DatePacking expects for the same moment.
TEST(ZipInfoKey, SharedRecordOutlivesTheOriginal) {
    auto original = std::make_unique<ZipPartInfo>(infoAt(at(2024, 12, 31, 23, 59, 59)));
    const ZipPartInfo copy(*original);
    original.reset();
    EXPECT_EQ(recordOf(copy).getFileInfo().dosDateTime, 0x599FBF7Dull);
}

// Unlike copying one information object to another, building one from a record makes a new record.
// The source lives on the heap so that the test can destroy it and then read the copy again.
TEST(InformationFromRecord, OwnsACopyEqualInEveryField) {
    std::unique_ptr<ZipPartInfoImpl> source(
        new ZipPartInfoImpl(makeRecord(0, 6, zipTime(2021, 6, 7, 8, 9, 10), 123456789, false)));
    const ZipPartInfo info(*source);
    const ZipPartInfoImpl& copy = recordOf(info);
    // Different addresses are checked first; if both names meant one object, the field comparisons
    // below would pass without proving a copy.
    EXPECT_NE(static_cast<const void*>(&copy), static_cast<const void*>(source.get()));

    const ItemFileInfo a = source->getFileInfo();
    const ItemFileInfo b = copy.getFileInfo();
    EXPECT_EQ(b.time.year, a.time.year);
    EXPECT_EQ(b.time.month, a.time.month);
    EXPECT_EQ(b.time.day, a.time.day);
    EXPECT_EQ(b.time.hour, a.time.hour);
    EXPECT_EQ(b.time.minute, a.time.minute);
    EXPECT_EQ(b.time.second, a.time.second);
    EXPECT_EQ(b.dosDateTime, a.dosDateTime);
    EXPECT_EQ(b.internalAttributes, a.internalAttributes);
    EXPECT_EQ(b.externalAttributes, a.externalAttributes);
    EXPECT_EQ(copy.getMethod(), 0);
    EXPECT_EQ(copy.getLevel(), 6);
    EXPECT_EQ(copy.isRaw(), source->isRaw());
    EXPECT_EQ(copy.getCrc(), 0xCAFEBABEul);
    EXPECT_EQ(copy.getUncompressedSize(), 123456789u);
    EXPECT_EQ(copy.isZip64(), source->isZip64());
    EXPECT_TRUE(copy.getSpareFlag());
    EXPECT_EQ(copy.getSpareText1(), u"one");
    EXPECT_EQ(copy.getSpareText2(), u"two");

    // The caller keeps its record: the information does not depend on it.
    source.reset();
    EXPECT_EQ(recordOf(info).getCrc(), 0xCAFEBABEul);
}

// In a ZIP header the 32-bit size 0xFFFFFFFF, 4294967295, is the marker that sends readers to the
// ZIP64 field. It cannot stand for a real size, so ZIP64 starts at that value and not one above
// it. A request for ZIP64 on a smaller size is kept.
TEST(ZipInfoRecord, SizesFromTheZip64ThresholdForceZip64) {
    const DosTime date = zipTime(2024, 0, 1, 0, 0, 0);
    EXPECT_TRUE(makeRecord(8, 6, date, 4294967295ull, false).isZip64());
    EXPECT_TRUE(makeRecord(8, 6, date, 5000000000ull, false).isZip64());
    EXPECT_FALSE(makeRecord(8, 6, date, 4294967294ull, false).isZip64());
    EXPECT_TRUE(makeRecord(8, 6, date, 4294967294ull, true).isZip64());
}

// --- The details window --------------------------------------------------------

TEST(ZipPartDetails, ReportsEveryFactOfTheRecord) {
    // Almost every number differs from the others, so two facts swapped on the way into the
    // details would fail a check. The month is given as 6 counted from 0 and must be reported as
    // 7.
    ZipPartInfoImpl record(8, 9, 0x1, 0x81A40000ul, false, 0xDEADBEEFul, zipTime(2023, 6, 8, 9, 10, 11), 4321, false,
                           false, u"", u"");
    const opc::zippackage::ZipPartDetails details = ZipPartInfo(record).getDetails();
    EXPECT_EQ(details.method, 8);
    EXPECT_EQ(details.level, 9);
    EXPECT_EQ(details.crc32, 0xDEADBEEFu);
    EXPECT_EQ(details.uncompressedSize, 4321u);
    EXPECT_FALSE(details.zip64);
    EXPECT_EQ(details.year, 2023u);
    EXPECT_EQ(details.month, 7u); // 1..12
    EXPECT_EQ(details.day, 8u);
    EXPECT_EQ(details.hour, 9u);
    EXPECT_EQ(details.minute, 10u);
    EXPECT_EQ(details.second, 11u);
    EXPECT_EQ(details.dosDateTime, static_cast<std::uint32_t>(record.getFileInfo().dosDateTime));
    EXPECT_EQ(details.internalAttributes, 0x1u);
    EXPECT_EQ(details.externalAttributes, 0x81A40000ul);
}

// What the reader reports for items written at each level, as a caller sees
// it through the package.
struct ReadItemCase {
    const char* label;
    int method;
    int writtenLevel;
    // A ZIP header has no field for the level, only two option bits for deflated items, so at most
    // four levels can be told apart. Stored items have no such hint and are reported as level 6
    // whatever they were written with.
    int reportedLevel;
    CompressionType type;
};

void PrintTo(const ReadItemCase& c, std::ostream* os) {
    *os << c.label;
}

class DetailsOfReadItems : public ::testing::TestWithParam<ReadItemCase> {};

TEST_P(DetailsOfReadItems, MatchTheArchive) {
    const ReadItemCase& c = GetParam();
    opc::test::TempDir dir;
    opc::test::ItemSpec item;
    item.name = "word/item.xml";
    item.data = std::string(3000, 'q') + "tail";
    item.method = c.method;
    item.level = c.writtenLevel;
    item.host = 3;
    // The Unix mode goes into the upper 16 bits of the external attributes. The leading zero makes
    // the literal octal: a regular file with permissions 640.
    item.externalAttributes = 0100640ul << 16;
    item.internalAttributes = 1;
    item.year = 2019;
    // The item's month counts from 0, so 10 means November and comes back as 11 below.
    item.month = 10;
    item.day = 4;
    item.hour = 17;
    item.minute = 45;
    // An odd second is chosen on purpose: 33 / 2 is stored as 16 and read back as 32.
    item.second = 33;
    opc::test::writePackage(dir.file("p.zip"), {item});

    opc::zippackage::ZipPhysicalPackage package(dir.file16("p.zip"));
    package.open(opc::interfaces::OpenMode::Read);
    const ZipPartInfo info = package.getPartInfo(u"/word/item.xml");
    const opc::zippackage::ZipPartDetails details = info.getDetails();
    EXPECT_EQ(details.method, c.method);
    EXPECT_EQ(details.level, c.reportedLevel);
    EXPECT_EQ(info.getCompressionType(), c.type);
    // The CRC is recomputed here from the uncompressed bytes with zlib, so the reported value is
    // checked against the data and not against the helper that wrote the archive.
    EXPECT_EQ(details.crc32,
              crc32(0, reinterpret_cast<const Bytef*>(item.data.data()), static_cast<uInt>(item.data.size())));
    EXPECT_EQ(details.uncompressedSize, item.data.size());
    EXPECT_FALSE(details.zip64);
    EXPECT_EQ(details.year, 2019u);
    EXPECT_EQ(details.month, 11u);
    EXPECT_EQ(details.day, 4u);
    EXPECT_EQ(details.hour, 17u);
    EXPECT_EQ(details.minute, 45u);
    EXPECT_EQ(details.second, 32u); // the archive keeps even seconds
    EXPECT_EQ(details.externalAttributes, 0100640ul << 16);
    EXPECT_EQ(details.internalAttributes, 1u);
    package.close(true);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, DetailsOfReadItems,
    ::testing::Values(ReadItemCase{"stored", 0, 0, 6, CompressionType::DefaultCompression},
                      ReadItemCase{"deflate_level_1", 8, 1, 1, CompressionType::DefaultCompression},
                      ReadItemCase{"deflate_level_2", 8, 2, 2, CompressionType::DefaultCompression},
                      ReadItemCase{"deflate_level_6", 8, 6, 6, CompressionType::DefaultCompression},
                      ReadItemCase{"deflate_level_9", 8, 9, 9, CompressionType::DefaultCompression}),
    [](const ::testing::TestParamInfo<ReadItemCase>& info) { return std::string(info.param.label); });

} // namespace
