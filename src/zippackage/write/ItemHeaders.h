// The headers of an item of the new archive, made from the facts of a
// part's information or of the source item that a raw copy carries over:
// one way for new items and raw copies alike.
#pragma once

#include "write/ArchiveWriter.h"

#include <cstdint>

namespace opc {
namespace zippackage {
namespace detail {

struct SourceItem;

// What an item's headers take from its part information, or from the
// source item that a raw copy carries over.
struct HeaderFacts {
    std::uint16_t method = 0;
    int level = 0;
    std::uint32_t dosDateTime = 0;
    std::uint16_t internalAttributes = 0;
    std::uint32_t externalAttributes = 0;
    unsigned long versionMadeBy = 0;

    static HeaderFacts of(const SourceItem& item);
};

// Fills header, whose name the caller has put there, for an item of facts:
// raw when its bytes are stored as they are given (already compressed),
// with source the part's item in the source archive (null when it has
// none), with ZIP64 records when zip64 is set.
void fillItemHeader(const HeaderFacts& facts, bool raw, const SourceItem* source, bool zip64, ItemHeader& header);

// The data-descriptor bit that a raw copy of source keeps (0 or the bit).
std::uint16_t rawCopyDescriptorBit(const SourceItem& source);

} // namespace detail
} // namespace zippackage
} // namespace opc
