// The archive's on-disk records: their signatures, sizes and flag bits, and
// one parse and one serialize function for each; and every fact of the
// format that readers and writers share: the level bits, the hosts and the
// folder rule, MS-DOS time both ways, the ZIP64 limit. Readers and writers of
// the archive know the layout only through this header.
//
// Parsers read from a ByteReader and never look past its window; a record
// whose fixed part or variable fields (name, extra field, comment) would run
// past the window is reported as truncated. Names, extra fields and comments
// come back as views into the window, so they live as long as it does.
// Serializers append the record to a buffer and take the lengths of the
// variable fields from the views they are given.
#pragma once

#include "format/ByteCursor.h"

#include <opc/core/Exception.h>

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

// The level bits for a deflated item of zlib level (-1 to 9), as readers
// take them back: 8 and 9 say maximum, 2 fast, 1 super fast, any other
// normal.
constexpr std::uint16_t levelFlags(int level) {
    if (level == 8 || level == 9) {
        return flag::levelBitOne;
    }
    if (level == 2) {
        return flag::levelBitTwo;
    }
    return level == 1 ? flag::levelBitOne | flag::levelBitTwo : 0;
}
// The level that the level bits of flags tell: 6, 9, 2 or 1.
constexpr int levelOfFlags(std::uint16_t flags) {
    const bool one = (flags & flag::levelBitOne) != 0;
    const bool two = (flags & flag::levelBitTwo) != 0;
    return one && two ? 1 : two ? 2 : one ? 9 : 6;
}

// The versions needed to extract: plain items, and items with ZIP64 records.
namespace version {
constexpr std::uint16_t plain = 20;
constexpr std::uint16_t zip64 = 45;
} // namespace version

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

// A size or offset from the saturated mark on needs ZIP64 records.
constexpr bool needsZip64(std::uint64_t value) {
    return value >= saturated32;
}

// The host system is the upper byte of the version-made-by field.
constexpr unsigned hostOf(std::uint16_t versionMadeBy) {
    return versionMadeBy >> 8;
}
constexpr unsigned hostMsDos = 0;
// The same attributes as MS-DOS, with names that need not be code page 437.
constexpr unsigned hostVfat = 14;
// versionMadeBy with its host replaced by host.
constexpr std::uint16_t onHost(std::uint16_t versionMadeBy, unsigned host) {
    return static_cast<std::uint16_t>((host << 8) | (versionMadeBy & 0xFF));
}
// Readers take an item of any host but MS-DOS whose name ends in "/" for a
// folder.
constexpr bool nameMarksFolder(std::string_view name) {
    return !name.empty() && name.back() == '/';
}
// MS-DOS attributes that make an item a folder, not a file: directory,
// volume label, hidden.
constexpr std::uint32_t msDosFolderAttributes = 0x1A;

// --- MS-DOS date and time -------------------------------------------------

// A modification time field by field: the full year, month 1 to 12, day 1 to
// 31, hour, minute and second.
struct DosTime {
    unsigned year = 0;
    unsigned month = 0;
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
};

// The MS-DOS date (high word) and time (low word) of time. The time keeps
// even seconds (an odd one loses one); a year counted from 1900 (80 and on)
// packs like the full year; fields out of range spill into their neighbours
// as the packing's arithmetic makes them.
std::uint32_t packDosDateTime(const DosTime& time);
// The time that a packed MS-DOS date and time stand for.
DosTime unpackDosDateTime(std::uint32_t dosDateTime);

constexpr std::uint32_t dosDateTime(std::uint16_t dosDate, std::uint16_t dosTime) {
    return (std::uint32_t(dosDate) << 16) | dosTime;
}
constexpr std::uint16_t dosDateOf(std::uint32_t dosDateTime) {
    return static_cast<std::uint16_t>(dosDateTime >> 16);
}
constexpr std::uint16_t dosTimeOf(std::uint32_t dosDateTime) {
    return static_cast<std::uint16_t>(dosDateTime & 0xFFFF);
}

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

// What keeps the local header at the start of in from being read whole, when
// fileLeft bytes of the file follow its start: the field at fault, in words
// ("the local header's extra field runs past the end of the file"), and
// whether the file ends too soon (rather than holding something else), and
// which check it fails.
struct LocalHeaderDefect {
    const char* text = nullptr; // null: the header is whole
    bool pastEnd = false;
    FailureDetail detail = FailureDetail::None;
};
LocalHeaderDefect localHeaderDefect(ByteReader in, std::uint64_t fileLeft);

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

// The ZIP64 field of a local header that carries both sizes, its id and size
// included.
constexpr std::size_t localZip64FieldSize = fixedSize::extraFieldHeader + 16;

// Which values a ZIP64 extra field must carry for a header.
struct Zip64Wanted {
    bool uncompressedSize = false;
    bool compressedSize = false;
    bool localHeaderOffset = false;
    bool diskStart = false;

    bool any() const { return uncompressedSize || compressedSize || localHeaderOffset || diskStart; }
};
Zip64Wanted zip64Wanted(const CentralHeader& header);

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

// With Comment::mayBeCut a comment that runs past the window is taken as far
// as the window goes, as readers do for an archive whose end was cut short.
enum class Comment { whole, mayBeCut };
ParseStatus parseEndRecord(ByteReader& in, EndRecord& record, Comment comment = Comment::whole);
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

// With Extensible::ignored only the fixed part is read, whatever the record's
// size field says (extensible is then empty), as readers that need only the
// directory's place do.
enum class Extensible { whole, ignored };
ParseStatus parseZip64EndRecord(ByteReader& in, Zip64EndRecord& record, Extensible extensible = Extensible::whole);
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
