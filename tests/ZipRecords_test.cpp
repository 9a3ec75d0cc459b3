// The format unit: hand-made records, written out field by field in hex,
// parsed and serialized back byte for byte; every ZIP64 combination of the
// central header; data descriptors with and without signature; counts that
// do not fit the end record; and records cut short at every length.
#include "format/ZipRecords.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace opc::zippackage::detail::format;

using Bytes = std::vector<unsigned char>;

// The bytes that a hex text spells; spaces separate fields for the reader.
Bytes fromHex(const std::string& text) {
    // Separators are dropped before the digits are paired, so the spacing may fall anywhere: "3412
    // 78" gives 0x34, 0x12, 0x78. A character that is not a hex digit is skipped rather than
    // reported, and an odd last digit is dropped, so a slip in a record's text shows up as a wrong
    // length or value in the test that uses it.
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        // The cast keeps the argument in the range isxdigit accepts; a negative char would be
        // undefined behaviour.
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The round trips compare through this text so that a mismatch prints as readable hex. The output
// is lower case without spaces, so both sides of a comparison have to pass through it.
std::string toHex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Runs one write function against a fresh buffer, so the result holds the bytes of that record
// alone and can be compared with the input as a whole.
template <typename Write> Bytes serialized(Write write) {
    Bytes out;
    ByteWriter writer(out);
    write(writer);
    return out;
}

// --- the cursor -------------------------------------------------------------

TEST(ByteReader, ReadsLittleEndianAndFailsForGoodPastTheEnd) {
    // Fields of 2, 4 and 8 bytes and one spare, 15 in all: after the three good reads the cursor
    // stands at 14.
    const Bytes bytes = fromHex("3412 78563412 efcdab8967452301 ff");
    ByteReader in(bytes.data(), bytes.size());
    EXPECT_EQ(0x1234u, in.u16());
    EXPECT_EQ(0x12345678u, in.u32());
    EXPECT_EQ(0x0123456789abcdefull, in.u64());
    EXPECT_TRUE(in.ok());
    EXPECT_EQ(1u, in.remaining());
    // One byte left: a 16-bit read must neither succeed nor consume it.
    EXPECT_EQ(0u, in.u16());
    // Failure shows in ok(), not in the value: the 0 returned above could equally have been read
    // from the data.
    EXPECT_FALSE(in.ok());
    EXPECT_EQ(14u, in.offset());
    // Once failed, even a read that would fit yields nothing.
    EXPECT_TRUE(in.bytes(1).empty());
    // The spare byte is still there, so it is the earlier failure, not the window, that refuses
    // this read.
    EXPECT_FALSE(in.ok());
}

TEST(ByteReader, ARunLongerThanTheWindowIsRefusedWithoutOverflow) {
    const Bytes bytes = fromHex("00112233");
    ByteReader in(bytes.data(), bytes.size());
    in.skip(2);
    // The largest size_t added to the offset 2 wraps round to 1, which is below the window's 4
    // bytes. A bound check that adds offset and count would let this through; the count has to be
    // compared with what remains.
    EXPECT_TRUE(in.bytes(static_cast<std::size_t>(-1)).empty());
    EXPECT_FALSE(in.ok());
    EXPECT_EQ(2u, in.offset());
}

// --- central headers and the ZIP64 extra field --------------------------------

// A central header of "a.xml", made by Unix, deflated, whose four widenable
// fields are each either a plain 32-bit (16-bit for the disk) value or
// saturated with the value moved into the ZIP64 field, in the fixed order.
struct Zip64Case {
    // True means saturated and moved to the ZIP64 field. The order matters, because allZip64Cases
    // fills the members by position.
    bool uncompressed, compressed, offset, disk;
};

// Upper case marks a widened field: with the uncompressed size and the offset saturated the name
// is "UcOd". Googletest needs names that are unique and made of letters, digits or underscores,
// and four two-way letters give 16 different ones.
std::string caseName(const Zip64Case& c) {
    std::string name;
    name += c.uncompressed ? "U" : "u";
    name += c.compressed ? "C" : "c";
    name += c.offset ? "O" : "o";
    name += c.disk ? "D" : "d";
    return name;
}

// A record together with the extent that resolving it has to yield.
struct CentralFixture {
    Bytes bytes;
    ItemExtent extent;
};

// Builds the record text from the case, with the extra field first because the header states its
// length before the data comes. With no field widened the record is 46 fixed bytes, 5 of name and
// 3 of comment, 54 in all; with all four widened the extra field adds 4 + 28 and makes it 86.
CentralFixture centralHeaderFor(const Zip64Case& c) {
    // The values: wide ones only where the field is saturated.
    const char* uncompressedWide = "0000000102000000"; // 0x0000000201000000
    const char* compressedWide = "00000080ffffffff";   // 0xffffffff80000000
    const char* offsetWide = "efcdab8967452301";       // 0x0123456789abcdef
    const char* diskWide = "07000000";
    std::string extraData;
    // The order of these four blocks is the order of the values in the ZIP64 field. A value that
    // is not saturated takes no room, so each one's position depends on those before it.
    if (c.uncompressed) {
        extraData += uncompressedWide;
    }
    if (c.compressed) {
        extraData += compressedWide;
    }
    if (c.offset) {
        extraData += offsetWide;
    }
    if (c.disk) {
        extraData += diskWide;
    }
    // Two hex digits make a byte, which holds because the wide values above are written without
    // spaces.
    const std::size_t dataSize = extraData.size() / 2;
    std::string extra;
    // With nothing saturated there is no ZIP64 block at all, not a block of size zero.
    if (dataSize > 0) {
        char head[32];
        // The block's id 1 and its size, both little-endian 16-bit. The high byte of the size is
        // fixed at 00, which is enough because the data is at most 28 bytes: all four values give
        // "0100 1c00".
        std::snprintf(head, sizeof head, "0100 %02zx00 ", dataSize);
        extra = head + extraData;
    }
    char lengths[64];
    // Lengths of name, extra field and comment. The extra length counts the block's own 4-byte
    // head too: one wide size gives 8 + 4 = 12, written 0c00.
    std::snprintf(lengths, sizeof lengths, "0500 %02zx00 0300", extra.empty() ? 0 : dataSize + 4);
    // The fixed part holds the compressed size before the uncompressed one, the reverse of the
    // ZIP64 field. The wide values differ from each other, so a parser that mixes up the two
    // orders fails.
    const std::string text = std::string("504b0102 1e03 2d00 0800 0800 4a5b 2158 78563412 ") +
                             (c.compressed ? "ffffffff " : "00100000 ") + (c.uncompressed ? "ffffffff " : "00300000 ") +
                             lengths + (c.disk ? " ffff" : " 0000") + " 0100 0000a481" +
                             (c.offset ? " ffffffff " : " 40000000 ") + "612e786d6c " + extra + " 787878";
    CentralFixture fixture;
    fixture.bytes = fromHex(text);
    // The plain values must match the 32-bit fields in the text above: 00300000 is 0x3000,
    // 00100000 is 0x1000 and 40000000 is 0x40.
    fixture.extent.uncompressedSize = c.uncompressed ? 0x0000000201000000ull : 0x3000;
    fixture.extent.compressedSize = c.compressed ? 0xffffffff80000000ull : 0x1000;
    fixture.extent.localHeaderOffset = c.offset ? 0x0123456789abcdefull : 0x40;
    fixture.extent.diskStart = c.disk ? 7 : 0;
    return fixture;
}

std::vector<Zip64Case> allZip64Cases() {
    std::vector<Zip64Case> cases;
    // Each bit of the mask saturates one field, lowest bit first: mask 5 widens the uncompressed
    // size and the offset. Mask 0 keeps the plain header among the cases.
    for (unsigned mask = 0; mask < 16; ++mask) {
        cases.push_back({(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0, (mask & 8) != 0});
    }
    return cases;
}

class CentralHeaderZip64 : public testing::TestWithParam<Zip64Case> {};

TEST_P(CentralHeaderZip64, ParsesResolvesAndSerializesBackByteForByte) {
    const CentralFixture fixture = centralHeaderFor(GetParam());
    ByteReader in(fixture.bytes.data(), fixture.bytes.size());
    CentralHeader header;
    ASSERT_EQ(ParseStatus::ok, parseCentralHeader(in, header));
    // The cursor has to pass the name, extra field and comment as well as the fixed part, and
    // recordSize() has to reach the same length from the parsed header.
    EXPECT_EQ(fixture.bytes.size(), in.offset());
    EXPECT_EQ(fixture.bytes.size(), header.recordSize());
    EXPECT_EQ(0x031eu, header.versionMadeBy);
    // The host is the high byte: 0x031e splits into host 3 and 0x1e.
    EXPECT_EQ(3u, hostOf(header.versionMadeBy));
    EXPECT_EQ(flag::dataDescriptor, header.flags);
    EXPECT_EQ(method::deflated, header.method);
    EXPECT_EQ(0x12345678u, header.crc);
    EXPECT_EQ(1u, header.internalAttributes);
    EXPECT_EQ(0x81a40000u, header.externalAttributes);
    EXPECT_EQ("a.xml", header.name);
    EXPECT_EQ("xxx", header.comment);

    ItemExtent extent;
    // Parsing leaves the saturated marks in the header; this step takes the wide values from the
    // extra field and the others from the header itself.
    ASSERT_EQ(ParseStatus::ok, resolveItemExtent(header, extent));
    EXPECT_EQ(fixture.extent.uncompressedSize, extent.uncompressedSize);
    EXPECT_EQ(fixture.extent.compressedSize, extent.compressedSize);
    EXPECT_EQ(fixture.extent.localHeaderOffset, extent.localHeaderOffset);
    EXPECT_EQ(fixture.extent.diskStart, extent.diskStart);

    // The header is written back as parsed, marks and extra field included, not from the resolved
    // extent.
    EXPECT_EQ(toHex(fixture.bytes), toHex(serialized([&](ByteWriter& out) { writeCentralHeader(out, header); })));

    // The extra field built from the resolved values is the one on disk.
    Zip64Extra values;
    const Zip64Case& c = GetParam();
    // A value left unset is left out of the written field, so exactly the saturated ones may be
    // set here.
    if (c.uncompressed) {
        values.uncompressedSize = extent.uncompressedSize;
    }
    if (c.compressed) {
        values.compressedSize = extent.compressedSize;
    }
    if (c.offset) {
        values.localHeaderOffset = extent.localHeaderOffset;
    }
    if (c.disk) {
        values.diskStart = extent.diskStart;
    }
    const Bytes extra(header.extra.begin(), header.extra.end());
    // In the case without saturated fields the extra field is empty, so writeZip64Extra has to
    // write nothing, not even a 4-byte block head.
    EXPECT_EQ(toHex(extra), toHex(serialized([&](ByteWriter& out) { writeZip64Extra(out, values); })));
}

TEST_P(CentralHeaderZip64, EveryShorterPrefixIsTruncatedAndLeavesTheCursor) {
    const CentralFixture fixture = centralHeaderFor(GetParam());
    // The prefixes begin with the empty one. Those under 4 bytes end inside the signature, and
    // later ones end inside the fixed part, the name, the extra field or the comment; all must
    // report the same status.
    for (std::size_t length = 0; length < fixture.bytes.size(); ++length) {
        ByteReader in(fixture.bytes.data(), length);
        CentralHeader header;
        // A mark that differs from the record's own crc, so a parse that stores fields before it
        // knows the record is complete gives itself away.
        header.crc = 99;
        ASSERT_EQ(ParseStatus::truncated, parseCentralHeader(in, header)) << "length " << length;
        EXPECT_EQ(0u, in.offset());
        EXPECT_EQ(99u, header.crc) << "a failed parse fills nothing in";
    }
}

INSTANTIATE_TEST_SUITE_P(EachSaturatedCombination, CentralHeaderZip64, testing::ValuesIn(allZip64Cases()),
                         [](const testing::TestParamInfo<Zip64Case>& info) { return caseName(info.param); });

// Damaged ZIP64 fields: the header says a value is in the field, but it is not.
TEST(CentralHeaderZip64, ASaturatedFieldWithoutItsValueIsMalformed) {
    // The first two rows have no ZIP64 block. The third declares 0x10 = 16 bytes, used up by the
    // two sizes, so nothing is left for the offset. The fourth declares 0x18 = 24 bytes but 8
    // follow.
    struct Row {
        const char* name;
        const char* extra; // with the sizes and offset saturated
    } rows[] = {
        {"no extra field", ""},
        {"another block only", "5554 0400 01020304"},
        {"sizes only, offset missing", "0100 1000 0100000000000000 0200000000000000"},
        {"block longer than the extra field", "0100 1800 0100000000000000"},
    };
    for (const Row& row : rows) {
        const Bytes extra = fromHex(row.extra);
        CentralHeader header;
        header.uncompressedSize = saturated32;
        header.compressedSize = saturated32;
        header.localHeaderOffset = saturated32;
        header.extra = std::string_view(reinterpret_cast<const char*>(extra.data()), extra.size());
        ItemExtent extent;
        // The status is malformed, not truncated, although parseZip64Extra reports short data as
        // truncated: the header is complete here, and more input would not mend it.
        EXPECT_EQ(ParseStatus::malformed, resolveItemExtent(header, extent)) << row.name;
    }
}

// The field that some writers emit: both sizes, with the offset left in its
// 32-bit field because it fits.
TEST(CentralHeaderZip64, SizesOnlyFieldWithAPlainOffsetIsRead) {
    // The extra field is 0x14 = 20 bytes: a 4-byte head and 16 bytes for two sizes. A resolver
    // that insisted on the offset being there as well would refuse this record.
    const Bytes bytes =
        fromHex("504b0102 2d00 2d00 0000 0000 0000 2100 00000000 ffffffff ffffffff 0100 1400 0000 0000 0000 "
                "00000000 10000000 61 0100 1000 0500000001000000 0500000001000000");
    ByteReader in(bytes.data(), bytes.size());
    CentralHeader header;
    ASSERT_EQ(ParseStatus::ok, parseCentralHeader(in, header));
    ItemExtent extent;
    ASSERT_EQ(ParseStatus::ok, resolveItemExtent(header, extent));
    // The two equal sizes, 0500000001000000 in the field, need more than 32 bits; the offset below
    // comes from the header because it is not saturated.
    EXPECT_EQ(0x100000005ull, extent.uncompressedSize);
    EXPECT_EQ(0x100000005ull, extent.compressedSize);
    EXPECT_EQ(0x10u, extent.localHeaderOffset);
}

TEST(ExtraField, BlocksAreWalkedByTheirSizesAndNeverPastTheEnd) {
    // Three blocks, each a 4-byte head and its data: 0x5455 with 5 bytes at offset 0, the ZIP64
    // block with 8 bytes at offset 9, and 0x000a with 2 bytes at offset 21.
    const Bytes extra = fromHex("5554 0500 0102030405 0100 0800 0807060504030201 0a00 0200 aabb");
    const std::string_view view(reinterpret_cast<const char*>(extra.data()), extra.size());
    const auto zip64 = findExtraField(view, extraId::zip64);
    ASSERT_TRUE(zip64);
    EXPECT_EQ(8u, zip64->size());
    // The first byte of the result is the block's data, not its id: the head is already taken off.
    EXPECT_EQ(0x08, (*zip64)[0]);
    // Finding the last block shows that the walk steps over both earlier ones by their declared
    // sizes.
    EXPECT_TRUE(findExtraField(view, 0x000a));
    EXPECT_FALSE(findExtraField(view, 0x7875));
    // Cut inside the second block: the first is still found, the second not.
    EXPECT_TRUE(findExtraField(view.substr(0, 14), 0x5455));
    // Fourteen bytes leave the second block its head and one of its 8 data bytes. A block that
    // runs past the end counts as not found rather than being returned short.
    EXPECT_FALSE(findExtraField(view.substr(0, 14), extraId::zip64));
    // A stray byte or two after the last block is no block.
    EXPECT_FALSE(findExtraField(view.substr(0, 2), 0x5455));
}

TEST(ExtraField, TooShortForTheWantedValuesIsTruncated) {
    // Twelve bytes: room for one 64-bit size and the 32-bit disk number, but not for the 16 bytes
    // of two sizes.
    const Bytes data = fromHex("0100000000000000 02000000");
    const std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
    Zip64Wanted wanted;
    wanted.uncompressedSize = true;
    wanted.compressedSize = true;
    Zip64Extra values;
    EXPECT_EQ(ParseStatus::truncated, parseZip64Extra(view, wanted, values));
    wanted.compressedSize = false;
    // The same bytes now suffice, 8 + 4. With the compressed size not wanted, the disk number is
    // read directly after the first size, and so gives 2.
    wanted.diskStart = true;
    ASSERT_EQ(ParseStatus::ok, parseZip64Extra(view, wanted, values));
    EXPECT_EQ(1u, *values.uncompressedSize);
    EXPECT_FALSE(values.compressedSize);
    EXPECT_EQ(2u, *values.diskStart);
}

// --- local headers ------------------------------------------------------------

TEST(LocalHeader, PlainAndZip64HeadersRoundTrip) {
    struct Row {
        const char* name;
        const char* hex;
        std::uint64_t uncompressed, compressed;
    } rows[] = {
        {"stored, sizes in the header",
         "504b0304 0a00 0000 0000 4a5b 2158 78563412 05000000 05000000 0500 0000 612e786d6c", 5, 5},
        {"deflated with a data descriptor",
         "504b0304 1400 0808 0800 4a5b 2158 00000000 00000000 00000000 0500 0000 612e786d6c", 0, 0},
        {"ZIP64 sizes in the extra field",
         "504b0304 2d00 0000 0800 4a5b 2158 78563412 ffffffff ffffffff 0500 1400 612e786d6c "
         "0100 1000 0000000001000000 0010000000000000",
         0x100000000ull, 0x1000},
    };
    for (const Row& row : rows) {
        const Bytes bytes = fromHex(row.hex);
        ByteReader in(bytes.data(), bytes.size());
        LocalHeader header;
        ASSERT_EQ(ParseStatus::ok, parseLocalHeader(in, header)) << row.name;
        EXPECT_EQ("a.xml", header.name) << row.name;
        EXPECT_EQ(bytes.size(), header.recordSize()) << row.name;
        std::size_t peeked = 0;
        ASSERT_EQ(ParseStatus::ok, peekLocalHeaderLength(ByteReader(bytes.data(), fixedSize::localHeader), peeked));
        EXPECT_EQ(bytes.size(), peeked) << row.name;

        std::uint64_t uncompressed = header.uncompressedSize;
        std::uint64_t compressed = header.compressedSize;
        // A local header carries ZIP64 values for its saturated sizes only.
        Zip64Wanted wanted;
        wanted.uncompressedSize = header.uncompressedSize == saturated32;
        wanted.compressedSize = header.compressedSize == saturated32;
        if (wanted.any()) {
            const auto data = findExtraField(header.extra, extraId::zip64);
            ASSERT_TRUE(data) << row.name;
            Zip64Extra values;
            ASSERT_EQ(ParseStatus::ok, parseZip64Extra(*data, wanted, values)) << row.name;
            uncompressed = *values.uncompressedSize;
            compressed = *values.compressedSize;
        }
        EXPECT_EQ(row.uncompressed, uncompressed) << row.name;
        EXPECT_EQ(row.compressed, compressed) << row.name;
        EXPECT_EQ(toHex(bytes), toHex(serialized([&](ByteWriter& out) { writeLocalHeader(out, header); }))) << row.name;
    }
}

// --- data descriptors -----------------------------------------------------------

TEST(DataDescriptor, WithAndWithoutSignatureIn32And64Bits) {
    struct Row {
        const char* name;
        const char* hex;
        bool zip64, hasSignature;
        std::uint64_t compressed, uncompressed;
    } rows[] = {
        {"signed, 32-bit", "504b0708 78563412 00100000 00300000", false, true, 0x1000, 0x3000},
        {"unsigned, 32-bit", "78563412 00100000 00300000", false, false, 0x1000, 0x3000},
        {"signed, 64-bit", "504b0708 78563412 0010000000000000 0000000001000000", true, true, 0x1000, 0x100000000ull},
        {"unsigned, 64-bit", "78563412 0010000000000000 0000000001000000", true, false, 0x1000, 0x100000000ull},
    };
    for (const Row& row : rows) {
        const Bytes bytes = fromHex(row.hex);
        DataDescriptor descriptor;
        descriptor.hasSignature = row.hasSignature;
        descriptor.zip64 = row.zip64;
        descriptor.crc = 0x12345678u;
        descriptor.compressedSize = row.compressed;
        descriptor.uncompressedSize = row.uncompressed;
        EXPECT_EQ(bytes.size(), descriptor.recordSize()) << row.name;
        EXPECT_EQ(toHex(bytes), toHex(serialized([&](ByteWriter& out) { writeDataDescriptor(out, descriptor); })))
            << row.name;
    }
}

// --- end records ------------------------------------------------------------------

// 70,000 entries do not fit the end record's 16-bit counts: it carries the
// saturated mark and the ZIP64 end record, found through the locator, the
// count; the directory place is in both because it fits.
TEST(EndRecords, CountsPastTheSixteenBitFieldRoundTrip) {
    // The record's size field, 0x2c = 44, leaves out the signature and the size field itself: 56 -
    // 12. The count 70,000 is 0x11170, written 7011010000000000.
    const std::string zip64EndHex = "504b0606 2c00000000000000 2d00 2d00 00000000 00000000 "
                                    "7011010000000000 7011010000000000 0020000000000000 0000100000000000";
    // The locator points to 0x102000, the directory's offset 0x100000 plus its size 0x2000, so the
    // ZIP64 end record lies right behind the directory.
    const std::string locatorHex = "504b0607 00000000 0020100000000000 01000000";
    const std::string endHex = "504b0506 0000 0000 ffff ffff 00200000 00001000 0000";
    const Bytes zip64EndBytes = fromHex(zip64EndHex);
    const Bytes locatorBytes = fromHex(locatorHex);
    const Bytes endBytes = fromHex(endHex);

    ByteReader zip64In(zip64EndBytes.data(), zip64EndBytes.size());
    Zip64EndRecord zip64End;
    ASSERT_EQ(ParseStatus::ok, parseZip64EndRecord(zip64In, zip64End));
    EXPECT_EQ(70000u, zip64End.entries);
    EXPECT_EQ(70000u, zip64End.entriesOnDisk);
    EXPECT_EQ(0x2000u, zip64End.directorySize);
    EXPECT_EQ(0x100000u, zip64End.directoryOffset);
    EXPECT_EQ(toHex(zip64EndBytes), toHex(serialized([&](ByteWriter& out) { writeZip64EndRecord(out, zip64End); })));

    ByteReader locatorIn(locatorBytes.data(), locatorBytes.size());
    Zip64Locator locator;
    ASSERT_EQ(ParseStatus::ok, parseZip64Locator(locatorIn, locator));
    EXPECT_EQ(0x102000u, locator.endRecordOffset);
    EXPECT_EQ(1u, locator.totalDisks);
    EXPECT_EQ(toHex(locatorBytes), toHex(serialized([&](ByteWriter& out) { writeZip64Locator(out, locator); })));

    ByteReader endIn(endBytes.data(), endBytes.size());
    EndRecord end;
    ASSERT_EQ(ParseStatus::ok, parseEndRecord(endIn, end));
    // The mark is reported as it stands; parseEndRecord sees the end record alone and cannot put
    // the real count in its place.
    EXPECT_EQ(saturated16, end.entries);
    EXPECT_EQ(fit16(70000), end.entries);
    // The largest count that still fits, since 65535 is the mark itself.
    EXPECT_EQ(fit16(65534), 65534u);
    EXPECT_EQ(0x2000u, end.directorySize);
    EXPECT_EQ(0x100000u, end.directoryOffset);
    EXPECT_EQ(toHex(endBytes), toHex(serialized([&](ByteWriter& out) { writeEndRecord(out, end); })));
}

TEST(EndRecords, ExtensibleDataAndCommentsAreKept) {
    // The size field is 0x2f = 47, three more than the 44 of the fixed fields, and those three
    // bytes are the extensible data "abc". The writer has to count them in again to give the same
    // size.
    const Bytes zip64EndBytes = fromHex("504b0606 2f00000000000000 2d00 2d00 00000000 00000000 "
                                        "0100000000000000 0100000000000000 3000000000000000 0000000000000000 "
                                        "616263");
    ByteReader zip64In(zip64EndBytes.data(), zip64EndBytes.size());
    Zip64EndRecord zip64End;
    ASSERT_EQ(ParseStatus::ok, parseZip64EndRecord(zip64In, zip64End));
    EXPECT_EQ("abc", zip64End.extensible);
    EXPECT_EQ(toHex(zip64EndBytes), toHex(serialized([&](ByteWriter& out) { writeZip64EndRecord(out, zip64End); })));

    const Bytes endBytes = fromHex("504b0506 0000 0000 0100 0100 30000000 00000000 0400 6e6f7465");
    ByteReader endIn(endBytes.data(), endBytes.size());
    EndRecord end;
    ASSERT_EQ(ParseStatus::ok, parseEndRecord(endIn, end));
    EXPECT_EQ("note", end.comment);
    EXPECT_EQ(toHex(endBytes), toHex(serialized([&](ByteWriter& out) { writeEndRecord(out, end); })));
}

TEST(EndRecords, AZip64EndRecordTooSmallForItsFieldsIsMalformed) {
    // All 56 bytes are there, but the size field says 0x2b = 43, one less than the fixed fields
    // take. The record contradicts itself, so it is malformed and not truncated.
    const Bytes bytes = fromHex("504b0606 2b00000000000000 2d00 2d00 00000000 00000000 "
                                "0100000000000000 0100000000000000 3000000000000000 0000000000000000");
    ByteReader in(bytes.data(), bytes.size());
    Zip64EndRecord record;
    EXPECT_EQ(ParseStatus::malformed, parseZip64EndRecord(in, record));
}

// Every record, cut at every shorter length, and every record parsed as
// another kind.
TEST(Records, CutOrMistakenRecordsFailWithoutMovingTheCursor) {
    // The parse functions have different record types, so each row wraps its own behind one
    // signature and throws the record away; status and cursor are what is compared.
    struct Row {
        const char* name;
        const char* hex;
        std::function<ParseStatus(ByteReader&)> parse;
    } rows[] = {
        {"local header", "504b0304 0a00 0000 0000 0000 0000 00000000 01000000 01000000 0100 0200 61 0000",
         [](ByteReader& in) {
             LocalHeader h;
             return parseLocalHeader(in, h);
         }},
        {"end record", "504b0506 0000 0000 0100 0100 30000000 00000000 0200 6e6f",
         [](ByteReader& in) {
             EndRecord r;
             return parseEndRecord(in, r);
         }},
        {"ZIP64 end record",
         "504b0606 2c00000000000000 2d00 2d00 00000000 00000000 0100000000000000 0100000000000000 "
         "3000000000000000 0000000000000000",
         [](ByteReader& in) {
             Zip64EndRecord r;
             return parseZip64EndRecord(in, r);
         }},
        {"ZIP64 locator", "504b0607 00000000 0000000000000000 01000000",
         [](ByteReader& in) {
             Zip64Locator l;
             return parseZip64Locator(in, l);
         }},
    };
    for (const Row& row : rows) {
        const Bytes bytes = fromHex(row.hex);
        ByteReader whole(bytes.data(), bytes.size());
        ASSERT_EQ(ParseStatus::ok, row.parse(whole)) << row.name;
        EXPECT_EQ(bytes.size(), whole.offset()) << row.name;
        // Ends short of the full length, which the check above has already shown to parse.
        for (std::size_t length = 0; length < bytes.size(); ++length) {
            ByteReader cut(bytes.data(), length);
            EXPECT_EQ(ParseStatus::truncated, row.parse(cut)) << row.name << ", length " << length;
            EXPECT_EQ(0u, cut.offset()) << row.name;
        }
        // Each record is offered to the three other parsers. The signature has to be judged before
        // the length: the end record here is 24 bytes, fewer than the 56 a ZIP64 end record needs,
        // and still must give wrongSignature, not truncated.
        for (const Row& other : rows) {
            if (&other != &row) {
                ByteReader mistaken(bytes.data(), bytes.size());
                EXPECT_EQ(ParseStatus::wrongSignature, other.parse(mistaken)) << row.name << " as " << other.name;
                EXPECT_EQ(0u, mistaken.offset());
            }
        }
    }
    // The central header has no row of its own and is tried here. This relies on the local header
    // staying the first row.
    const Bytes local = fromHex(rows[0].hex);
    ByteReader asCentral(local.data(), local.size());
    CentralHeader central;
    EXPECT_EQ(ParseStatus::wrongSignature, parseCentralHeader(asCentral, central));
}

TEST(EndRecords, TheLastSignatureThatLeavesRoomIsTheEndRecord) {
    // An end record without a comment, 22 bytes, the least room that must follow the start of a
    // signature for it to count.
    const Bytes record = fromHex("504b0506 0000 0000 0000 0000 00000000 00000000 0000");
    struct Row {
        const char* name;
        Bytes tail;
        std::optional<std::size_t> at;
    } rows[] = {
        {"record alone", record, 0},
        {"after item data",
         [&] {
             // Five bytes in front move the record, so the expected place is 5.
             Bytes b = fromHex("0102030405");
             b.insert(b.end(), record.begin(), record.end());
             return b;
         }(),
         5},
        {"a second signature too close to the end",
         [&] {
             // The second signature starts at 22 and has 5 bytes to the end, too few for a record,
             // so the search must go on backwards to the one at 0. The row named "none" is long
             // enough at 26 bytes but has another signature; the last row has the right signature
             // in just 6 bytes.
             Bytes b = record;
             const Bytes late = fromHex("504b0506 00");
             b.insert(b.end(), late.begin(), late.end());
             return b;
         }(),
         0},
        {"none", fromHex("504b0304 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000"), std::nullopt},
        {"shorter than a record", fromHex("504b0506 0000"), std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.at, findEndRecord(row.tail.data(), row.tail.size())) << row.name;
    }
}

TEST(Fit, SaturatesAtTheMarkNotBefore) {
    // The mark itself cannot be stored as a plain value, because a reader would look for it in the
    // ZIP64 field. So 0xFFFFFFFF already needs ZIP64, although it fits in 32 bits.
    EXPECT_EQ(0xFFFFFFFEu, fit32(0xFFFFFFFEull));
    EXPECT_EQ(saturated32, fit32(0xFFFFFFFFull));
    EXPECT_EQ(saturated32, fit32(0x100000000ull));
    EXPECT_EQ(saturated16, fit16(0xFFFF));
    EXPECT_FALSE(needsZip64(0xFFFFFFFEull));
    EXPECT_TRUE(needsZip64(0xFFFFFFFFull));
}

// Each level the writer sets bits for reads back as the level readers name
// for those bits; the bits a reader meets map to one level each.
TEST(LevelBits, WrittenLevelsReadBackAsTheirClass) {
    // The bits hold four classes, so the exact level is lost: 8 reads back as 9, and -1, 0, 3 and
    // 7 read back as 6.
    struct Row {
        int level;
        std::uint16_t bits;
        int readBack;
    };
    const Row rows[] = {{-1, 0, 6}, {0, 0, 6}, {1, 6, 1}, {2, 4, 2}, {3, 0, 6},
                        {6, 0, 6},  {7, 0, 6}, {8, 2, 9}, {9, 2, 9}};
    for (const Row& row : rows) {
        EXPECT_EQ(row.bits, levelFlags(row.level)) << row.level;
        // The data descriptor flag is added to show that other flag bits do not disturb the level:
        // level 1 gives 6 | 8 = 14 and must still read back as 1.
        EXPECT_EQ(row.readBack, levelOfFlags(levelFlags(row.level) | flag::dataDescriptor)) << row.level;
    }
}

// The MS-DOS date and time: packed as readers take it, and unpacked back to
// the same fields, so that a part read and written again keeps its time.
TEST(DosDateTime, PacksAndUnpacksBothWays) {
    // The date is the high half and the time the low one. For the first row the date is (2024 -
    // 1980) << 9 | 12 << 5 | 31 = 0x599F and the time is 23 << 11 | 59 << 5 | 58 / 2 = 0xBF7D.
    // Seconds are held in steps of two, so a row needs an even second to come back equal. The year
    // has 7 bits, which ends the range at 1980 + 127 = 2107.
    struct Row {
        const char* name;
        DosTime time;
        std::uint32_t packed;
    };
    const Row rows[] = {
        {"last second of 2024 (odd, kept even)", {2024, 12, 31, 23, 59, 58}, 0x599FBF7D},
        {"the epoch", {1980, 1, 1, 0, 0, 0}, 0x00210000},
        {"leap day 2000", {2000, 2, 29, 12, 15, 30}, 0x285D61EF},
        {"last year the field holds", {2107, 12, 31, 23, 59, 58}, 0xFF9FBF7D},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.packed, packDosDateTime(row.time)) << row.name;
        // Unpacked from the row's expected value, not from the result of packing, so an error made
        // alike in both directions cannot cancel out.
        const DosTime back = unpackDosDateTime(row.packed);
        EXPECT_EQ(row.time.year, back.year) << row.name;
        EXPECT_EQ(row.time.month, back.month) << row.name;
        EXPECT_EQ(row.time.day, back.day) << row.name;
        EXPECT_EQ(row.time.hour, back.hour) << row.name;
        EXPECT_EQ(row.time.minute, back.minute) << row.name;
        EXPECT_EQ(row.time.second, back.second) << row.name;
        // Splitting the packed value into its two 16-bit halves and joining them again must give
        // the same value.
        EXPECT_EQ(row.packed, dosDateTime(dosDateOf(row.packed), dosTimeOf(row.packed))) << row.name;
    }
    // A year counted from 1900 packs like the full year.
    EXPECT_EQ(packDosDateTime({2024, 6, 7, 8, 9, 10}), packDosDateTime({124, 6, 7, 8, 9, 10}));
}

// Any host but MS-DOS makes an item whose name ends in "/" a folder.
TEST(Hosts, FolderNamesAndHostReplacement) {
    EXPECT_TRUE(nameMarksFolder("word/"));
    EXPECT_FALSE(nameMarksFolder("word"));
    // The empty name has no last character to look at and has to be handled before one is read.
    EXPECT_FALSE(nameMarksFolder(""));
    // The host byte alone is replaced, 3 by 0x0E here and by 0 below; the low byte 0x14 stays as
    // it was.
    EXPECT_EQ(0x0E14, onHost(0x0314, hostVfat));
    EXPECT_EQ(0x0014, onHost(0x0314, hostMsDos));
    EXPECT_EQ(3u, hostOf(0x0314));
}

} // namespace
