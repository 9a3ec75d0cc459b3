#include "read/SourceCatalogue.h"

#include "base/ZipError.h"
#include "format/ItemNames.h"
#include "format/ZipRecords.h"

#include <opc/core/StringConversion.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <optional>
#include <string>
#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace opc {
namespace zippackage {
namespace detail {

namespace {

// Reads of the directory and of the local headers go in windows this large:
// a few system calls for a directory of thousands of items, and a bounded
// buffer however large the archive.
constexpr std::size_t windowSize = std::size_t(1) << 20;
// Room left after a local header's name for its extra field, so that one
// read usually takes the whole header.
constexpr std::size_t localExtraAllowance = 64;
// One read takes in the next local header too when no more than this lies
// between them: past that, a read of its own costs less than reading through
// the item's data.
constexpr std::uint64_t localHeaderGap = 2 * 1024;
// Part names are kept in blocks of at least this many code units.
constexpr std::size_t nameBlockSize = std::size_t(1) << 15;

const char* const spannedDisks = "the end record speaks of several disks or of items it does not count";
// The cause of a defect of the item at index of the directory, stored
// under name.
FailureCause itemDefect(FailureReason reason, FailureDetail detail, std::string text, std::size_t index,
                        std::string_view name) {
    FailureCause cause{reason, 0, std::move(text)};
    cause.detail = detail;
    return withItem(std::move(cause), static_cast<long long>(index), name);
}

// Fails for a local header that cannot be read from the file, with the
// system's reason that the failed read left in errno.
[[noreturn]] void failUnreadableLocalHeader(std::size_t index, std::string_view name) {
    const int error = errno;
    FailureCause cause = itemDefect(FailureReason::Unknown, FailureDetail::LocalHeaderUnreadable,
                                    "the local header could not be read", index, name);
    if (error != 0) {
        const FailureCause system = systemCause(error);
        cause.reason = system.reason;
        cause.systemError = system.systemError;
        cause.text = opc::withReason(cause.text, system.text);
    }
    throwException(message::damagedLocalHeader, std::move(cause));
}

// Fails for a local header that differs from its directory entry in field,
// with both values.
[[noreturn]] void failLocalHeaderDiffers(const char* field, FailureDetail detail, const std::string& local,
                                         const std::string& entry, std::size_t index, std::string_view name) {
    throwException(message::damagedLocalHeader, itemDefect(FailureReason::DamagedArchive, detail,
                                                           std::string("the local header's ") + field +
                                                               " differs from its directory entry's: " + local +
                                                               " in the local header, " + entry + " in the directory",
                                                           index, name));
}

std::string hex32(std::uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(value));
    return text;
}

std::string quoted(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Where the directory lies, as the end records (and the place where they
// were found) tell.
struct DirectoryPlace {
    std::uint64_t start = 0; // file offset
    std::uint64_t size = 0;
    // Bytes in front of the archive proper (a self-extracting stub): the
    // offsets that the records give are this much too small.
    std::uint64_t shift = 0;
};

// The ZIP64 end record that the locator just before the end record points
// to, when both are there and sound.
std::optional<format::Zip64EndRecord> findZip64EndRecord(ArchiveSource& source, std::uint64_t endRecordAt,
                                                         std::uint64_t& recordAt) {
    if (endRecordAt < format::fixedSize::zip64Locator) {
        return std::nullopt;
    }
    unsigned char locatorBytes[format::fixedSize::zip64Locator];
    if (!source.readAt(endRecordAt - sizeof locatorBytes, locatorBytes, sizeof locatorBytes)) {
        return std::nullopt;
    }
    format::ByteReader locatorIn(locatorBytes, sizeof locatorBytes);
    format::Zip64Locator locator;
    if (format::parseZip64Locator(locatorIn, locator) != format::ParseStatus::ok) {
        return std::nullopt;
    }
    // The record, with any extensible data, stands before the locator.
    const std::uint64_t limit = endRecordAt - sizeof locatorBytes;
    if (locator.endRecordOffset > limit || limit - locator.endRecordOffset < format::fixedSize::zip64EndRecord) {
        return std::nullopt;
    }
    // Only the directory's place is wanted: the size field and any
    // extensible data are not looked at.
    unsigned char bytes[format::fixedSize::zip64EndRecord];
    if (!source.readAt(locator.endRecordOffset, bytes, sizeof bytes)) {
        return std::nullopt;
    }
    format::ByteReader in(bytes, sizeof bytes);
    format::Zip64EndRecord record;
    if (format::parseZip64EndRecord(in, record, format::Extensible::ignored) != format::ParseStatus::ok) {
        return std::nullopt;
    }
    recordAt = locator.endRecordOffset;
    return record;
}

// Why a file holds no end record: it is empty, it is no ZIP archive at all,
// or it begins as one (with a local header) and was cut short.
FailureCause missingEndRecordCause(ArchiveSource& source) {
    const std::uint64_t fileSize = source.size();
    if (fileSize == 0) {
        return FailureCause{FailureReason::EmptyFile, 0, "the file is empty", FailureDetail::NoEndRecord};
    }
    unsigned char start[4] = {};
    if (fileSize >= sizeof start && source.readAt(0, start, sizeof start) && start[0] == 'P' && start[1] == 'K' &&
        start[2] == 3 && start[3] == 4) {
        return FailureCause{FailureReason::TruncatedArchive, 0, "the archive is truncated: its directory is missing",
                            FailureDetail::NoEndRecord};
    }
    return FailureCause{FailureReason::NotZipArchive, 0, "not a ZIP archive", FailureDetail::NoEndRecord};
}

DirectoryPlace locateDirectory(ArchiveSource& source) {
    const std::uint64_t fileSize = source.size();
    if (fileSize < format::fixedSize::endRecord) {
        throwException(message::openSourcePackage, missingEndRecordCause(source));
    }
    const std::size_t tailSize =
        static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, format::endRecordSearchSpan));
    std::vector<unsigned char> tail(tailSize);
    const std::uint64_t tailStart = fileSize - tailSize;
    throwExceptionIf(!source.readAt(tailStart, tail.data(), tail.size()), message::openSourcePackage,
                     FailureDetail::DirectoryUnreadable);
    const std::optional<std::size_t> at = format::findEndRecord(tail.data(), tail.size());
    if (!at) {
        throwException(message::openSourcePackage, missingEndRecordCause(source));
    }
    format::ByteReader in(tail.data() + *at, tail.size() - *at);
    format::EndRecord end;
    throwExceptionIf(format::parseEndRecord(in, end, format::Comment::mayBeCut) != format::ParseStatus::ok,
                     message::openSourcePackage, FailureDetail::EndRecordDamaged, FailureReason::DamagedArchive,
                     "the end of directory record is damaged");
    const std::uint64_t endRecordAt = tailStart + *at;
    // An end record at the very start of the file, the whole of an archive
    // of no items, has never opened: the search stops short of offset 0.
    throwExceptionIf(endRecordAt == 0, message::openSourcePackage, FailureDetail::NoItems,
                     FailureReason::DamagedArchive, "the archive holds no items");

    DirectoryPlace place;
    std::uint64_t offset = end.directoryOffset;
    std::uint64_t recordAt = endRecordAt;
    std::uint64_t zip64RecordAt = 0;
    if (const auto zip64 = findZip64EndRecord(source, endRecordAt, zip64RecordAt)) {
        throwExceptionIf(zip64->disk != 0 || zip64->directoryDisk != 0 || zip64->entriesOnDisk != zip64->entries,
                         message::openSourcePackage, FailureDetail::SpannedDisks, FailureReason::DamagedArchive,
                         spannedDisks);
        offset = zip64->directoryOffset;
        place.size = zip64->directorySize;
        recordAt = zip64RecordAt;
    } else {
        throwExceptionIf(end.disk != 0 || end.directoryDisk != 0 || end.entriesOnDisk != end.entries,
                         message::openSourcePackage, FailureDetail::SpannedDisks, FailureReason::DamagedArchive,
                         spannedDisks);
        place.size = end.directorySize;
    }
    // The directory ends where the end records begin; what comes before the
    // offsets it gives is a stub in front of the archive.
    throwExceptionIf(offset > recordAt || place.size > recordAt - offset, message::openSourcePackage,
                     FailureDetail::DirectoryOutsideFile, FailureReason::DamagedArchive,
                     "the directory lies outside the file");
    place.shift = recordAt - (offset + place.size);
    place.start = offset + place.shift;
    return place;
}

// Whether each byte of bytes is the code unit at the same place of units
// (which holds at least as many), eight at a time where SSE2 is there.
bool bytesAreUnits(std::string_view bytes, const char16_t* units) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= bytes.size(); i += 8) {
        const __m128i widened =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes.data() + i)), zero);
        const __m128i wanted = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(widened, wanted)) != 0xFFFF) {
            return false;
        }
    }
#endif
    for (; i < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) != units[i]) {
            return false;
        }
    }
    return true;
}

bool isFolder(const format::CentralHeader& header, std::string_view name) {
    if (format::hostOf(header.versionMadeBy) != format::hostMsDos) {
        return format::nameMarksFolder(name);
    }
    return (header.externalAttributes & format::msDosFolderAttributes) != 0;
}

// A window of the archive's bytes, refilled as the reading moves on.
class Window {
public:
    explicit Window(ArchiveSource& source) : source(source) {}

    // Makes the window hold [from, from + length); false when those bytes
    // cannot be read.
    bool fill(std::uint64_t from, std::size_t length) {
        bytes.resize(std::max(bytes.size(), length));
        if (!source.readAt(from, bytes.data(), length)) {
            start = 0;
            held = 0;
            return false;
        }
        start = from;
        held = length;
        return true;
    }
    bool holds(std::uint64_t from, std::size_t length) const {
        return from >= start && from - start <= held && held - (from - start) >= length;
    }
    // The held bytes from offset on (which the window holds).
    format::ByteReader from(std::uint64_t offset) const {
        const std::size_t skip = static_cast<std::size_t>(offset - start);
        return format::ByteReader(bytes.data() + skip, held - skip);
    }
    std::uint64_t end() const { return start + held; }

private:
    ArchiveSource& source;
    std::vector<unsigned char> bytes;
    std::uint64_t start = 0;
    std::size_t held = 0;
};

} // namespace

bool SourceItem::encrypted() const {
    return (flags & format::flag::encrypted) != 0;
}

int SourceItem::level() const {
    return format::levelOfFlags(flags);
}

bool SourceItem::zip64() const {
    return format::needsZip64(uncompressedSize) || format::needsZip64(compressedSize);
}

std::u16string_view SourceCatalogue::NameArena::add(std::u16string_view name) {
    const std::size_t length = name.size();
    const std::size_t prefix = length < 0x8000 ? 1 : 2;
    if (prefix + length > room) {
        const std::size_t size = std::max(nameBlockSize, prefix + length);
        blocks.push_back(std::make_unique<char16_t[]>(size));
        used.push_back(0);
        room = size;
    }
    char16_t* at = blocks.back().get() + used.back();
    if (prefix == 1) {
        *at++ = static_cast<char16_t>(length);
    } else {
        *at++ = static_cast<char16_t>(0x8000 | (length >> 16));
        *at++ = static_cast<char16_t>(length & 0xFFFF);
    }
    std::copy(name.begin(), name.end(), at);
    used.back() += prefix + length;
    room -= prefix + length;
    return {at, length};
}

std::u16string_view SourceCatalogue::NameCursor::next() {
    // A block ends where add() found no room for the next name.
    while (offset == arena.used[block]) {
        ++block;
        offset = 0;
    }
    const char16_t* at = arena.blocks[block].get() + offset;
    std::size_t length = *at++;
    if ((length & 0x8000) != 0) {
        length = ((length & 0x7FFF) << 16) | *at++;
    }
    offset = static_cast<std::size_t>(at - arena.blocks[block].get()) + length;
    return {at, length};
}

SourceCatalogue::SourceCatalogue(ArchiveSource& source) {
    const DirectoryPlace place = locateDirectory(source);
    readDirectory(source, place.start, place.size, place.shift);
    checkLocalHeaders(source);
    entries = std::vector<Entry>();
    otherStoredNames = std::deque<std::string>();
}

SourceCatalogue::~SourceCatalogue() = default;

void SourceCatalogue::add(const SourceItem& item) {
    if (count % itemsPerBlock == 0) {
        itemBlocks.push_back(std::make_unique<SourceItem[]>(itemsPerBlock));
    }
    at(count++) = item;
}

const SourceItem* SourceCatalogue::find(std::u16string_view partName) const {
    const SourceItem* found = nullptr;
    forEach([&](std::u16string_view name, const SourceItem& item) {
        if (found == nullptr && name == partName) {
            found = &item;
        }
    });
    return found;
}

std::u16string_view SourceCatalogue::partNameOf(const SourceItem* item) const {
    std::u16string_view found;
    forEach([&](std::u16string_view name, const SourceItem& each) {
        if (&each == item) {
            found = name;
        }
    });
    return found;
}

long long SourceCatalogue::directoryIndexOf(const SourceItem* item) const {
    for (std::size_t i = 0; i < count; ++i) {
        if (&at(i) == item) {
            // The file items are in directory order, with the passed-over
            // ones (in directory order too) left out between them.
            std::size_t index = i;
            for (const PassedOverItem& passed : passedOverItems) {
                if (passed.index <= index) {
                    ++index;
                }
            }
            return static_cast<long long>(index);
        }
    }
    return -1;
}

void SourceCatalogue::readDirectory(ArchiveSource& source, std::uint64_t start, std::uint64_t size,
                                    std::uint64_t shift) {
    // The directory is walked by its size: the count is a 16-bit field in
    // archives without ZIP64 records, which wraps past 65,535 items.
    throwExceptionIf(size == 0, message::seekToEntry, FailureDetail::DirectoryEmpty, FailureReason::DamagedArchive,
                     "the directory is empty");
    const std::uint64_t end = start + size;
    // A header's name, extra field or comment may run past the directory's
    // size into the end records; only the file's end cuts a header short.
    const std::uint64_t fileSize = source.size();
    const auto windowFrom = [fileSize](std::uint64_t at) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(windowSize, fileSize - at));
    };
    Window window(source);
    std::u16string partName;
    // Room for the most entries the directory's size allows (up to a
    // bound, past which they grow as they come), taken once: the pages that
    // stay unused are never touched, and growing by doubling would copy
    // every entry again and again.
    constexpr std::uint64_t reservedEntries = std::uint64_t(1) << 22;
    entries.reserve(static_cast<std::size_t>(std::min(size / format::fixedSize::centralHeader, reservedEntries)));
    for (std::uint64_t at = start; at < end;) {
        if (!window.holds(at, format::fixedSize::centralHeader)) {
            throwExceptionIf(at >= fileSize, message::seekToEntry, FailureDetail::DirectoryCutShort,
                             FailureReason::TruncatedArchive, "the directory is cut short");
            throwExceptionIf(!window.fill(at, windowFrom(at)), message::seekToEntry,
                             FailureDetail::DirectoryUnreadable);
        }
        format::ByteReader in = window.from(at);
        format::CentralHeader header;
        const format::ParseStatus status = format::parseCentralHeader(in, header);
        if (status == format::ParseStatus::truncated && window.end() < fileSize) {
            // The header runs past the window: read on from it.
            throwExceptionIf(!window.fill(at, windowFrom(at)), message::seekToEntry,
                             FailureDetail::DirectoryUnreadable);
            continue;
        }
        if (status != format::ParseStatus::ok) {
            FailureCause cause{FailureReason::DamagedArchive, 0,
                               "the directory holds something other than its entries"};
            cause.detail = FailureDetail::DirectoryEntryDamaged;
            cause.item = static_cast<long long>(entries.size());
            throwException(message::seekToEntry, std::move(cause));
        }
        at += header.recordSize();

        const std::string_view name = format::itemNameOf(header.name);
        const std::size_t index = entries.size();
        if ((header.method & ~format::method::deflated) != 0) {
            throwException(message::unsupportedMethod,
                           itemDefect(FailureReason::UnsupportedMethod, FailureDetail::MethodNotAccepted,
                                      "compression method " + std::to_string(header.method), index, header.name));
        }
        if (format::refusedOnReading(name)) {
            throwException(message::leadingSlash, itemDefect(FailureReason::Unknown, FailureDetail::LeadingSlash,
                                                             std::string(), index, header.name));
        }
        format::ItemExtent extent;
        if (format::resolveItemExtent(header, extent) != format::ParseStatus::ok) {
            throwException(message::damagedLocalHeader,
                           itemDefect(FailureReason::DamagedArchive, FailureDetail::Zip64ValuesMissing,
                                      "a directory entry lacks the ZIP64 values it calls for", index, header.name));
        }
        SourceItem item;
        // Until the local headers are checked, dataStart holds where the
        // local header starts.
        item.dataStart = saturatingAdd(extent.localHeaderOffset, shift);
        item.compressedSize = extent.compressedSize;
        item.uncompressedSize = extent.uncompressedSize;
        item.crc = header.crc;
        item.externalAttributes = header.externalAttributes;
        item.flags = header.flags;
        item.versionMadeBy = header.versionMadeBy;
        item.method = header.method;
        item.dosTime = header.dosTime;
        item.dosDate = header.dosDate;
        item.internalAttributes = header.internalAttributes;
        const auto nameBytes = static_cast<std::uint16_t>(header.name.size());
        if (isFolder(header, name)) {
            // Not a part, but held all the same: a commit carries it over.
            passedOverItems.push_back(PassedOverItem{std::string(header.name), item, index});
            PassedOverItem& passed = passedOverItems.back();
            entries.push_back(Entry{&passed.item, passed.storedName.data(), nameBytes, false});
            continue;
        }
        partName.assign(1, u'/');
        const bool ascii =
            std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (ascii) {
            // ASCII, as nearly every part name is, converts unit for unit.
            partName.append(name.begin(), name.end());
        } else {
            partName.append(opc::toString(std::string(name), true));
        }
        const std::u16string_view kept = names.add(partName);
        add(item);
        if (ascii && name.size() == header.name.size()) {
            entries.push_back(Entry{&this->at(count - 1), kept.data() + 1, nameBytes, true});
        } else {
            const std::string& stored = otherStoredNames.emplace_back(header.name);
            entries.push_back(Entry{&this->at(count - 1), stored.data(), nameBytes, false});
        }
    }
}

bool SourceCatalogue::sameName(std::string_view localName, const Entry& entry) {
    // A reader that streams the archive goes by the local header's name: a
    // name that differs from the directory's would show it another part
    // than the one listed here.
    if (localName.size() != entry.nameBytes) {
        return false;
    }
    if (!entry.asUnits) {
        return std::memcmp(localName.data(), entry.storedName, localName.size()) == 0;
    }
    return bytesAreUnits(localName, static_cast<const char16_t*>(entry.storedName));
}

void SourceCatalogue::checkLocalHeaders(ArchiveSource& source) {
    // In the order of the archive, so that the reads move forward through
    // the file and an item's data can be checked against the next item.
    const auto at = [this](std::uint32_t entry) -> SourceItem& { return *entries[entry].item; };
    std::vector<std::uint32_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    const auto byOffset = [&at](std::uint32_t a, std::uint32_t b) { return at(a).dataStart < at(b).dataStart; };
    // Most archives list their items in the order they are stored.
    if (!std::is_sorted(order.begin(), order.end(), byOffset)) {
        std::stable_sort(order.begin(), order.end(), byOffset);
    }
    const std::uint64_t fileSize = source.size();
    Window window(source);
    std::uint64_t dataEnd = 0; // the furthest that the data of an earlier item reach
    // The stored name of the entry at index, for the cause of its defect.
    const auto storedName = [this](std::uint32_t index) {
        const Entry& entry = entries[index];
        if (!entry.asUnits) {
            return std::string(static_cast<const char*>(entry.storedName), entry.nameBytes);
        }
        const auto* units = static_cast<const char16_t*>(entry.storedName);
        return std::string(units, units + entry.nameBytes);
    };
    const auto fail = [&](const char* failure, FailureReason reason, FailureDetail detail, std::string text,
                          std::uint32_t index) {
        throwException(failure, itemDefect(reason, detail, std::move(text), index, storedName(index)));
    };
    for (std::size_t i = 0; i < order.size(); ++i) {
        SourceItem& item = at(order[i]);
        const std::uint64_t headerAt = item.dataStart;
        if (headerAt < dataEnd) {
            fail(message::entriesOverlap, FailureReason::DamagedArchive, FailureDetail::ItemsOverlap,
                 "the data of two items overlap", order[i]);
        }
        if (headerAt > fileSize || fileSize - headerAt < format::fixedSize::localHeader) {
            if (headerAt >= fileSize) {
                fail(message::damagedLocalHeader, FailureReason::TruncatedArchive,
                     FailureDetail::LocalHeaderOffsetPastEnd,
                     "the directory entry's local header offset lies past the end of the file", order[i]);
            }
            fail(message::damagedLocalHeader, FailureReason::TruncatedArchive, FailureDetail::LocalHeaderPastEnd,
                 "the local header runs past the end of the file", order[i]);
        }
        const std::size_t wanted = format::fixedSize::localHeader + entries[order[i]].nameBytes + localExtraAllowance;
        if (!window.holds(headerAt, format::fixedSize::localHeader + entries[order[i]].nameBytes)) {
            // One read for this header and those that follow close behind.
            std::uint64_t reach = saturatingAdd(headerAt, wanted);
            for (std::size_t j = i + 1; j < order.size(); ++j) {
                const std::uint64_t next =
                    saturatingAdd(at(order[j]).dataStart,
                                  format::fixedSize::localHeader + entries[order[j]].nameBytes + localExtraAllowance);
                if (next - headerAt > windowSize || at(order[j]).dataStart > reach + localHeaderGap) {
                    break;
                }
                reach = std::max(reach, next);
            }
            reach = std::min(reach, fileSize);
            if (!window.fill(headerAt, static_cast<std::size_t>(reach - headerAt))) {
                failUnreadableLocalHeader(order[i], storedName(order[i]));
            }
        }
        format::ByteReader in = window.from(headerAt);
        format::LocalHeader local;
        format::ParseStatus status = format::parseLocalHeader(in, local);
        std::size_t length = 0;
        if (status == format::ParseStatus::truncated &&
            format::peekLocalHeaderLength(window.from(headerAt), length) == format::ParseStatus::ok &&
            fileSize - headerAt >= length) {
            // A long extra field: read the whole header.
            if (!window.fill(headerAt, length)) {
                failUnreadableLocalHeader(order[i], storedName(order[i]));
            }
            in = window.from(headerAt);
            status = format::parseLocalHeader(in, local);
        }
        if (status != format::ParseStatus::ok) {
            const format::LocalHeaderDefect defect =
                format::localHeaderDefect(window.from(headerAt), fileSize - headerAt);
            fail(message::damagedLocalHeader,
                 defect.pastEnd ? FailureReason::TruncatedArchive : FailureReason::DamagedArchive, defect.detail,
                 defect.text != nullptr ? defect.text : "the local header is damaged", order[i]);
        }
        // The local header must agree with the directory entry; its CRC-32
        // and sizes count only when no data descriptor follows the data,
        // and a saturated size stands for the ZIP64 one.
        const bool described = (local.flags & format::flag::dataDescriptor) != 0;
        const auto agrees = [described](std::uint32_t localValue, std::uint64_t entryValue) {
            return described || localValue == format::saturated32 || localValue == entryValue;
        };
        if (local.method != item.method) {
            failLocalHeaderDiffers("compression method", FailureDetail::MethodDiffers, std::to_string(local.method),
                                   std::to_string(item.method), order[i], storedName(order[i]));
        }
        if (!described && local.crc != item.crc) {
            failLocalHeaderDiffers("CRC-32", FailureDetail::CrcDiffers, hex32(local.crc), hex32(item.crc), order[i],
                                   storedName(order[i]));
        }
        if (!agrees(local.compressedSize, item.compressedSize)) {
            failLocalHeaderDiffers("compressed size", FailureDetail::CompressedSizeDiffers,
                                   std::to_string(local.compressedSize), std::to_string(item.compressedSize), order[i],
                                   storedName(order[i]));
        }
        if (!agrees(local.uncompressedSize, item.uncompressedSize)) {
            failLocalHeaderDiffers("uncompressed size", FailureDetail::UncompressedSizeDiffers,
                                   std::to_string(local.uncompressedSize), std::to_string(item.uncompressedSize),
                                   order[i], storedName(order[i]));
        }
        if (!sameName(local.name, entries[order[i]])) {
            failLocalHeaderDiffers("name", FailureDetail::NameDiffers, quoted(local.name), quoted(storedName(order[i])),
                                   order[i], storedName(order[i]));
        }
        // An empty item has the CRC-32 of nothing.
        if (item.uncompressedSize == 0 && item.crc != 0) {
            fail(message::damagedLocalHeader, FailureReason::DamagedArchive, FailureDetail::EmptyItemCrc,
                 "the directory entry of an empty item has a CRC-32 other than 0", order[i]);
        }
        item.localHeaderLength = static_cast<std::uint32_t>(local.recordSize());
        item.dataStart = headerAt + local.recordSize();
        dataEnd = std::max(dataEnd, saturatingAdd(item.dataStart, item.compressedSize));
    }
}

class SourceArchive::FileSource : public ArchiveSource {
public:
    explicit FileSource(File& file) : file(file) { fileSize = file.seek(0, File::Origin::End) ? file.position() : 0; }
    std::uint64_t size() const override { return fileSize; }
    // The catalogue reads in windows of its own.
    bool readAt(std::uint64_t offset, void* out, std::size_t length) override {
        return length == 0 || file.readDirectAt(offset, out, length);
    }

private:
    File& file;
    std::uint64_t fileSize = 0;
};

SourceArchive::SourceArchive(const std::string& nativePath, SystemCalls& calls) {
    struct stat info {};
    UniqueFd fd = openPackageFileForReading(calls, AT_FDCWD, nativePath, 0, info);
    if (!fd) {
        throwException(message::openSourcePackage, systemCause(errno));
    }
    // What was examined is what is read.
    archiveFile = File::adopt(std::move(fd), calls);
    readCatalogue();
}

SourceArchive::SourceArchive(StreamBytes& bytes, SystemCalls& calls) : archiveFile(File::overStream(bytes, calls)) {
    readCatalogue();
}

void SourceArchive::readCatalogue() {
    source = std::make_unique<FileSource>(*archiveFile);
    items = std::make_unique<SourceCatalogue>(*source);
}

SourceArchive::~SourceArchive() = default;

bool SourceArchive::close() {
    return archiveFile->close();
}

} // namespace detail
} // namespace zippackage
} // namespace opc
