#include "format/ZipRecords.h"

#include <algorithm>

namespace opc {
namespace zippackage {
namespace detail {
namespace format {

namespace {

// Reads the signature; on a mismatch the caller stops before reading more.
ParseStatus expectSignature(ByteReader& in, std::uint32_t expected) {
    const std::uint32_t found = in.u32();
    // A read past the end yields zero, so this test comes before the comparison; otherwise a short
    // input would be reported as a wrong signature.
    if (!in.ok()) {
        return ParseStatus::truncated;
    }
    return found == expected ? ParseStatus::ok : ParseStatus::wrongSignature;
}

// A parse works on a copy of the cursor and hands the advanced copy back only
// when the record is whole, so a failed parse leaves the caller's cursor where
// it was.
// The record is filled in likewise only on success.
template <typename Record, typename Parse> ParseStatus parseWhole(ByteReader& in, Record& record, Parse parse) {
    // With 20 bytes left, a local header (30 bytes before its name) fails on the copy, and the
    // caller can still try again from the same offset.
    ByteReader copy = in;
    Record found;
    const ParseStatus status = parse(copy, found);
    if (status != ParseStatus::ok) {
        return status;
    }
    // The parse functions return ok without checking their reads. The cursor stays failed after
    // the first short read, so this one test covers all their fields.
    if (!copy.ok()) {
        return ParseStatus::truncated;
    }
    in = copy;
    record = found;
    return ParseStatus::ok;
}

} // namespace

// --- local header ---------------------------------------------------------

ParseStatus parseLocalHeader(ByteReader& in, LocalHeader& header) {
    return parseWhole(in, header, [](ByteReader& at, LocalHeader& header) {
        const ParseStatus status = expectSignature(at, signature::localHeader);
        if (status != ParseStatus::ok) {
            return status;
        }
        header.versionNeeded = at.u16();
        header.flags = at.u16();
        header.method = at.u16();
        header.dosTime = at.u16();
        header.dosDate = at.u16();
        header.crc = at.u32();
        header.compressedSize = at.u32();
        header.uncompressedSize = at.u32();
        // Both lengths are stored ahead of both runs, so they are read first and the name and
        // extra field taken afterwards.
        const std::size_t nameLength = at.u16();
        const std::size_t extraLength = at.u16();
        header.name = at.bytes(nameLength);
        header.extra = at.bytes(extraLength);
        return ParseStatus::ok;
    });
}

// Tells how long the whole header is from its fixed part alone. The cursor is taken by value, so
// the caller's does not move, and recordSize may be more than the bytes at hand: the name and
// extra field need not be there yet.
ParseStatus peekLocalHeaderLength(ByteReader in, std::size_t& recordSize) {
    const ParseStatus status = expectSignature(in, signature::localHeader);
    if (status != ParseStatus::ok) {
        return status;
    }
    // The 8 bytes left out are the signature, already read, and the two lengths, read next: 30 - 8
    // = 22 bytes are skipped, which leads to offset 26.
    in.skip(fixedSize::localHeader - 8);
    const std::size_t nameLength = in.u16();
    const std::size_t extraLength = in.u16();
    if (!in.ok()) {
        return ParseStatus::truncated;
    }
    // A name of 5 bytes and an extra field of 20 make 30 + 5 + 20 = 55.
    recordSize = fixedSize::localHeader + nameLength + extraLength;
    return ParseStatus::ok;
}

LocalHeaderDefect localHeaderDefect(ByteReader in, std::uint64_t fileLeft) {
    if (fileLeft < fixedSize::localHeader) {
        return {"the local header runs past the end of the file", true, FailureDetail::LocalHeaderPastEnd};
    }
    const std::uint32_t found = in.u32();
    if (!in.ok()) {
        return {"the local header runs past the end of the file", true, FailureDetail::LocalHeaderPastEnd};
    }
    if (found != signature::localHeader) {
        return {"the local header's signature is wrong", false, FailureDetail::LocalSignatureWrong};
    }
    in.skip(fixedSize::localHeader - 8);
    const std::uint64_t nameLength = in.u16();
    const std::uint64_t extraLength = in.u16();
    if (!in.ok()) {
        return {"the local header runs past the end of the file", true, FailureDetail::LocalHeaderPastEnd};
    }
    if (fixedSize::localHeader + nameLength > fileLeft) {
        return {"the local header's name runs past the end of the file", true, FailureDetail::LocalNamePastEnd};
    }
    if (fixedSize::localHeader + nameLength + extraLength > fileLeft) {
        return {"the local header's extra field runs past the end of the file", true, FailureDetail::LocalExtraPastEnd};
    }
    return {};
}

void writeLocalHeader(ByteWriter& out, const LocalHeader& header) {
    out.u32(signature::localHeader);
    out.u16(header.versionNeeded);
    out.u16(header.flags);
    out.u16(header.method);
    out.u16(header.dosTime);
    out.u16(header.dosDate);
    out.u32(header.crc);
    out.u32(header.compressedSize);
    out.u32(header.uncompressedSize);
    // The lengths are 16 bits wide while the runs below are written in full, so a name or extra
    // field above 65535 bytes would make the header disagree with its contents.
    out.u16(header.name.size());
    out.u16(header.extra.size());
    out.bytes(header.name);
    out.bytes(header.extra);
}

// --- central header -------------------------------------------------------

ParseStatus parseCentralHeader(ByteReader& in, CentralHeader& header) {
    return parseWhole(in, header, [](ByteReader& at, CentralHeader& header) {
        const ParseStatus status = expectSignature(at, signature::centralHeader);
        if (status != ParseStatus::ok) {
            return status;
        }
        header.versionMadeBy = at.u16();
        header.versionNeeded = at.u16();
        header.flags = at.u16();
        header.method = at.u16();
        header.dosTime = at.u16();
        header.dosDate = at.u16();
        header.crc = at.u32();
        header.compressedSize = at.u32();
        header.uncompressedSize = at.u32();
        // The three lengths precede further fixed fields; the runs they measure follow only after
        // localHeaderOffset, in the order name, extra field, comment.
        const std::size_t nameLength = at.u16();
        const std::size_t extraLength = at.u16();
        const std::size_t commentLength = at.u16();
        header.diskStart = at.u16();
        header.internalAttributes = at.u16();
        header.externalAttributes = at.u32();
        // This and the two sizes are kept as stored, even when saturated; resolveItemExtent gives
        // the real values.
        header.localHeaderOffset = at.u32();
        header.name = at.bytes(nameLength);
        header.extra = at.bytes(extraLength);
        header.comment = at.bytes(commentLength);
        return ParseStatus::ok;
    });
}

void writeCentralHeader(ByteWriter& out, const CentralHeader& header) {
    out.u32(signature::centralHeader);
    out.u16(header.versionMadeBy);
    out.u16(header.versionNeeded);
    out.u16(header.flags);
    out.u16(header.method);
    out.u16(header.dosTime);
    out.u16(header.dosDate);
    out.u32(header.crc);
    out.u32(header.compressedSize);
    out.u32(header.uncompressedSize);
    out.u16(header.name.size());
    out.u16(header.extra.size());
    out.u16(header.comment.size());
    out.u16(header.diskStart);
    out.u16(header.internalAttributes);
    out.u32(header.externalAttributes);
    out.u32(header.localHeaderOffset);
    out.bytes(header.name);
    out.bytes(header.extra);
    out.bytes(header.comment);
}

// --- extra fields ---------------------------------------------------------

std::optional<std::string_view> findExtraField(std::string_view extra, std::uint16_t id) {
    ByteReader in(extra);
    // Each turn consumes at least the block's header, so the loop ends; leftover bytes too few for
    // a header are ignored.
    while (in.remaining() >= fixedSize::extraFieldHeader) {
        const std::uint16_t blockId = in.u16();
        const std::string_view data = in.bytes(in.u16());
        // A length that runs past the end stops the search, as the start of the next block is then
        // unknown. A match before the damaged block has been returned already.
        if (!in.ok()) {
            return std::nullopt;
        }
        if (blockId == id) {
            return data;
        }
    }
    return std::nullopt;
}

std::size_t Zip64Extra::dataSize() const {
    // Both sizes alone take 16 bytes; all four values take 28, as the disk number has only 4.
    return (uncompressedSize ? 8 : 0) + (compressedSize ? 8 : 0) + (localHeaderOffset ? 8 : 0) + (diskStart ? 4 : 0);
}

Zip64Wanted zip64Wanted(const CentralHeader& header) {
    Zip64Wanted wanted;
    wanted.uncompressedSize = header.uncompressedSize == saturated32;
    wanted.compressedSize = header.compressedSize == saturated32;
    wanted.localHeaderOffset = header.localHeaderOffset == saturated32;
    wanted.diskStart = header.diskStart == saturated16;
    return wanted;
}

// The block holds bare numbers without labels, so wanted alone decides what each one means. If
// only the offset is wanted, the first 8 bytes are the offset; if both sizes are wanted too, it
// starts at byte 16. Bytes after the last wanted value are ignored, and values is untouched when
// the block is too short.
ParseStatus parseZip64Extra(std::string_view data, const Zip64Wanted& wanted, Zip64Extra& values) {
    ByteReader in(data);
    Zip64Extra found;
    if (wanted.uncompressedSize) {
        found.uncompressedSize = in.u64();
    }
    if (wanted.compressedSize) {
        found.compressedSize = in.u64();
    }
    if (wanted.localHeaderOffset) {
        found.localHeaderOffset = in.u64();
    }
    if (wanted.diskStart) {
        found.diskStart = in.u32();
    }
    if (!in.ok()) {
        return ParseStatus::truncated;
    }
    values = found;
    return ParseStatus::ok;
}

void writeZip64Extra(ByteWriter& out, const Zip64Extra& values) {
    // With no value to store, not even the block's id and length are written.
    if (values.empty()) {
        return;
    }
    out.u16(extraId::zip64);
    // The length must equal what the lines below write, in the order parseZip64Extra reads: both
    // sizes give a length of 16 and a block of 20 bytes.
    out.u16(values.dataSize());
    if (values.uncompressedSize) {
        out.u64(*values.uncompressedSize);
    }
    if (values.compressedSize) {
        out.u64(*values.compressedSize);
    }
    if (values.localHeaderOffset) {
        out.u64(*values.localHeaderOffset);
    }
    if (values.diskStart) {
        out.u32(*values.diskStart);
    }
}

ParseStatus resolveItemExtent(const CentralHeader& header, ItemExtent& extent) {
    ItemExtent resolved;
    resolved.compressedSize = header.compressedSize;
    resolved.uncompressedSize = header.uncompressedSize;
    resolved.localHeaderOffset = header.localHeaderOffset;
    resolved.diskStart = header.diskStart;
    const Zip64Wanted wanted = zip64Wanted(header);
    if (wanted.any()) {
        const std::optional<std::string_view> data = findExtraField(header.extra, extraId::zip64);
        Zip64Extra values;
        // A saturated field promises a ZIP64 value, so a missing block and one too short for the
        // wanted values both make the header malformed; extent is then left as it was.
        if (!data || parseZip64Extra(*data, wanted, values) != ParseStatus::ok) {
            return ParseStatus::malformed;
        }
        // Only wanted values are present, so the other fields keep the header's number. A
        // saturated compressedSize with 5000000000 in the block becomes 5000000000, while an
        // uncompressedSize of 70 stays 70.
        resolved.uncompressedSize = values.uncompressedSize.value_or(resolved.uncompressedSize);
        resolved.compressedSize = values.compressedSize.value_or(resolved.compressedSize);
        resolved.localHeaderOffset = values.localHeaderOffset.value_or(resolved.localHeaderOffset);
        resolved.diskStart = values.diskStart.value_or(resolved.diskStart);
    }
    extent = resolved;
    return ParseStatus::ok;
}

// --- data descriptor ------------------------------------------------------

void writeDataDescriptor(ByteWriter& out, const DataDescriptor& descriptor) {
    if (descriptor.hasSignature) {
        out.u32(signature::dataDescriptor);
    }
    out.u32(descriptor.crc);
    if (descriptor.zip64) {
        out.u64(descriptor.compressedSize);
        out.u64(descriptor.uncompressedSize);
    } else {
        out.u32(descriptor.compressedSize);
        out.u32(descriptor.uncompressedSize);
    }
}

// --- end records ----------------------------------------------------------

ParseStatus parseEndRecord(ByteReader& in, EndRecord& record, Comment comment) {
    return parseWhole(in, record, [comment](ByteReader& at, EndRecord& record) {
        const ParseStatus status = expectSignature(at, signature::endRecord);
        if (status != ParseStatus::ok) {
            return status;
        }
        record.disk = at.u16();
        record.directoryDisk = at.u16();
        record.entriesOnDisk = at.u16();
        record.entries = at.u16();
        record.directorySize = at.u32();
        record.directoryOffset = at.u32();
        std::size_t commentLength = at.u16();
        if (comment == Comment::mayBeCut && at.ok()) {
            // If the comment claims 100 bytes and 40 are left, the 40 are taken. Without mayBeCut
            // the same record is reported as truncated.
            commentLength = std::min(commentLength, at.remaining());
        }
        record.comment = at.bytes(commentLength);
        return ParseStatus::ok;
    });
}

void writeEndRecord(ByteWriter& out, const EndRecord& record) {
    out.u32(signature::endRecord);
    out.u16(record.disk);
    out.u16(record.directoryDisk);
    out.u16(record.entriesOnDisk);
    out.u16(record.entries);
    out.u32(record.directorySize);
    out.u32(record.directoryOffset);
    out.u16(record.comment.size());
    out.bytes(record.comment);
}

std::optional<std::size_t> findEndRecord(const unsigned char* tail, std::size_t size) {
    // Keeps the subtraction below from wrapping, and every 4-byte read in the loop inside the
    // tail.
    if (size < fixedSize::endRecord) {
        return std::nullopt;
    }
    // Searches from the back, so the last signature in the tail is found. The test comes before
    // the decrement, which lets offset 0 be tried without the unsigned counter wrapping in the
    // body: with 100 bytes and a 22-byte record, at starts at 79 and the body sees 78 down to 0.
    // Only the signature is compared; the rest of the record is left to parseEndRecord.
    for (std::size_t at = size - fixedSize::endRecord + 1; at-- > 0;) {
        if (readLittle(tail + at, 4) == signature::endRecord) {
            return at;
        }
    }
    return std::nullopt;
}

ParseStatus parseZip64EndRecord(ByteReader& in, Zip64EndRecord& record, Extensible extensibleData) {
    return parseWhole(in, record, [extensibleData](ByteReader& at, Zip64EndRecord& record) {
        const ParseStatus status = expectSignature(at, signature::zip64EndRecord);
        if (status != ParseStatus::ok) {
            return status;
        }
        // The size counts the bytes after itself.
        constexpr std::uint64_t fixedAfterSize = fixedSize::zip64EndRecord - 12;
        const std::uint64_t rest = at.u64();
        record.versionMadeBy = at.u16();
        record.versionNeeded = at.u16();
        record.disk = at.u32();
        record.directoryDisk = at.u32();
        record.entriesOnDisk = at.u64();
        record.entries = at.u64();
        record.directorySize = at.u64();
        record.directoryOffset = at.u64();
        // The stored size is not judged in this mode, and the cursor ends right after the fixed
        // fields.
        if (extensibleData == Extensible::ignored) {
            return ParseStatus::ok;
        }
        // The fixed fields after the size take 56 - 12 = 44 bytes. A smaller size is refused
        // before the subtraction below could wrap. After a short read the test is passed over, so
        // that parseWhole reports truncated instead of malformed.
        if (at.ok() && rest < fixedAfterSize) {
            return ParseStatus::malformed;
        }
        const std::uint64_t extensible = rest - fixedAfterSize;
        // Compared in 64 bits, before the cast to size_t could cut the number. A size of 50 leaves
        // 6 extensible bytes.
        if (at.ok() && extensible > at.remaining()) {
            return ParseStatus::truncated;
        }
        record.extensible = at.bytes(static_cast<std::size_t>(extensible));
        return ParseStatus::ok;
    });
}

void writeZip64EndRecord(ByteWriter& out, const Zip64EndRecord& record) {
    out.u32(signature::zip64EndRecord);
    // Leaves out the signature (4 bytes) and this size field (8), as the parser expects.
    out.u64(record.recordSize() - 12);
    out.u16(record.versionMadeBy);
    out.u16(record.versionNeeded);
    out.u32(record.disk);
    out.u32(record.directoryDisk);
    out.u64(record.entriesOnDisk);
    out.u64(record.entries);
    out.u64(record.directorySize);
    out.u64(record.directoryOffset);
    out.bytes(record.extensible);
}

ParseStatus parseZip64Locator(ByteReader& in, Zip64Locator& locator) {
    return parseWhole(in, locator, [](ByteReader& at, Zip64Locator& locator) {
        const ParseStatus status = expectSignature(at, signature::zip64Locator);
        if (status != ParseStatus::ok) {
            return status;
        }
        locator.endRecordDisk = at.u32();
        locator.endRecordOffset = at.u64();
        locator.totalDisks = at.u32();
        return ParseStatus::ok;
    });
}

void writeZip64Locator(ByteWriter& out, const Zip64Locator& locator) {
    out.u32(signature::zip64Locator);
    out.u32(locator.endRecordDisk);
    out.u64(locator.endRecordOffset);
    out.u32(locator.totalDisks);
}

std::uint32_t packDosDateTime(const DosTime& time) {
    std::uint32_t year = time.year;
    // Accepts a full year, years since 1900 or years since 1980: 2024, 124 and 44 all become 44.
    if (year >= 1980) {
        year -= 1980;
    } else if (year >= 80) {
        year -= 80;
    }
    // The fields are added, not masked, so each must be in its range or it spills into the next.
    // 17 May 2024 gives 17 + 160 + 22528 = 22705, and 13:45:31 gives 15 + 1440 + 26624 = 28079.
    const std::uint32_t dateWord = time.day + 32u * time.month + 512u * year;
    const std::uint32_t timeWord = time.second / 2 + 32u * time.minute + 2048u * time.hour;
    return (dateWord << 16) | timeWord;
}

// Undoes packDosDateTime, except that the year comes back in full (1980 to 2107) and an odd second
// is lost: 31 was stored as 15 and returns as 30. The values are not checked, so a date word of
// zero gives day 0 of month 0.
DosTime unpackDosDateTime(std::uint32_t dosDateTime) {
    const std::uint16_t date = dosDateOf(dosDateTime);
    const std::uint16_t clock = dosTimeOf(dosDateTime);
    DosTime time;
    time.day = date & 0x1F;
    time.month = (date >> 5) & 0x0F;
    time.year = ((date >> 9) & 0x7F) + 1980;
    time.hour = (clock >> 11) & 0x1F;
    time.minute = (clock >> 5) & 0x3F;
    time.second = 2 * (clock & 0x1F);
    return time;
}

} // namespace format
} // namespace detail
} // namespace zippackage
} // namespace opc
