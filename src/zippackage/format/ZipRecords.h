// The archive's on-disk records: their signatures, sizes and flag bits, and
// one parse and one serialize function for each. Readers and writers of the
// archive know the layout only through this header.
//
// Parsers read from a ByteReader and never look past its window; a record
// whose fixed part or variable fields (name, extra field, comment) would run
// past the window is reported as truncated. Names, extra fields and comments
// come back as views into the window, so they live as long as it does.
// Serializers append the record to a buffer and take the lengths of the
// variable fields from the views they are given.
#pragma once

#include "ByteCursor.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace opc {
namespace zippackage {
namespace detail {
namespace format {

namespace signature {
constexpr std::uint32_t localHeader = 0x04034b50;
constexpr std::uint32_t centralHeader = 0x02014b50;
constexpr std::uint32_t dataDescriptor = 0x08074b50;
constexpr std::uint32_t endRecord = 0x06054b50;
constexpr std::uint32_t zip64EndRecord = 0x06064b50;
constexpr std::uint32_t zip64Locator = 0x07064b50;
} // namespace signature

// Sizes of the fixed parts, signatures included.
namespace fixedSize {
constexpr std::size_t localHeader = 30;
constexpr std::size_t centralHeader = 46;
constexpr std::size_t endRecord = 22;
constexpr std::size_t zip64EndRecord = 56;
constexpr std::size_t zip64Locator = 20;
constexpr std::size_t extraFieldHeader = 4;
} // namespace fixedSize

// General-purpose flag bits.
namespace flag {
constexpr std::uint16_t encrypted = 0x0001;
// Bits 1 and 2 tell a deflated item's compression level.
constexpr std::uint16_t levelBitOne = 0x0002;
constexpr std::uint16_t levelBitTwo = 0x0004;
// CRC-32 and sizes follow the data in a data descriptor.
constexpr std::uint16_t dataDescriptor = 0x0008;
constexpr std::uint16_t strongEncryption = 0x0040;
// The name and comment are UTF-8.
constexpr std::uint16_t languageEncoding = 0x0800;
} // namespace flag

namespace method {
constexpr std::uint16_t stored = 0;
constexpr std::uint16_t deflated = 8;
} // namespace method

namespace extraId {
constexpr std::uint16_t zip64 = 0x0001;
} // namespace extraId

// A 32-bit size or offset (or 16-bit count or disk) with every bit set says:
// the real value is in the ZIP64 record.
constexpr std::uint32_t saturated32 = 0xFFFFFFFF;
constexpr std::uint16_t saturated16 = 0xFFFF;

// The host system is the upper byte of the version-made-by field.
constexpr unsigned hostOf(std::uint16_t versionMadeBy) {
    return versionMadeBy >> 8;
}
constexpr unsigned hostMsDos = 0;

// The field value for a number that may not fit: the number itself, or the
// saturated mark that sends the reader to the ZIP64 record.
constexpr std::uint32_t fit32(std::uint64_t value) {
    return value >= saturated32 ? saturated32 : static_cast<std::uint32_t>(value);
}
constexpr std::uint16_t fit16(std::uint64_t value) {
    return value >= saturated16 ? saturated16 : static_cast<std::uint16_t>(value);
}

enum class ParseStatus {
    ok,
    truncated,      // the record runs past the end of the window
    wrongSignature, // the bytes there are not this record
    malformed,      // a field contradicts another, e.g. a ZIP64 value is missing
};

// --- local header ---------------------------------------------------------

struct LocalHeader {
    std::uint16_t versionNeeded = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::string_view name;
    std::string_view extra;

    std::size_t recordSize() const { return fixedSize::localHeader + name.size() + extra.size(); }
};

ParseStatus parseLocalHeader(ByteReader& in, LocalHeader& header);
void writeLocalHeader(ByteWriter& out, const LocalHeader& header);

// The lengths of the name and extra field of the local header at the start of
// in (which must hold the fixed part), so that a reader can learn where the
// item's data start without having the variable fields at hand.
ParseStatus peekLocalHeaderLength(ByteReader in, std::size_t& recordSize);

// --- central header -------------------------------------------------------

struct CentralHeader {
    std::uint16_t versionMadeBy = 0;
    std::uint16_t versionNeeded = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::uint16_t diskStart = 0;
    std::uint16_t internalAttributes = 0;
    std::uint32_t externalAttributes = 0;
    std::uint32_t localHeaderOffset = 0;
    std::string_view name;
    std::string_view extra;
    std::string_view comment;

    std::size_t recordSize() const { return fixedSize::centralHeader + name.size() + extra.size() + comment.size(); }
};

ParseStatus parseCentralHeader(ByteReader& in, CentralHeader& header);
void writeCentralHeader(ByteWriter& out, const CentralHeader& header);

// --- extra fields ---------------------------------------------------------

// The data of the first extra-field block with this id. Empty when there is
// none, or when the blocks run past the end of extra before one is found.
std::optional<std::string_view> findExtraField(std::string_view extra, std::uint16_t id);

// The ZIP64 extra field. Each value is present only when its 32-bit (or, for
// the disk, 16-bit) field in the header is saturated, and the present ones
// follow each other in this order.
struct Zip64Extra {
    std::optional<std::uint64_t> uncompressedSize;
    std::optional<std::uint64_t> compressedSize;
    std::optional<std::uint64_t> localHeaderOffset;
    std::optional<std::uint32_t> diskStart;

    // Size of the block's data (without its 4-byte id and size).
    std::size_t dataSize() const;
    bool empty() const { return dataSize() == 0; }
};

// Which values a ZIP64 extra field must carry for a header.
struct Zip64Wanted {
    bool uncompressedSize = false;
    bool compressedSize = false;
    bool localHeaderOffset = false;
    bool diskStart = false;

    bool any() const { return uncompressedSize || compressedSize || localHeaderOffset || diskStart; }
};
Zip64Wanted zip64Wanted(const CentralHeader& header);
Zip64Wanted zip64Wanted(const LocalHeader& header);

// Reads the wanted values from the data of a ZIP64 block; truncated when the
// data are too short for them. Data beyond the wanted values are ignored.
ParseStatus parseZip64Extra(std::string_view data, const Zip64Wanted& wanted, Zip64Extra& values);
// Writes the whole block (id, size and the present values); nothing when no
// value is present.
void writeZip64Extra(ByteWriter& out, const Zip64Extra& values);

// A central header's sizes and place with the ZIP64 values filled in.
struct ItemExtent {
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0;
    std::uint32_t diskStart = 0;
};
// malformed when a saturated field has no ZIP64 value to stand for it.
ParseStatus resolveItemExtent(const CentralHeader& header, ItemExtent& extent);

// --- data descriptor ------------------------------------------------------

struct DataDescriptor {
    bool hasSignature = true;
    bool zip64 = false; // 8-byte sizes instead of 4-byte ones
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;

    std::size_t recordSize() const { return (hasSignature ? 4 : 0) + 4 + (zip64 ? 16 : 8); }
};

// The signature is optional: it is taken to be there when the first four
// bytes are the signature, unless they equal expectedCrc (a CRC-32 that
// happens to spell the signature).
ParseStatus parseDataDescriptor(ByteReader& in, bool zip64, DataDescriptor& descriptor,
                                std::optional<std::uint32_t> expectedCrc = std::nullopt);
void writeDataDescriptor(ByteWriter& out, const DataDescriptor& descriptor);

// --- end records ----------------------------------------------------------

struct EndRecord {
    std::uint16_t disk = 0;
    std::uint16_t directoryDisk = 0;
    std::uint16_t entriesOnDisk = 0;
    std::uint16_t entries = 0;
    std::uint32_t directorySize = 0;
    std::uint32_t directoryOffset = 0;
    std::string_view comment;

    std::size_t recordSize() const { return fixedSize::endRecord + comment.size(); }
};

ParseStatus parseEndRecord(ByteReader& in, EndRecord& record);
void writeEndRecord(ByteWriter& out, const EndRecord& record);

// Where the end record starts in tail, the last bytes of an archive: the
// last place that holds its signature with room for its fixed part after it.
// Empty when there is none.
std::optional<std::size_t> findEndRecord(const unsigned char* tail, std::size_t size);
// How many bytes before the end of a file the end record is searched for.
constexpr std::size_t endRecordSearchSpan = 0xFFFF;

struct Zip64EndRecord {
    std::uint16_t versionMadeBy = 0;
    std::uint16_t versionNeeded = 0;
    std::uint32_t disk = 0;
    std::uint32_t directoryDisk = 0;
    std::uint64_t entriesOnDisk = 0;
    std::uint64_t entries = 0;
    std::uint64_t directorySize = 0;
    std::uint64_t directoryOffset = 0;
    std::string_view extensible; // data after the fixed fields

    std::size_t recordSize() const { return fixedSize::zip64EndRecord + extensible.size(); }
};

ParseStatus parseZip64EndRecord(ByteReader& in, Zip64EndRecord& record);
void writeZip64EndRecord(ByteWriter& out, const Zip64EndRecord& record);

struct Zip64Locator {
    std::uint32_t endRecordDisk = 0;
    std::uint64_t endRecordOffset = 0;
    std::uint32_t totalDisks = 1;
};

ParseStatus parseZip64Locator(ByteReader& in, Zip64Locator& locator);
void writeZip64Locator(ByteWriter& out, const Zip64Locator& locator);

} // namespace format
} // namespace detail
} // namespace zippackage
} // namespace opc
