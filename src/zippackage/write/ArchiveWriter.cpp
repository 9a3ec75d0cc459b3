#include "write/ArchiveWriter.h"

#include "format/ItemNames.h"
#include "format/ZipRecords.h"

#include <algorithm>
#include <utility>

namespace opc {
namespace zippackage {
namespace detail {

namespace {

namespace fmt = format;

// The directory is handed to the file in pieces of about this size.
constexpr std::size_t directoryPiece = 1 << 16;

} // namespace

std::unique_ptr<ArchiveWriter> ArchiveWriter::create(const std::string& nativePath, SystemCalls& calls) {
    std::unique_ptr<File> file = File::open(nativePath, File::Access::Create, calls);
    if (file == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<ArchiveWriter>(new ArchiveWriter(std::move(file), true));
}

std::unique_ptr<ArchiveWriter> ArchiveWriter::create(StreamBytes& bytes, SystemCalls& calls) {
    // The caller's output stream is written only.
    return std::unique_ptr<ArchiveWriter>(new ArchiveWriter(File::overStream(bytes, calls), false));
}

ArchiveWriter::ArchiveWriter(std::unique_ptr<File> file, bool readable) : file(std::move(file)), readable(readable) {}

ArchiveWriter::~ArchiveWriter() = default;

// Builds the bytes in headerBytes, so the returned reference holds one header until the next call.
// For the same item the length is the same on each call, because the name and the choice of a
// ZIP64 field do not change; endItem relies on this to overwrite the header in place.
std::vector<unsigned char>& ArchiveWriter::localHeader(const ItemSums& sums, bool sizesPending) {
    // A ZIP64 item's sizes go into its ZIP64 field once one of them passes
    // what the 32-bit fields hold; both 32-bit fields then say so. Until
    // then the field stays zero and the 32-bit fields hold the sizes. While
    // its sizes are unknown the 32-bit fields say "see the ZIP64 field".
    const bool wide = current.zip64 && (fmt::needsZip64(sums.compressedSize) || fmt::needsZip64(sums.uncompressedSize));
    // A ZIP64 item begun without sums gets saturated 32-bit sizes and zeros in its ZIP64 field. If
    // it ends with 10 stored bytes, the second header has 10 in the 32-bit field and the ZIP64
    // field stays zero.
    const bool saturated = wide || (current.zip64 && sizesPending);
    std::vector<unsigned char> extra;
    if (current.zip64) {
        fmt::ByteWriter extraOut(extra);
        fmt::Zip64Extra values;
        values.uncompressedSize = wide ? sums.uncompressedSize : 0;
        values.compressedSize = wide ? sums.compressedSize : 0;
        fmt::writeZip64Extra(extraOut, values);
    }
    fmt::LocalHeader header;
    header.versionNeeded = current.zip64 ? fmt::version::zip64 : fmt::version::plain;
    header.flags = current.flags;
    header.method = current.method;
    header.dosTime = fmt::dosTimeOf(current.dosDateTime);
    header.dosDate = fmt::dosDateOf(current.dosDateTime);
    header.crc = sums.crc;
    header.compressedSize = saturated ? fmt::saturated32 : fmt::fit32(sums.compressedSize);
    header.uncompressedSize = saturated ? fmt::saturated32 : fmt::fit32(sums.uncompressedSize);
    header.name = current.name;
    header.extra = std::string_view(reinterpret_cast<const char*>(extra.data()), extra.size());
    headerBytes.clear();
    headerBytes.reserve(header.recordSize());
    fmt::ByteWriter out(headerBytes);
    fmt::writeLocalHeader(out, header);
    return headerBytes;
}

bool ArchiveWriter::beginItem(const ItemHeader& header, const ItemSums* known) {
    nameRefusalText = nullptr;
    if (open && !endItem(written, false)) {
        return false;
    }
    placed = false;
    return startItem(header, known, archiveEnd);
}

bool ArchiveWriter::beginPlacedItem(const ItemHeader& header, const ItemSums& known, std::uint64_t offset,
                                    std::size_t place) {
    nameRefusalText = nullptr;
    if ((open && !endItem(written, false)) || place >= entries.size() || entries[place].present) {
        return false;
    }
    placed = true;
    slot = place;
    return startItem(header, &known, offset);
}

// The new entries have present false until endItem fills them. With 3 entries so far, reserving 4
// returns 3 and keeps places 3 to 6; the next unplaced item goes to 7. archiveEnd does not move
// here, only when items end.
std::size_t ArchiveWriter::reserveEntries(std::size_t count) {
    const std::size_t first = entries.size();
    entries.resize(first + count, Entry{});
    return first;
}

std::uint64_t ArchiveWriter::itemSpan(const ItemHeader& header, const ItemSums& sums) {
    return itemSpan(fmt::itemNameOf(header.name).size(), header.zip64, header.flags, sums);
}

// Has to add up to exactly what startItem, the data and endItem write, since a caller lays out
// neighbouring items by it. A 30-byte fixed header, an 8-byte name and 100 stored bytes give 138
// without a ZIP64 field or descriptor.
std::uint64_t ArchiveWriter::itemSpan(std::size_t nameLength, bool zip64, std::uint16_t flags, const ItemSums& sums) {
    std::uint64_t span =
        fmt::fixedSize::localHeader + nameLength + (zip64 ? fmt::localZip64FieldSize : 0) + sums.compressedSize;
    if ((flags & fmt::flag::dataDescriptor) != 0) {
        fmt::DataDescriptor descriptor;
        // The same test as in endItem: the descriptor's width depends on it, and a difference
        // would make the item longer or shorter than its room.
        descriptor.zip64 = zip64 || fmt::needsZip64(sums.compressedSize) || fmt::needsZip64(sums.uncompressedSize);
        span += descriptor.recordSize();
    }
    return span;
}

bool ArchiveWriter::startItem(const ItemHeader& header, const ItemSums* known, std::uint64_t offset) {
    // The last guard of the item-name rule: no item is written whose name
    // the reader would refuse or a careful extractor take for a path out of
    // its folder, nor one too long for the 16 bits of length the headers
    // give it (every record after it would be unreadable).
    nameRefusalText = fmt::writtenItemNameProblem(header.name);
    if (nameRefusalText != nullptr) {
        return false;
    }
    if (file->position() != offset && !file->seek(static_cast<std::int64_t>(offset), File::Origin::Start)) {
        return false;
    }
    // Assigned, not moved: current keeps its name's room from item to item.
    current = header;
    // A name ends at its first NUL byte, as every reader takes it.
    current.name.resize(fmt::itemNameOf(current.name).size());
    currentOffset = offset;
    sumsKnown = known != nullptr;
    written = known != nullptr ? *known : ItemSums{};
    dataWritten = 0;
    open = true;
    // Until the item ends its sizes are unknown, unless they were given.
    const std::vector<unsigned char>& bytes = localHeader(written, !sumsKnown);
    return file->write(bytes.data(), bytes.size());
}

// The bytes are taken as already in stored form: nothing is compressed or summed here, and the
// caller brings the CRC-32 and sizes to endItem.
bool ArchiveWriter::write(const void* bytes, std::size_t size) {
    dataWritten += size;
    return file->write(bytes, size);
}

StoredCopy ArchiveWriter::copy(File& from, std::uint64_t offset, std::uint64_t size) {
    const StoredCopy result = file->copyRange(from, offset, size);
    // dataWritten serves finish as the size of an item left open, so only a completed copy is
    // counted.
    if (result == StoredCopy::Done) {
        dataWritten += size;
    }
    return result;
}

bool ArchiveWriter::endItem(const ItemSums& sums, bool text) {
    if (!open) {
        return false;
    }
    open = false;
    bool sound = true;
    const bool changed = !sumsKnown || sums.crc != written.crc || sums.compressedSize != written.compressedSize ||
                         sums.uncompressedSize != written.uncompressedSize;
    if (changed && placed) {
        // Its room was laid out for the sums it began with.
        sound = false;
    } else if (changed) {
        // The header is usually still among the gathered writes, so that it
        // reaches the disk once, final.
        const std::vector<unsigned char>& bytes = localHeader(sums, false);
        const std::uint64_t end = file->position();
        sound = file->seek(static_cast<std::int64_t>(currentOffset), File::Origin::Start) &&
                file->write(bytes.data(), bytes.size()) &&
                file->seek(static_cast<std::int64_t>(end), File::Origin::Start);
    }
    if (sound && (current.flags & fmt::flag::dataDescriptor) != 0) {
        fmt::DataDescriptor descriptor;
        descriptor.zip64 =
            current.zip64 || fmt::needsZip64(sums.compressedSize) || fmt::needsZip64(sums.uncompressedSize);
        descriptor.crc = sums.crc;
        descriptor.compressedSize = sums.compressedSize;
        descriptor.uncompressedSize = sums.uncompressedSize;
        std::vector<unsigned char> bytes;
        fmt::ByteWriter out(bytes);
        fmt::writeDataDescriptor(out, descriptor);
        sound = file->write(bytes.data(), bytes.size());
    }
    archiveEnd = std::max(archiveEnd, file->position());
    Entry entry{};
    entry.localHeaderOffset = currentOffset;
    entry.compressedSize = sums.compressedSize;
    entry.uncompressedSize = sums.uncompressedSize;
    entry.crc = sums.crc;
    entry.dosDateTime = current.dosDateTime;
    entry.externalAttributes = current.externalAttributes;
    entry.nameOffset = static_cast<std::uint32_t>(names.size());
    entry.nameLength = static_cast<std::uint16_t>(current.name.size());
    entry.versionMadeBy = current.versionMadeBy;
    entry.flags = current.flags;
    entry.method = current.method;
    entry.internalAttributes = text ? 1 : current.internalAttributes;
    entry.present = true;
    entry.localZip64 = current.zip64;
    names += current.name;
    if (placed) {
        entries[slot] = entry;
    } else {
        entries.push_back(entry);
    }
    return sound;
}

bool ArchiveWriter::writeDirectory(std::uint64_t* measure) {
    if (measure == nullptr && file->position() != archiveEnd &&
        !file->seek(static_cast<std::int64_t>(archiveEnd), File::Origin::Start)) {
        return false;
    }
    const std::uint64_t start = archiveEnd;
    // The bytes handed to the file so far (or, measuring, counted).
    std::uint64_t handed = 0;
    const auto hand = [&](const std::vector<unsigned char>& piece) {
        handed += piece.size();
        return measure != nullptr || file->write(piece.data(), piece.size());
    };
    std::vector<unsigned char> bytes;
    bytes.reserve(directoryPiece + 1024);
    fmt::ByteWriter out(bytes);
    bool sound = true;
    std::vector<unsigned char> extra;
    for (const Entry& entry : entries) {
        // A place reserved and never written: the archive is not whole.
        sound = sound && entry.present;
        fmt::Zip64Extra values;
        if (fmt::needsZip64(entry.uncompressedSize)) {
            values.uncompressedSize = entry.uncompressedSize;
        }
        if (fmt::needsZip64(entry.compressedSize)) {
            values.compressedSize = entry.compressedSize;
        }
        if (fmt::needsZip64(entry.localHeaderOffset)) {
            values.localHeaderOffset = entry.localHeaderOffset;
        }
        extra.clear();
        fmt::ByteWriter extraOut(extra);
        fmt::writeZip64Extra(extraOut, values);

        fmt::CentralHeader header;
        header.versionMadeBy = entry.versionMadeBy;
        header.versionNeeded = values.empty() ? fmt::version::plain : fmt::version::zip64;
        header.flags = entry.flags;
        header.method = entry.method;
        header.dosTime = fmt::dosTimeOf(entry.dosDateTime);
        header.dosDate = fmt::dosDateOf(entry.dosDateTime);
        header.crc = entry.crc;
        header.compressedSize = fmt::fit32(entry.compressedSize);
        header.uncompressedSize = fmt::fit32(entry.uncompressedSize);
        header.internalAttributes = entry.internalAttributes;
        header.externalAttributes = entry.externalAttributes;
        header.localHeaderOffset = fmt::fit32(entry.localHeaderOffset);
        header.name = std::string_view(names).substr(entry.nameOffset, entry.nameLength);
        header.extra = std::string_view(reinterpret_cast<const char*>(extra.data()), extra.size());
        fmt::writeCentralHeader(out, header);
        if (bytes.size() >= directoryPiece) {
            sound = hand(bytes) && sound;
            bytes.clear();
        }
    }
    const std::uint64_t directorySize = handed + bytes.size();
    const std::uint64_t count = entries.size();
    // Readers take a saturated count, size or offset for "see the ZIP64 end
    // record".
    if (count >= fmt::saturated16 || fmt::needsZip64(directorySize) || fmt::needsZip64(start)) {
        const std::uint64_t recordAt = start + directorySize;
        fmt::Zip64EndRecord record;
        record.versionMadeBy = fmt::version::zip64;
        record.versionNeeded = fmt::version::zip64;
        record.entriesOnDisk = count;
        record.entries = count;
        record.directorySize = directorySize;
        record.directoryOffset = start;
        fmt::writeZip64EndRecord(out, record);
        fmt::Zip64Locator locator;
        locator.endRecordOffset = recordAt;
        fmt::writeZip64Locator(out, locator);
    }
    fmt::EndRecord end;
    end.entriesOnDisk = fmt::fit16(count);
    end.entries = fmt::fit16(count);
    end.directorySize = fmt::fit32(directorySize);
    end.directoryOffset = fmt::fit32(start);
    fmt::writeEndRecord(out, end);
    sound = hand(bytes) && sound;
    if (measure != nullptr) {
        *measure = handed;
    }
    return sound;
}

bool ArchiveWriter::withdrawItem(std::string_view name) {
    for (std::size_t i = entries.size(); i-- > 0;) {
        const Entry entry = entries[i];
        if (!entry.present || std::string_view(names).substr(entry.nameOffset, entry.nameLength) != name) {
            continue;
        }
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        // Before the commit lays out room for its copies, items follow each
        // other in the order of their entries, the open one (if any) last.
        if (i == entries.size() && !open) {
            names.resize(entry.nameOffset);
            farthestEnd = std::max(farthestEnd, archiveEnd);
            archiveEnd = entry.localHeaderOffset;
            return file->seek(static_cast<std::int64_t>(archiveEnd), File::Origin::Start);
        }
        // Its room is closed up once the items after it are all written
        // (closeGaps); until then nothing moves, and writing goes on where
        // it was.
        gaps = true;
        return true;
    }
    return false;
}

std::uint64_t ArchiveWriter::endOf(const Entry& entry) {
    return entry.localHeaderOffset + itemSpan(entry.nameLength, entry.localZip64, entry.flags,
                                              ItemSums{entry.crc, entry.compressedSize, entry.uncompressedSize});
}

bool ArchiveWriter::closeGaps() {
    if (!gaps) {
        return true;
    }
    if (open) {
        return false;
    }
    if (!readable) {
        // Its items cannot be read back to be moved, and room left between
        // them would end a reader that walks the local headers in order.
        gapRefusal = "an item taken out of the middle of an archive written in place into the output stream cannot "
                     "be closed up";
        return false;
    }
    std::vector<std::size_t> order;
    order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].present) {
            order.push_back(i);
        }
    }
    const auto byOffset = [this](std::size_t a, std::size_t b) {
        return entries[a].localHeaderOffset < entries[b].localHeaderOffset;
    };
    // The items written in order come first, then the copies placed by name.
    if (!std::is_sorted(order.begin(), order.end(), byOffset)) {
        std::sort(order.begin(), order.end(), byOffset);
    }
    farthestEnd = std::max(farthestEnd, archiveEnd);
    // Each run of items that follow each other moves at once, down to where
    // the items before it end.
    std::uint64_t next = 0;
    for (std::size_t k = 0; k < order.size();) {
        const std::uint64_t from = entries[order[k]].localHeaderOffset;
        if (from < next) {
            // Items overlap: the archive was not laid out whole.
            return false;
        }
        std::uint64_t runEnd = endOf(entries[order[k]]);
        std::size_t last = k + 1;
        while (last < order.size() && entries[order[last]].localHeaderOffset == runEnd) {
            runEnd = endOf(entries[order[last]]);
            ++last;
        }
        if (from != next) {
            if (!file->moveDown(from, next, runEnd - from)) {
                return false;
            }
            for (std::size_t m = k; m < last; ++m) {
                entries[order[m]].localHeaderOffset -= from - next;
            }
        }
        next += runEnd - from;
        k = last;
    }
    if (next > archiveEnd) {
        return false;
    }
    archiveEnd = next;
    gaps = false;
    return file->seek(static_cast<std::int64_t>(archiveEnd), File::Origin::Start);
}

bool ArchiveWriter::finish() {
    if (finished) {
        return false;
    }
    finished = true;
    bool sound = true;
    if (open) {
        // An item whose stream never ended: its bytes are all there is.
        sound = endItem(ItemSums{0, dataWritten, dataWritten}, false);
    }
    // Room left between the items is closed up first; an archive that
    // cannot be gets no directory, so that nothing takes it for whole.
    if (!closeGaps()) {
        file->close();
        return false;
    }
    if (archiveEnd < farthestEnd && !readable) {
        // What a withdrawn item left at the end must be covered by the
        // directory: the caller's output stream cannot be cut.
        std::uint64_t size = 0;
        writeDirectory(&size);
        if (archiveEnd + size < farthestEnd) {
            gapRefusal = "an item taken out of the end of an archive written in place into the output stream "
                         "left more bytes than the directory covers";
            file->close();
            return false;
        }
    }
    sound = writeDirectory(nullptr) && sound;
    if (sound && file->position() < farthestEnd) {
        // What a withdrawn or moved item left beyond the end records goes:
        // the end record is the file's last bytes.
        sound = file->truncate(file->position());
    }
    return file->close() && sound && !abandoned;
}

} // namespace detail
} // namespace zippackage
} // namespace opc
