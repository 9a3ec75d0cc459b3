#include "write/ZipOutputStream.h"

#include "format/ZipRecords.h"
#include "io/File.h"
#include "package/ZipError.h"
#include "package/ZipPart.h"
#include "package/ZipPartInfoImpl.h"
#include "package/ZipPhysicalPackageImpl.h"
#include "read/Checksum.h"
#include "read/SourceCatalogue.h"
#include "write/ArchiveWriter.h"
#include "write/ItemCompressor.h"
#include "write/ParallelDeflate.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <algorithm>
#include <cstdint>

namespace opc {
namespace zippackage {

namespace {

namespace format = detail::format;
namespace flag = format::flag;

// The password check byte of an encrypted item is the high byte of its time
// when the item has a data descriptor, of its CRC-32 otherwise: readers go
// by the flag, so a raw copy without it would no longer decrypt. The flag
// promises a descriptor, which the writer puts after the data.
std::uint16_t rawCopyDescriptorBit(const detail::SourceItem& source) {
    const bool descriptor = (source.flags & flag::encrypted) != 0 && (source.flags & flag::dataDescriptor) != 0;
    return descriptor ? flag::dataDescriptor : 0;
}

detail::ItemSums rawCopySums(const detail::SourceItem& source) {
    detail::ItemSums sums;
    sums.crc = source.crc;
    sums.compressedSize = source.compressedSize;
    sums.uncompressedSize = source.uncompressedSize;
    return sums;
}

const ZipPartInfoImpl& zipInfoOf(ZipPart* part, ZipPartInfo& holder) {
    holder = part->getPartInfo();
    const auto* record = static_cast<const ZipPartInfoImpl*>(holder.getExtraInfo(u"zipinfo"));
    throwExceptionIf(record == nullptr, message::entryInformationMissing);
    return *record;
}

// True when name is valid UTF-8 with at least one character beyond ASCII.
// Only such a name may be flagged as UTF-8: readers that trust the flag
// decode the name strictly, and some refuse the whole archive when that
// fails.
bool isNonAsciiUtf8(const std::string& name) {
    const bool nonAscii =
        std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    return nonAscii && opc::detail::isValidUtf8(name);
}

} // namespace

const char* const ZipOutputStream::tooLargeMessage = message::partNeedsZip64;

ZipOutputStream::ZipOutputStream(detail::ArchiveWriter* writer, ZipPart* part, bool raw, bool openNow)
    : writer(writer), part(part), raw(raw), entryOpen(false) {
    if (openNow) {
        open();
    }
}

ZipOutputStream::~ZipOutputStream() = default;

void ZipOutputStream::refuseCommit() {
    if (ZipPhysicalPackage* package = part->getPackage()) {
        detail::PackageAccess::impl(*package).refuseCommit(tooLargeMessage);
    }
}

ZipOutputStream::HeaderFacts ZipOutputStream::HeaderFacts::of(const ZipPartInfoImpl& record) {
    const ItemFileInfo& fileInfo = record.getFileInfo();
    HeaderFacts facts;
    facts.method = static_cast<std::uint16_t>(record.getMethod());
    facts.level = record.getLevel();
    facts.dosDateTime = fileInfo.dosDateTime;
    facts.internalAttributes = static_cast<std::uint16_t>(fileInfo.internalAttributes);
    facts.externalAttributes = static_cast<std::uint32_t>(fileInfo.externalAttributes);
    facts.versionMadeBy = record.getVersionMadeBy();
    return facts;
}

ZipOutputStream::HeaderFacts ZipOutputStream::HeaderFacts::of(const detail::SourceItem& item) {
    // The same facts as the part information made from the item carries
    // (partInfoOf), read straight from the catalogue: a commit copies
    // thousands of items raw and needs no record for any of them.
    HeaderFacts facts;
    facts.method = item.method;
    facts.level = item.level();
    facts.dosDateTime = format::dosDateTime(item.dosDate, item.dosTime);
    facts.internalAttributes = item.internalAttributes;
    facts.externalAttributes = item.externalAttributes;
    facts.versionMadeBy = item.versionMadeBy;
    return facts;
}

detail::ItemHeader ZipOutputStream::itemHeader(ZipPart* part, const HeaderFacts& facts, bool raw, bool zip64) {
    detail::ItemHeader header;
    fillItemHeader(part, facts, raw, zip64, header);
    return header;
}

void ZipOutputStream::fillItemHeader(ZipPart* part, const HeaderFacts& facts, bool raw, bool zip64,
                                     detail::ItemHeader& header) {
    part->zipItemName(header.name);
    // A raw copy keeps the source item's encryption and UTF-8 name flags; a
    // new item flags a non-ASCII UTF-8 name.
    unsigned long flagBase = 0;
    // The host system says how readers take the external attributes (Unix
    // modes, symbolic links, the MS-DOS folder and hidden bits): attributes
    // read from an archive keep their host when the part is written anew,
    // or a Unix mode could read as an MS-DOS folder and the part vanish.
    auto versionMadeBy = static_cast<std::uint16_t>(facts.versionMadeBy);
    const auto& source = part->getSourceItem();
    if (raw && source) {
        flagBase = source->flags & (flag::encrypted | flag::languageEncoding);
        flagBase |= rawCopyDescriptorBit(*source);
    } else if (!raw && isNonAsciiUtf8(header.name)) {
        flagBase = flag::languageEncoding;
        // Info-ZIP's unzip takes the name of an MS-DOS item for code page
        // 437 whatever the flag says, and would show and extract it under a
        // garbled name. VFAT means the same attributes and is left alone.
        if (format::hostOf(versionMadeBy) == format::hostMsDos && !format::nameMarksFolder(header.name)) {
            versionMadeBy = format::onHost(versionMadeBy, format::hostVfat);
        }
    }
    // Readers take an item of any other host whose name ends in "/" for a
    // folder: a part of such a name (made with the information of a Unix
    // item, say) is written as an MS-DOS item, or it would be gone when the
    // package is read again.
    if (format::nameMarksFolder(header.name) && format::hostOf(versionMadeBy) != format::hostMsDos) {
        versionMadeBy = format::onHost(versionMadeBy, format::hostMsDos);
    }
    header.versionMadeBy = versionMadeBy;
    header.flags = static_cast<std::uint16_t>(flagBase | format::levelFlags(facts.level));
    header.method = facts.method;
    header.dosDateTime = facts.dosDateTime;
    header.internalAttributes = facts.internalAttributes;
    header.externalAttributes = facts.externalAttributes;
    // Readers pass over an MS-DOS item marked as a folder, hidden or the
    // volume label: a part (made with the information of such an item, say)
    // is written without those bits, so that it is listed when the package
    // is read again.
    if (format::hostOf(versionMadeBy) == format::hostMsDos) {
        header.externalAttributes &= ~format::msDosFolderAttributes;
    }
    header.zip64 = zip64;
}

void ZipOutputStream::carriedCopyLayout(const detail::PassedOverItem& carried, detail::ItemHeader& header,
                                        detail::ItemSums& sums) {
    const detail::SourceItem& source = carried.item;
    const HeaderFacts facts = HeaderFacts::of(source);
    header.name = carried.storedName;
    header.versionMadeBy = source.versionMadeBy;
    header.flags = static_cast<std::uint16_t>((source.flags & (flag::encrypted | flag::languageEncoding)) |
                                              rawCopyDescriptorBit(source) | format::levelFlags(facts.level));
    header.method = facts.method;
    header.dosDateTime = facts.dosDateTime;
    header.internalAttributes = facts.internalAttributes;
    header.externalAttributes = facts.externalAttributes;
    header.zip64 = source.zip64();
    sums = rawCopySums(source);
}

std::uint64_t ZipOutputStream::carriedCopySpan(const detail::PassedOverItem& carried) {
    const std::string& name = carried.storedName;
    return detail::ArchiveWriter::itemSpan(std::min(name.find('\0'), name.size()), carried.item.zip64(),
                                           rawCopyDescriptorBit(carried.item), rawCopySums(carried.item));
}

bool ZipOutputStream::rawCopyLayout(ZipPart* part, detail::ItemHeader& header, detail::ItemSums& sums) {
    const detail::SourceItem* source = part->getSourceItem();
    if (source == nullptr) {
        return false;
    }
    fillItemHeader(part, HeaderFacts::of(*source), true, source->zip64(), header);
    sums = rawCopySums(*source);
    return true;
}

std::uint64_t ZipOutputStream::rawCopySpan(const ZipPart& part) {
    const detail::SourceItem* source = part.getSourceItem();
    if (source == nullptr) {
        return 0;
    }
    return detail::ArchiveWriter::itemSpan(part.zipItemNameLength(), source->zip64(), rawCopyDescriptorBit(*source),
                                           rawCopySums(*source));
}

void ZipOutputStream::open(bool needZip64) {
    throwExceptionIf(writer == nullptr, message::openEntryForWrite);
    ZipPartInfo info = part->getPartInfo();
    const ZipPartInfoImpl& record = zipInfoOf(part, info);
    zip64 = record.isZip64() || needZip64;
    detail::ItemHeader header = itemHeader(part, HeaderFacts::of(record), raw, zip64);
    const auto& source = part->getSourceItem();

    // A deflated item is compressed here, with the package's compressor, or
    // in blocks on the package's threads.
    compressor = nullptr;
    parallelDeflate.reset();
    crcOfBytes = !raw && !record.isRaw();
    ZipPhysicalPackage* package = part->getPackage();
    if (crcOfBytes && record.getMethod() == format::method::deflated && package != nullptr) {
        if (detail::OrderedWork* work = detail::PackageAccess::impl(*package).compressionWork()) {
            openParallel(*work, std::move(header), record.getLevel());
            return;
        }
    }
    // Any other item goes straight to the writer: the items queued on the
    // threads go first.
    if (package != nullptr) {
        detail::PackageAccess::impl(*package).finishCompression();
    }
    if (crcOfBytes && record.getMethod() == format::method::deflated) {
        ItemCompressor* shared = nullptr;
        if (ZipPhysicalPackage* package = part->getPackage()) {
            auto& impl = detail::PackageAccess::impl(*package);
            if (!impl.compressor) {
                impl.compressor = std::make_unique<ItemCompressor>();
            }
            shared = impl.compressor.get();
        } else {
            ownCompressor = std::make_unique<ItemCompressor>();
            shared = ownCompressor.get();
        }
        throwExceptionIf(!shared->begin(record.getLevel()), message::openEntryForWrite, shared->failure());
        compressor = shared;
    }
    crc = 0;
    compressedWritten = 0;
    // A raw copy knows its item's CRC-32 and sizes before the first byte:
    // its local header is final at once.
    detail::ItemSums known;
    if (raw && source) {
        known.crc = record.getCrc();
        known.compressedSize = source->compressedSize;
        known.uncompressedSize = record.getUncompressedSize();
    }
    bytesWritten = 0;
    if (!writer->beginItem(header, raw && source ? &known : nullptr)) {
        compressor = nullptr;
        writer->endItem(known, false);
        throwException(message::openEntryForWrite);
    }
    entryOpen = true;
}

bool ZipOutputStream::handOver(const unsigned char* bytes, std::size_t length) {
    // Data that does not compress grows a little, so the compressed size can
    // pass what a plain item holds before the size written does; the item
    // would then be damaged.
    compressedWritten += length;
    if (!zip64 && format::needsZip64(compressedWritten)) {
        outgrown = true;
        refuseCommit();
        return false;
    }
    return length == 0 || writer->write(bytes, length);
}

std::size_t ZipOutputStream::write(const char* buffer, std::size_t count) {
    throwExceptionIf(!entryOpen, message::writeAfterClose);
    if (count == 0) {
        return 0;
    }
    if (!raw && !zip64 && format::needsZip64(bytesWritten + count)) {
        // The item's records cannot hold this size: readers would see a
        // damaged archive. The package must not be committed any more.
        refuseCommit();
        throwException(tooLargeMessage);
    }
    if (parallelDeflate) {
        parallelDeflate->write(reinterpret_cast<const unsigned char*>(buffer), count);
        bytesWritten += count;
        return count;
    }
    if (crcOfBytes) {
        crc = detail::updateCrc32(crc, reinterpret_cast<const unsigned char*>(buffer), count);
    }
    const bool written =
        compressor == nullptr ? writer->write(buffer, count) : compressor->compress(buffer, count, sink());
    if (!written) {
        // Part of the item is missing from the archive: nothing may finish
        // it into one that looks whole.
        writer->abandon();
        throwExceptionIf(outgrown, tooLargeMessage);
        if (compressor != nullptr && compressor->failure().reason != FailureReason::Unknown) {
            throwException(message::writeEntry, compressor->failure());
        }
        // The writer refused the bytes: the system said why.
        throwSystemFailure(message::writeEntry, writer->lastError());
    }
    if (compressor == nullptr) {
        compressedWritten += count;
    }
    bytesWritten += count;
    return count;
}

bool ZipOutputStream::isClosed() {
    return !entryOpen;
}

void ZipOutputStream::flush() {}

void ZipOutputStream::close(bool ignoreErrors) {
    if (!entryOpen) {
        return;
    }
    entryOpen = false;
    if (parallelDeflate) {
        try {
            closeParallel();
        } catch (...) {
            // The failure stays with the package's work: the commit fails.
            if (!ignoreErrors) {
                throw;
            }
        }
        return;
    }
    bool sound;
    if (compressor != nullptr) {
        sound = closeCompressed();
    } else {
        detail::ItemSums sums;
        sums.compressedSize = compressedWritten;
        if (raw) {
            ZipPartInfo info = part->getPartInfo();
            const ZipPartInfoImpl& record = zipInfoOf(part, info);
            sums.crc = record.getCrc();
            sums.uncompressedSize = record.getUncompressedSize();
        } else if (crcOfBytes) {
            sums.crc = static_cast<std::uint32_t>(crc);
            sums.uncompressedSize = bytesWritten;
        }
        // An item of already compressed bytes that is not a raw copy has no
        // CRC-32 or size of its own to give.
        sound = writer->endItem(sums, false);
    }
    throwExceptionIf(outgrown && !ignoreErrors, tooLargeMessage);
    throwExceptionIf(!sound && !ignoreErrors, message::closeEntryForWrite, closeFailure);
}

bool ZipOutputStream::adoptPrepared(const std::shared_ptr<detail::PreparedDeflate>& prepared) {
    if (!entryOpen || !parallelDeflate || !parallelDeflate->adopt(prepared)) {
        return false;
    }
    bytesWritten = prepared->size();
    return true;
}

ItemCompressor::Sink ZipOutputStream::sink() {
    return [this](const unsigned char* bytes, std::size_t size) { return handOver(bytes, size); };
}

bool ZipOutputStream::closeCompressed() {
    bool text = false;
    const bool sound = compressor->finish(sink(), text);
    closeFailure = compressor->failure();
    compressor = nullptr;
    // The item is ended in the writer even after a failure, so that the
    // writer can go on (or be finished).
    detail::ItemSums sums;
    sums.crc = static_cast<std::uint32_t>(crc);
    sums.compressedSize = compressedWritten;
    sums.uncompressedSize = bytesWritten;
    const bool ended = writer->endItem(sums, sound && text);
    return sound && ended;
}

// What the queued steps of an item deflating on the package's threads
// share. They run on the package's thread, in order, while the writer is
// open (the package drops queued work before it closes the writer), and
// reach neither the stream nor its part, which may be gone by then.
struct ZipOutputStream::ParallelItem {
    detail::ArchiveWriter* writer;
    ZipPhysicalPackage* package;
    bool zip64;
    std::uint64_t compressedWritten = 0;
};

void ZipOutputStream::openParallel(detail::OrderedWork& work, detail::ItemHeader header, int level) {
    auto item = std::make_shared<ParallelItem>();
    item->writer = writer;
    item->package = part->getPackage();
    item->zip64 = zip64;
    // The item begins in the writer when the items before it are complete;
    // with nothing queued that is now, and its failure is thrown here.
    work.push({}, [item, header = std::move(header)]() mutable {
        if (!item->writer->beginItem(std::move(header))) {
            item->writer->endItem(detail::ItemSums(), false);
            throwException(message::openEntryForWrite);
        }
    });
    parallelDeflate = std::make_unique<detail::ParallelDeflate>(
        work, level, [item](const unsigned char* bytes, std::size_t size, bool last) {
            item->compressedWritten += size;
            if (!item->zip64 && format::needsZip64(item->compressedWritten)) {
                detail::PackageAccess::impl(*item->package).refuseCommit(tooLargeMessage);
                throwException(tooLargeMessage);
            }
            // As without threads, the bytes that end the item are part of
            // its close.
            if (!item->writer->write(bytes, size)) {
                throwSystemFailure(last ? message::closeEntryForWrite : message::writeEntry, item->writer->lastError());
            }
        });
    entryOpen = true;
    bytesWritten = 0;
}

void ZipOutputStream::closeParallel() {
    const std::unique_ptr<detail::ParallelDeflate> deflate = std::move(parallelDeflate);
    detail::ArchiveWriter* itemWriter = writer;
    deflate->finish([itemWriter](const detail::DeflateSummary& summary) {
        detail::ItemSums sums;
        sums.crc = summary.crc;
        sums.compressedSize = summary.compressedSize;
        sums.uncompressedSize = summary.size;
        throwExceptionIf(!itemWriter->endItem(sums, summary.text), message::closeEntryForWrite);
    });
}

} // namespace zippackage
} // namespace opc
