#include "write/RawCopyLayout.h"

#include "format/ItemNames.h"
#include "format/ZipRecords.h"
#include "write/ItemHeaders.h"

#include <algorithm>
#include <string>

namespace opc {
namespace zippackage {
namespace detail {

namespace {

// A raw copy keeps the source item's CRC-32 and sizes.
ItemSums sumsOf(const SourceItem& source) {
    ItemSums sums;
    sums.crc = source.crc;
    sums.compressedSize = source.compressedSize;
    sums.uncompressedSize = source.uncompressedSize;
    return sums;
}

} // namespace

RawCopyLayout::RawCopyLayout(std::uint64_t start, std::size_t firstSlot, std::size_t count)
    : next(start), nextSlot(firstSlot) {
    copies.reserve(count);
}

void RawCopyLayout::addPart(ZipPart* part, const SourceItem& source, std::size_t nameLength) {
    add(part, nullptr, source, nameLength);
}

void RawCopyLayout::addCarried(const PassedOverItem& carried) {
    const std::string& name = carried.storedName;
    add(nullptr, &carried, carried.item, format::itemNameOf(name).size());
}

void RawCopyLayout::add(ZipPart* part, const PassedOverItem* carried, const SourceItem& source,
                        std::size_t nameLength) {
    // The room of the header that partHeader or carriedHeader makes: both
    // keep the source item's ZIP64 field, descriptor bit and sums.
    const std::uint64_t span =
        ArchiveWriter::itemSpan(nameLength, source.zip64(), rawCopyDescriptorBit(source), sumsOf(source));
    copies.push_back(RawCopy{part, carried, &source, next, span, nextSlot++});
    next += span;
}

std::vector<const RawCopy*> RawCopyLayout::inSourceOrder() const {
    std::vector<const RawCopy*> order;
    order.reserve(copies.size());
    for (const RawCopy& copy : copies) {
        order.push_back(&copy);
    }
    const auto bySource = [](const RawCopy* a, const RawCopy* b) {
        return a->source().dataStart < b->source().dataStart;
    };
    // Most archives list their items in the order they are stored.
    if (!std::is_sorted(order.begin(), order.end(), bySource)) {
        std::stable_sort(order.begin(), order.end(), bySource);
    }
    return order;
}

void RawCopyLayout::partHeader(const SourceItem& source, ItemHeader& header, ItemSums& sums) {
    fillItemHeader(HeaderFacts::of(source), true, &source, source.zip64(), header);
    sums = sumsOf(source);
}

void RawCopyLayout::carriedHeader(const PassedOverItem& carried, ItemHeader& header, ItemSums& sums) {
    const SourceItem& source = carried.item;
    const HeaderFacts facts = HeaderFacts::of(source);
    header.name = carried.storedName;
    header.versionMadeBy = source.versionMadeBy;
    header.flags =
        static_cast<std::uint16_t>((source.flags & (format::flag::encrypted | format::flag::languageEncoding)) |
                                   rawCopyDescriptorBit(source) | format::levelFlags(facts.level));
    header.method = facts.method;
    header.dosDateTime = facts.dosDateTime;
    header.internalAttributes = facts.internalAttributes;
    header.externalAttributes = facts.externalAttributes;
    header.zip64 = source.zip64();
    sums = sumsOf(source);
}

} // namespace detail
} // namespace zippackage
} // namespace opc
