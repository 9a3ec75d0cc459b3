// What an output stream writes of its part: the item's name and facts, taken
// by the package when it makes the stream.
#pragma once

#include "write/ItemHeaders.h"

#include <cstdint>
#include <string>

namespace opc {
namespace zippackage {
namespace detail {

struct SourceItem;

// The item that an output stream writes: all that the stream reads of its
// part, which never changes while the part lives (its name, its part
// information and its source item are fixed when it is made).
struct ItemToWrite {
    // The item name, as the headers carry it.
    std::string name;
    // False when the part information has no zipinfo record: the item
    // cannot be opened ("Entry information missing"), and nothing below is
    // set.
    bool described = false;
    // What the item's headers take from the part information.
    HeaderFacts facts;
    // The part information says the bytes are stored as they are given.
    bool raw = false;
    // The part information asks for ZIP64 records.
    bool zip64 = false;
    // The CRC-32 and uncompressed size that the part information gives: a
    // raw item's, whose bytes are not inflated here.
    std::uint32_t crc = 0;
    std::uint64_t uncompressedSize = 0;
    // The part's item in the source archive, null for a part made by the
    // package; it outlives the stream.
    const SourceItem* source = nullptr;
};

} // namespace detail
} // namespace zippackage
} // namespace opc
