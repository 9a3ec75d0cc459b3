// The archive writer: every record written with its final values, read back
// through the format unit (each local header agrees with its directory
// entry, data descriptors where promised, ZIP64 fields for sizes past
// 4 GiB), the end records for counts past the 16-bit field, and failures
// that must fail the finish.
#include "SeamFaults.h"
#include "format/ZipRecords.h"
#include "write/ArchiveWriter.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using namespace opc::zippackage::detail;
using opc::test::TempDir;

// Each test drives an ArchiveWriter through create, beginItem or beginPlacedItem, write, endItem
// and finish, then reads the file back from disk. The caller works out the checksums and sizes
// itself, with crcOf giving the CRC-32, and hands them to the writer as ItemSums, so the tests can
// compare the parsed records with exactly what went in. Records parses the file from its end
// towards the directory, and its localOf goes from a directory entry to the local header. A
// Records must be made after finish, because its constructor reads the file at once. Some tests
// also read the archive through pythonZipItems, which does not go through Records.
std::uint32_t crcOf(const std::string& data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The records of a finished archive, as the format unit reads them.
struct Records {
    std::string bytes;
    // Kept as stored, so entries may be the saturated 0xFFFF; the whole count is then in zip64End.
    format::EndRecord end;
    // Empty unless a locator parses directly before the end record.
    std::optional<format::Zip64EndRecord> zip64End;
    // In directory order. It is shorter than the promised count when a header does not parse.
    std::vector<format::CentralHeader> central;

    // GoogleTest's fatal assertions cannot be used in a constructor, so a failure is recorded and
    // central is left short or empty. Callers must therefore assert the size of central before
    // they index it.
    explicit Records(const std::string& path) : bytes(opc::test::readFile(path)) {
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        const std::optional<std::size_t> at = format::findEndRecord(data, bytes.size());
        if (!at) {
            ADD_FAILURE() << "no end record";
            return;
        }
        format::ByteReader endIn(data + *at, bytes.size() - *at);
        EXPECT_EQ(format::parseEndRecord(endIn, end), format::ParseStatus::ok);
        std::uint64_t directory = end.directoryOffset;
        std::uint64_t count = end.entries;
        // The locator lies directly before the end record. The check keeps the unsigned
        // subtraction from wrapping when the end record is near the start of the file, as in an
        // archive without items, where it is at 0.
        if (*at >= format::fixedSize::zip64Locator) {
            format::ByteReader locatorIn(data + *at - format::fixedSize::zip64Locator, format::fixedSize::zip64Locator);
            format::Zip64Locator locator;
            // A failed parse is the normal case for a small archive, where these bytes are the
            // tail of the directory or of an item, so it is not reported.
            if (format::parseZip64Locator(locatorIn, locator) == format::ParseStatus::ok) {
                format::ByteReader recordIn(data + locator.endRecordOffset, bytes.size() - locator.endRecordOffset);
                format::Zip64EndRecord record;
                EXPECT_EQ(format::parseZip64EndRecord(recordIn, record), format::ParseStatus::ok);
                zip64End = record;
                // The 64-bit values replace those of the end record, which may be saturated: with
                // 70000 items end.entries is 0xFFFF, and the loop below would stop 4465 headers
                // early.
                directory = record.directoryOffset;
                count = record.entries;
            }
        }
        format::ByteReader in(data + directory, bytes.size() - directory);
        // One reader runs through the whole directory, so each header has to start exactly where
        // the one before it ended. A wrong length in one record shows up as a parse failure in the
        // next.
        for (std::uint64_t i = 0; i < count; ++i) {
            format::CentralHeader header;
            if (format::parseCentralHeader(in, header) != format::ParseStatus::ok) {
                ADD_FAILURE() << "central header " << i << " does not parse";
                return;
            }
            central.push_back(header);
        }
    }

    // The offset comes from the resolved extent and not from the 32-bit field, which may be
    // saturated. When dataStart is given it receives the position of the first data byte, just
    // past the local header with its name and extra field. Failures are not fatal here, so the
    // header returned may be incomplete.
    format::LocalHeader localOf(const format::CentralHeader& header, std::size_t* dataStart = nullptr) const {
        format::ItemExtent extent;
        EXPECT_EQ(format::resolveItemExtent(header, extent), format::ParseStatus::ok);
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        format::ByteReader in(data + extent.localHeaderOffset, bytes.size() - extent.localHeaderOffset);
        format::LocalHeader local;
        EXPECT_EQ(format::parseLocalHeader(in, local), format::ParseStatus::ok);
        if (dataStart != nullptr) {
            *dataStart = static_cast<std::size_t>(extent.localHeaderOffset + local.recordSize());
        }
        return local;
    }
};

struct ItemCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* label;
    std::string data;
    // Written to both headers as given. The data descriptor bit also decides whether the test
    // expects a descriptor after the data.
    std::uint16_t flags;
    // Asks for ZIP64 records although the sizes of every row fit in 32 bits.
    bool zip64;
    bool sumsKnownAtStart; // as a raw copy knows them
    // Given to endItem and expected back as the lowest bit of the directory's internal attributes.
    bool text;
};

// Holds no state; it only ties the parameter type to the test, so that each row runs and fails by
// itself.
class WrittenItem : public ::testing::TestWithParam<ItemCase> {};

// Whatever the writer knew when the item began, the local header it leaves
// says what the directory says, and a promised data descriptor follows the
// data.
TEST_P(WrittenItem, LocalHeaderAndDescriptorAgreeWithTheDirectory) {
    const ItemCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("out.zip");
    auto writer = ArchiveWriter::create(path, opc::zippackage::detail::localSystemCalls());
    ASSERT_NE(writer, nullptr);
    ItemHeader header;
    header.name = "dir/item.bin";
    header.versionMadeBy = 0x031E;
    header.flags = c.flags;
    header.method = format::method::stored;
    header.dosDateTime = 0x58A16800;
    header.internalAttributes = 0;
    header.externalAttributes = 0x81A40000;
    header.zip64 = c.zip64;
    const ItemSums sums{crcOf(c.data), c.data.size(), c.data.size()};
    ASSERT_TRUE(writer->beginItem(header, c.sumsKnownAtStart ? &sums : nullptr));
    ASSERT_TRUE(writer->write(c.data.data(), c.data.size()));
    ASSERT_TRUE(writer->endItem(sums, c.text));
    ASSERT_TRUE(writer->finish());

    const Records records(path);
    ASSERT_EQ(records.central.size(), 1u);
    const format::CentralHeader& central = records.central[0];
    EXPECT_EQ(central.name, "dir/item.bin");
    EXPECT_EQ(central.versionMadeBy, 0x031E);
    EXPECT_EQ(central.versionNeeded, 20);
    EXPECT_EQ(central.flags, c.flags);
    EXPECT_EQ(central.crc, sums.crc);
    EXPECT_EQ(central.compressedSize, c.data.size());
    EXPECT_EQ(central.uncompressedSize, c.data.size());
    EXPECT_EQ(central.internalAttributes, c.text ? 1 : 0);
    EXPECT_EQ(central.externalAttributes, 0x81A40000u);
    EXPECT_TRUE(central.extra.empty());

    std::size_t dataStart = 0;
    const format::LocalHeader local = records.localOf(central, &dataStart);
    EXPECT_EQ(local.name, central.name);
    EXPECT_EQ(local.flags, central.flags);
    EXPECT_EQ(local.dosTime, central.dosTime);
    EXPECT_EQ(local.dosDate, central.dosDate);
    EXPECT_EQ(local.crc, central.crc);
    EXPECT_EQ(local.compressedSize, central.compressedSize);
    EXPECT_EQ(local.uncompressedSize, central.uncompressedSize);
    EXPECT_EQ(local.versionNeeded, c.zip64 ? 45 : 20);
    // A ZIP64 item whose sizes fit keeps them in the 32-bit fields; its
    // ZIP64 field stays zero.
    EXPECT_EQ(local.extra.size(), c.zip64 ? 20u : 0u);
    EXPECT_EQ(records.bytes.substr(dataStart, c.data.size()), c.data);

    // A promised data descriptor follows the data, with its signature;
    // without the promise the next record does (here the directory).
    const std::size_t after = dataStart + c.data.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(records.bytes.data());
    format::ByteReader descriptorIn(bytes + after, records.bytes.size() - after);
    const bool promised = (c.flags & format::flag::dataDescriptor) != 0;
    ASSERT_EQ(descriptorIn.u32() == format::signature::dataDescriptor, promised);
    if (promised) {
        EXPECT_EQ(descriptorIn.u32(), sums.crc);
        EXPECT_EQ(c.zip64 ? descriptorIn.u64() : descriptorIn.u32(), c.data.size());
        EXPECT_EQ(c.zip64 ? descriptorIn.u64() : descriptorIn.u32(), c.data.size());
        EXPECT_TRUE(descriptorIn.ok());
    }
    const std::uint64_t directory = records.zip64End ? records.zip64End->directoryOffset : records.end.directoryOffset;
    EXPECT_EQ(after + (promised ? descriptorIn.offset() : 0), directory);

    const auto items = opc::test::pythonZipItems(path);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].crcOk);
    EXPECT_EQ(items[0].data, c.data);
}

// The label names each instance, as in
// Kinds/WrittenItem.LocalHeaderAndDescriptorAgreeWithTheDirectory/streamed. Both descriptor rows
// know their sums at the start, so a descriptor is expected even where the local header could
// already be complete.
INSTANTIATE_TEST_SUITE_P(
    Kinds, WrittenItem,
    ::testing::Values(
        ItemCase{"streamed", opc::test::randomBytes(70000, 1), 0, false, false, false},
        ItemCase{"known_at_start", opc::test::randomBytes(3000, 2), 0, false, true, false},
        ItemCase{"zip64_streamed", "<small/>", 0, true, false, true},
        ItemCase{"zip64_known", opc::test::randomBytes(100, 3), 0, true, true, false},
        ItemCase{"descriptor", opc::test::randomBytes(500, 4), format::flag::dataDescriptor, false, true, false},
        ItemCase{"descriptor_zip64", opc::test::randomBytes(500, 5), format::flag::dataDescriptor, true, true, false},
        ItemCase{"empty_utf8_name_flag", "", format::flag::languageEncoding, false, false, true}),
    [](const ::testing::TestParamInfo<ItemCase>& info) { return std::string(info.param.label); });

// Sizes past 4 GiB go to the ZIP64 fields of both headers, which then say
// so in their 32-bit fields. The sums are given without the bytes: only the
// records are read back.
TEST(ArchiveWriter, SizesPastFourGiBGoToTheZip64Fields) {
    TempDir dir;
    const std::string path = dir.file("out.zip");
    auto writer = ArchiveWriter::create(path, opc::zippackage::detail::localSystemCalls());
    ASSERT_NE(writer, nullptr);
    ItemHeader header;
    header.name = "huge.bin";
    header.method = format::method::deflated;
    header.zip64 = true;
    const ItemSums sums{0x12345678, 0x100000010ull, 0x280000000ull};
    ASSERT_TRUE(writer->beginItem(header));
    ASSERT_TRUE(writer->endItem(sums, false));
    ASSERT_TRUE(writer->finish());

    const Records records(path);
    ASSERT_EQ(records.central.size(), 1u);
    const format::CentralHeader& central = records.central[0];
    EXPECT_EQ(central.versionNeeded, 45);
    EXPECT_EQ(central.compressedSize, format::saturated32);
    EXPECT_EQ(central.uncompressedSize, format::saturated32);
    format::ItemExtent extent;
    ASSERT_EQ(format::resolveItemExtent(central, extent), format::ParseStatus::ok);
    EXPECT_EQ(extent.compressedSize, sums.compressedSize);
    EXPECT_EQ(extent.uncompressedSize, sums.uncompressedSize);
    EXPECT_EQ(extent.localHeaderOffset, 0u);

    const format::LocalHeader local = records.localOf(central);
    EXPECT_EQ(local.crc, sums.crc);
    EXPECT_EQ(local.compressedSize, format::saturated32);
    EXPECT_EQ(local.uncompressedSize, format::saturated32);
    const std::optional<std::string_view> field = format::findExtraField(local.extra, format::extraId::zip64);
    ASSERT_TRUE(field);
    format::Zip64Extra values;
    format::Zip64Wanted bothSizes;
    bothSizes.uncompressedSize = true;
    bothSizes.compressedSize = true;
    ASSERT_EQ(format::parseZip64Extra(*field, bothSizes, values), format::ParseStatus::ok);
    EXPECT_EQ(values.uncompressedSize, sums.uncompressedSize);
    EXPECT_EQ(values.compressedSize, sums.compressedSize);
}

// The end record's count has 16 bits: a count that fills it saturates it
// and the ZIP64 end record, with its locator, gives the whole count.
TEST(ArchiveWriter, CountsThatFillTheSixteenBitFieldGetZip64EndRecords) {
    // 65534 is the largest count the field can state plainly. 65535 would fit as a number, but it
    // is the saturation mark itself and so needs the ZIP64 records; 70000 is past the field
    // altogether.
    for (const std::size_t count : {std::size_t(65534), std::size_t(65535), std::size_t(70000)}) {
        SCOPED_TRACE(count);
        TempDir dir;
        const std::string path = dir.file("many.zip");
        auto writer = ArchiveWriter::create(path, opc::zippackage::detail::localSystemCalls());
        ASSERT_NE(writer, nullptr);
        for (std::size_t i = 0; i < count; ++i) {
            ItemHeader header;
            header.name = "i" + std::to_string(i);
            ASSERT_TRUE(writer->beginItem(header));
            ASSERT_TRUE(writer->endItem(ItemSums{}, false));
        }
        ASSERT_TRUE(writer->finish());

        const Records records(path);
        EXPECT_EQ(records.central.size(), count);
        EXPECT_EQ(records.zip64End.has_value(), count >= 0xFFFF);
        // A count that wrapped in place of saturating would read 70000 - 65536 = 4464.
        EXPECT_EQ(records.end.entries, count >= 0xFFFF ? 0xFFFF : count);
        if (records.zip64End) {
            EXPECT_EQ(records.zip64End->entries, count);
            EXPECT_EQ(records.zip64End->entriesOnDisk, count);
            // The directory starts well below 4 GiB, so the end record holds its offset
            // unsaturated and both records must agree.
            EXPECT_EQ(records.zip64End->directoryOffset, records.end.directoryOffset);
        }
        if (count == 70000) {
            EXPECT_EQ(opc::test::pythonZipItems(path).size(), count);
        }
    }
}

// Items laid out ahead may be written in any order: the directory keeps the
// order of the reserved places, and each item sits in its own room, right
// after the items written before the layout.
TEST(ArchiveWriter, PlacedItemsKeepTheDirectoryOrderWhateverOrderTheyAreWrittenIn) {
    TempDir dir;
    const std::string path = dir.file("placed.zip");
    auto writer = ArchiveWriter::create(path, opc::zippackage::detail::localSystemCalls());
    ASSERT_NE(writer, nullptr);
    ItemHeader first;
    first.name = "first.xml";
    ASSERT_TRUE(writer->beginItem(first));
    ASSERT_TRUE(writer->write("<f/>", 4));
    ASSERT_TRUE(writer->endItem(ItemSums{crcOf("<f/>"), 4, 4}, false));

    const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin"};
    std::vector<std::string> data;
    std::vector<ItemHeader> headers;
    std::vector<ItemSums> sums;
    std::vector<std::uint64_t> offsets;
    // The places are consecutive and follow the entry of first.xml; item i takes firstSlot + i.
    const std::size_t firstSlot = writer->reserveEntries(names.size());
    // Has to be taken after the first item has ended, since the layout starts where that item
    // stops.
    std::uint64_t offset = writer->end();
    for (std::size_t i = 0; i < names.size(); ++i) {
        data.push_back(opc::test::randomBytes(1000 * (i + 1), static_cast<unsigned>(i)));
        ItemHeader header;
        header.name = names[i];
        // The three items differ in shape: b.bin has a data descriptor and c.bin a ZIP64 field.
        // The span must count those bytes too, or the next item would start inside this one.
        header.flags = i == 1 ? format::flag::dataDescriptor : 0;
        header.zip64 = i == 2;
        headers.push_back(header);
        sums.push_back(ItemSums{crcOf(data[i]), data[i].size(), data[i].size()});
        offsets.push_back(offset);
        // For a.bin the span is 30 bytes of fixed header, 5 of name and 1000 of data, so b.bin
        // starts 1035 bytes after it.
        offset += ArchiveWriter::itemSpan(header, sums[i]);
    }
    // Runs 2, 1, 0: testing before the decrement lets an unsigned index stop at zero. So c.bin is
    // written first, beyond room that is still empty.
    for (std::size_t i = names.size(); i-- > 0;) {
        ASSERT_TRUE(writer->beginPlacedItem(headers[i], sums[i], offsets[i], firstSlot + i));
        ASSERT_TRUE(writer->write(data[i].data(), data[i].size()));
        ASSERT_TRUE(writer->endItem(sums[i], false));
    }
    // The item written last before this one is a.bin, which has the lowest offset of the three. An
    // ordinary item must still go after the whole layout, or it would overwrite b.bin.
    ItemHeader last;
    last.name = "last.xml";
    ASSERT_TRUE(writer->beginItem(last));
    ASSERT_TRUE(writer->endItem(ItemSums{}, false));
    ASSERT_TRUE(writer->finish());

    const Records records(path);
    ASSERT_EQ(records.central.size(), 5u);
    EXPECT_EQ(records.central[0].name, "first.xml");
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(records.central[1 + i].name, names[i]);
        EXPECT_EQ(records.central[1 + i].localHeaderOffset, offsets[i]);
    }
    EXPECT_EQ(records.central[4].name, "last.xml");
    // By now offset has moved past all three spans, so it is the end of the reserved room.
    EXPECT_EQ(records.central[4].localHeaderOffset, offset);
    const auto items = opc::test::pythonZipItems(path);
    ASSERT_EQ(items.size(), 5u);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(items[1 + i].crcOk) << names[i];
        EXPECT_EQ(items[1 + i].data, data[i]) << names[i];
    }
}

// A reserved place never written leaves no whole archive, and a placed item
// whose sums differ from those its room was laid out for fails its end.
TEST(ArchiveWriter, PlacesLeftEmptyOrOutgrownFailTheArchive) {
    TempDir dir;
    {
        auto writer = ArchiveWriter::create(dir.file("empty.zip"), opc::zippackage::detail::localSystemCalls());
        ASSERT_NE(writer, nullptr);
        writer->reserveEntries(1);
        EXPECT_FALSE(writer->finish());
    }
    auto writer = ArchiveWriter::create(dir.file("outgrown.zip"), opc::zippackage::detail::localSystemCalls());
    ASSERT_NE(writer, nullptr);
    const std::size_t slot = writer->reserveEntries(1);
    ItemHeader header;
    header.name = "a.bin";
    // Room for 10 data bytes; the write below brings 12 and is still accepted, so the mismatch is
    // reported by endItem.
    const ItemSums laidOut{0, 10, 10};
    ASSERT_TRUE(writer->beginPlacedItem(header, laidOut, writer->end(), slot));
    ASSERT_TRUE(writer->write("0123456789AB", 12));
    // The checksum given is 0 both times, so the sizes alone differ from the layout.
    EXPECT_FALSE(writer->endItem(ItemSums{0, 12, 12}, false));
}

// A name longer than its 16-bit length field is refused, and the archive
// goes on without it.
// The writer is the last guard of the item-name rule: a name the reader
// refuses, or that leads out of an extractor's folder, or too long for its
// length field, is refused with the reason and leaves no record; a name is
// taken up to its first NUL, and a folder item keeps its trailing "/".
TEST(ArchiveWriter, NamesItDoesNotWriteAreRefusedWithTheReason) {
    TempDir dir;
    const std::string path = dir.file("names.zip");
    auto writer = ArchiveWriter::create(path, opc::zippackage::detail::localSystemCalls());
    ASSERT_NE(writer, nullptr);
    const struct {
        std::string name;
        const char* refusal; // null: written, as written
        std::string written;
    } cases[] = {
        {std::string(65536, 'n'), "its item name is longer than 65535 bytes", ""},
        {"/absolute.xml", "it has an empty segment", ""},
        {"../up.xml", "it has a segment '..'", ""},
        {"a/./b.xml", "it has a segment '.'", ""},
        {"a//b.xml", "it has an empty segment", ""},
        {"", "it has an empty segment", ""},
        {"folder//", "it has an empty segment", ""},
        {std::string(65535, 'n'), nullptr, std::string(65535, 'n')},
        {std::string("kept\0cut off", 12), nullptr, "kept"},
        {"folder/", nullptr, "folder/"},
        {"back\\slash.xml", nullptr, "back\\slash.xml"},
    };
    std::vector<std::string> written;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name.substr(0, 20));
        ItemHeader header;
        header.name = entry.name;
        EXPECT_EQ(writer->beginItem(header), entry.refusal == nullptr);
        if (entry.refusal != nullptr) {
            ASSERT_NE(writer->nameRefusal(), nullptr);
            EXPECT_STREQ(writer->nameRefusal(), entry.refusal);
        } else {
            EXPECT_EQ(writer->nameRefusal(), nullptr);
            EXPECT_TRUE(writer->endItem(ItemSums{}, false));
            written.push_back(entry.written);
        }
    }
    ASSERT_TRUE(writer->finish());
    const Records records(path);
    std::vector<std::string> names;
    for (const auto& header : records.central) {
        names.emplace_back(header.name);
        EXPECT_EQ(records.localOf(header).name, header.name);
    }
    EXPECT_EQ(names, written);
}

// An item withdrawn before the commit leaves nothing of itself, and no room:
// the last one gives its room to the next item, an earlier one's room is
// closed up by moving the items after it down over it (its data descriptor,
// a ZIP64 field and placed copies written out of order included), so that a
// reader walking the local headers from the start meets exactly the
// directory's items, the end record last in the file. A name with no item is
// not withdrawn.
TEST(ArchiveWriter, WithdrawnItemsLeaveNeitherEntryNorBytesNorRoom) {
    const struct {
        const char* label;
        bool descriptors; // items with data descriptors and ZIP64 fields
        bool placed;      // copies placed after the gap, written last first
        bool closeEarly;  // closeGaps before the copies are laid out
    } cases[] = {
        {"items in order", false, false, false},
        {"descriptors, ZIP64 fields", true, false, false},
        {"placed copies moved at the finish", true, true, false},
        {"closed up before the copies are laid out", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string path = dir.file("withdrawn.zip");
        auto writer = ArchiveWriter::create(path, opc::zippackage::detail::localSystemCalls());
        ASSERT_NE(writer, nullptr);
        const auto headerOf = [&](const std::string& name) {
            ItemHeader header;
            header.name = name;
            if (c.descriptors) {
                header.flags = format::flag::dataDescriptor;
                header.zip64 = true;
            }
            return header;
        };
        const auto add = [&](const std::string& name, const std::string& data) {
            ASSERT_TRUE(writer->beginItem(headerOf(name)));
            ASSERT_TRUE(writer->write(data.data(), data.size()));
            ASSERT_TRUE(writer->endItem(ItemSums{crcOf(data), data.size(), data.size()}, false));
        };
        add("a.xml", "kept a");
        add("b.xml", "WITHDRAWN-MIDDLE " + std::string(100000, 'b'));
        add("d.xml", "kept d, after the gap " + std::string(70000, 'd'));
        add("c.xml", "WITHDRAWN-LAST, longer than what takes its room");
        EXPECT_FALSE(writer->withdrawItem("none.xml"));
        EXPECT_TRUE(writer->withdrawItem("b.xml"));
        EXPECT_FALSE(writer->withdrawItem("b.xml"));
        EXPECT_TRUE(writer->withdrawItem("c.xml"));
        add("c.xml", "new c");
        std::vector<std::string> expected = {"a.xml", "d.xml", "c.xml"};
        if (c.placed) {
            if (c.closeEarly) {
                const std::uint64_t before = writer->end();
                ASSERT_TRUE(writer->closeGaps());
                EXPECT_LT(writer->end(), before);
            }
            const std::string copies[] = {"copy one " + std::string(5000, '1'), "copy two"};
            const std::size_t first = writer->reserveEntries(2);
            std::uint64_t offsets[2];
            offsets[0] = writer->end();
            offsets[1] =
                offsets[0] + ArchiveWriter::itemSpan(headerOf("p1.xml"),
                                                     ItemSums{crcOf(copies[0]), copies[0].size(), copies[0].size()});
            for (const int k : {1, 0}) {
                const ItemSums sums{crcOf(copies[k]), copies[k].size(), copies[k].size()};
                ASSERT_TRUE(writer->beginPlacedItem(headerOf(k == 0 ? "p1.xml" : "p2.xml"), sums, offsets[k],
                                                    first + static_cast<std::size_t>(k)));
                ASSERT_TRUE(writer->write(copies[k].data(), copies[k].size()));
                ASSERT_TRUE(writer->endItem(sums, false));
            }
            expected.insert(expected.end(), {"p1.xml", "p2.xml"});
        }
        ASSERT_TRUE(writer->finish());

        const Records records(path);
        std::vector<std::string> names;
        for (const auto& header : records.central) {
            names.emplace_back(header.name);
            std::size_t dataStart = 0;
            const format::LocalHeader local = records.localOf(header, &dataStart);
            EXPECT_EQ(local.name, header.name);
            EXPECT_EQ(crcOf(records.bytes.substr(dataStart, header.compressedSize)), header.crc);
        }
        EXPECT_EQ(names, expected);
        EXPECT_EQ(records.bytes.find("WITHDRAWN"), std::string::npos);
        const opc::test::LocalHeaderWalk walk = opc::test::walkLocalHeaders(records.bytes);
        EXPECT_EQ(walk.problem, "");
        EXPECT_EQ(walk.localNames, expected);
        EXPECT_EQ(walk.centralNames, expected);
    }
}

// Room that cannot be closed up fails the archive with the reason, before
// any directory: the moving read or write fails (the fault wrapper), or the
// archive goes into the caller's output stream, which cannot be read back.
TEST(ArchiveWriter, RoomThatCannotBeClosedUpFailsTheArchive) {
    TempDir dir;
    const auto fill = [](ArchiveWriter& writer) {
        for (const std::string name : {"a.xml", "b.xml", "c.xml"}) {
            ItemHeader header;
            header.name = name;
            const std::string data(3000, name[0]);
            ASSERT_TRUE(writer.beginItem(header));
            ASSERT_TRUE(writer.write(data.data(), data.size()));
            ASSERT_TRUE(writer.endItem(ItemSums{crcOf(data), data.size(), data.size()}, false));
        }
        ASSERT_TRUE(writer.withdrawItem("a.xml"));
    };
    for (const opc::test::FileCall failing : {opc::test::FileCall::Read, opc::test::FileCall::Write}) {
        const bool reading = failing == opc::test::FileCall::Read;
        SCOPED_TRACE(reading ? "read" : "write");
        opc::test::SeamFaults seam;
        auto writer = ArchiveWriter::create(dir.file(reading ? "read.zip" : "write.zip"), seam);
        ASSERT_NE(writer, nullptr);
        fill(*writer);
        seam.fileHook = [failing](opc::test::FileCall call) { return call == failing ? EIO : 0; };
        EXPECT_FALSE(writer->closeGaps());
        seam.fileHook = nullptr;
        EXPECT_EQ(writer->failure().systemError, EIO);
        EXPECT_FALSE(writer->finish());
    }
    struct SeekableSink : opc::OutputStream {
        void write(const char* buffer, std::size_t count) override { bytes.append(buffer, count); }
        bool seekable() override { return true; }
        void writeAt(std::uint64_t offset, const char* buffer, std::size_t count) override {
            bytes.resize(std::max<std::size_t>(bytes.size(), static_cast<std::size_t>(offset) + count));
            bytes.replace(static_cast<std::size_t>(offset), count, buffer, count);
        }
        std::string bytes;
    } sink;
    OutputStreamBytes bytes(sink);
    auto writer = ArchiveWriter::create(bytes, localSystemCalls());
    fill(*writer);
    EXPECT_FALSE(writer->finish());
    EXPECT_NE(writer->failure().text.find("cannot be closed up"), std::string::npos) << writer->failure().text;
    // No directory was written: nothing takes the stream for a whole archive.
    EXPECT_EQ(sink.bytes.find("PK\x05\x06"), std::string::npos);
}

// A write that fails, even one whose caller goes on, fails the finish: a
// damaged archive is never taken for a whole one.
TEST(ArchiveWriter, AFailedWriteFailsTheFinish) {
    TempDir dir;
    // Declared before the writer, so it is destroyed after it: the writer's file calls go through
    // this object, as the hook set later shows.
    opc::test::SeamFaults seam;
    auto writer = ArchiveWriter::create(dir.file("out.zip"), seam);
    ASSERT_NE(writer, nullptr);
    ItemHeader header;
    header.name = "a.bin";
    ASSERT_TRUE(writer->beginItem(header));
    // The hook returns the error for a call, or 0 to let it through. It is set only after
    // beginItem, which has to succeed.
    seam.fileHook = [](opc::test::FileCall call) { return call == opc::test::FileCall::Write ? ENOSPC : 0; };
    // Must be large enough for the bytes to reach the file during write; a short piece held in
    // memory would not fail there.
    const std::string data = opc::test::randomBytes(200000, 7);
    EXPECT_FALSE(writer->write(data.data(), data.size()));
    // With the hook gone, later file calls succeed, so the failed finish can only come from the
    // writer remembering the earlier error. endItem does not report it.
    seam.fileHook = nullptr;
    EXPECT_TRUE(writer->endItem(ItemSums{crcOf(data), data.size(), data.size()}, false));
    EXPECT_FALSE(writer->finish());
}

} // namespace
