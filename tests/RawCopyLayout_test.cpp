// write/RawCopyLayout: the room laid out for each raw copy is the room its
// header then takes, the rooms follow each other with their directory
// places in the order laid out, and the copies read the source in its order.
#include "format/ZipRecords.h"
#include "write/RawCopyLayout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace flag = opc::zippackage::detail::format::flag;
using opc::zippackage::detail::ArchiveWriter;
using opc::zippackage::detail::ItemHeader;
using opc::zippackage::detail::ItemSums;
using opc::zippackage::detail::PassedOverItem;
using opc::zippackage::detail::RawCopy;
using opc::zippackage::detail::RawCopyLayout;
using opc::zippackage::detail::SourceItem;

struct ItemCase {
    const char* label;
    std::uint16_t flags;
    std::uint64_t compressedSize;
    std::uint64_t uncompressedSize;
    std::string name;
};

void PrintTo(const ItemCase& c, std::ostream* os) {
    *os << c.label;
}

SourceItem sourceOf(const ItemCase& c, std::uint64_t dataStart) {
    SourceItem item;
    item.dataStart = dataStart;
    item.flags = c.flags;
    item.method = 8;
    item.compressedSize = c.compressedSize;
    item.uncompressedSize = c.uncompressedSize;
    item.crc = 0x12345678;
    return item;
}

class RawCopyRoom : public ::testing::TestWithParam<ItemCase> {};

TEST_P(RawCopyRoom, IsTheRoomItsHeaderTakes) {
    const ItemCase& c = GetParam();
    const SourceItem source = sourceOf(c, 100);
    const PassedOverItem carried{c.name, source};
    const std::size_t nameLength = std::min(c.name.find('\0'), c.name.size());

    RawCopyLayout layout(1000, 3, 2);
    layout.addPart(nullptr, source, nameLength);
    layout.addCarried(carried);
    const std::vector<const RawCopy*> copies = layout.inSourceOrder();
    ASSERT_EQ(copies.size(), 2u);

    ItemHeader header;
    ItemSums sums;
    header.name = c.name;
    RawCopyLayout::partHeader(source, header, sums);
    EXPECT_EQ(ArchiveWriter::itemSpan(header, sums), copies[0]->span);
    EXPECT_EQ(sums.compressedSize, c.compressedSize);
    EXPECT_EQ(sums.crc, source.crc);

    ItemHeader carriedHeader;
    ItemSums carriedSums;
    RawCopyLayout::carriedHeader(carried, carriedHeader, carriedSums);
    EXPECT_EQ(carriedHeader.name, c.name);
    EXPECT_EQ(ArchiveWriter::itemSpan(carriedHeader, carriedSums), copies[1]->span);

    // The second room starts where the first ends, in the next place.
    EXPECT_EQ(copies[0]->offset, 1000u);
    EXPECT_EQ(copies[1]->offset, 1000u + copies[0]->span);
    EXPECT_EQ(copies[0]->slot, 3u);
    EXPECT_EQ(copies[1]->slot, 4u);
    EXPECT_EQ(copies[1]->carried, &carried);
}

INSTANTIATE_TEST_SUITE_P(Items, RawCopyRoom,
                         ::testing::Values(ItemCase{"plain", 0, 500, 2000, "word/document.xml"},
                                           // The password check needs the descriptor the flag promises.
                                           ItemCase{"encrypted_with_descriptor", flag::encrypted | flag::dataDescriptor,
                                                    500, 2000, "a.xml"},
                                           // A plain item's descriptor is not carried over.
                                           ItemCase{"descriptor_not_kept", flag::dataDescriptor, 500, 2000, "b.xml"},
                                           ItemCase{"zip64", 0, 5000000000ull, 6000000000ull, "big.bin"},
                                           ItemCase{"name_with_nul", 0, 10, 10, std::string("c.xml\0tail", 10)}));

TEST(RawCopyLayout, CopiesReadTheSourceFrontToBackKeepingTheirRooms) {
    const ItemCase c{"plain", 0, 10, 10, "x"};
    const std::vector<std::uint64_t> starts = {300, 100, 200, 100};
    std::vector<SourceItem> sources;
    for (std::uint64_t start : starts) {
        sources.push_back(sourceOf(c, start));
    }
    RawCopyLayout layout(0, 0, sources.size());
    for (const SourceItem& source : sources) {
        layout.addPart(nullptr, source, 1);
    }
    const std::vector<const RawCopy*> order = layout.inSourceOrder();
    ASSERT_EQ(order.size(), 4u);
    // By stored place; two items at one place keep the order laid out.
    EXPECT_EQ(order[0]->item, &sources[1]);
    EXPECT_EQ(order[1]->item, &sources[3]);
    EXPECT_EQ(order[2]->item, &sources[2]);
    EXPECT_EQ(order[3]->item, &sources[0]);
    // Each keeps the room and place of its turn in the layout.
    const std::uint64_t span = order[0]->span;
    EXPECT_EQ(order[3]->offset, 0u);
    EXPECT_EQ(order[3]->slot, 0u);
    EXPECT_EQ(order[0]->offset, span);
    EXPECT_EQ(order[0]->slot, 1u);
    EXPECT_EQ(order[1]->offset, 3 * span);
    EXPECT_EQ(order[1]->slot, 3u);
}

} // namespace
