#include "ZipOutputStream.h"

#include "format/ByteCursor.h"
#include "ZipDirectoryExtent.h"
#include "ZipError.h"
#include "ZipPart.h"
#include "ZipPartInfoImpl.h"
#include "ZipPhysicalPackageImpl.h"
#include "io/File.h"

#include <opc/core/Exception.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace opc {
namespace zippackage {

namespace {

constexpr unsigned long encryptedFlag = 0x1;
constexpr unsigned long dataDescriptorFlag = 0x8;
constexpr unsigned long utf8NameFlag = 0x800;
constexpr unsigned long msDosHost = 0;
constexpr unsigned long vfatHost = 14;
// The writer takes an unsigned count: larger writes go in pieces.
constexpr std::size_t writePiece = std::size_t(1) << 30;
// minizip's buffer of compressed bytes (Z_BUFSIZE in its writer).
constexpr std::size_t minizipBufferSize = 64 * 1024;

const ZipPartInfoImpl& zipInfoOf(ZipPart* part, ZipPartInfo& holder) {
    holder = part->getPartInfo();
    const auto* record = static_cast<const ZipPartInfoImpl*>(holder.getExtraInfo(u"zipinfo"));
    throwExceptionIf(record == nullptr, "Could not find zip entry information");
    return *record;
}

// True when name is valid UTF-8 (shortest forms only, no surrogates, nothing
// above U+10FFFF) with at least one character beyond ASCII. Only such a name
// may be flagged as UTF-8: readers that trust the flag decode the name
// strictly, and some refuse the whole archive when that fails.
bool isNonAsciiUtf8(const std::string& name) {
    bool nonAscii = false;
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80; // bounds of the second byte
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : low;   // overlong
            high = lead == 0xED ? 0x9F : high; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : low;   // overlong
            high = lead == 0xF4 ? 0x8F : high; // above U+10FFFF
        } else {
            return false;
        }
        if (i + length > name.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto byte = static_cast<unsigned char>(name[i + k]);
            if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) {
                return false;
            }
        }
        nonAscii = true;
        i += length;
    }
    return nonAscii;
}

} // namespace

// The local header: its fixed part, and where its compressed and
// uncompressed sizes are in it.
constexpr std::uint64_t localHeaderSize = 30;
constexpr std::uint64_t localSizesOffset = 18;

const char* const ZipOutputStream::tooLargeMessage =
    "Could not write zip entry: a part of 4294967295 bytes or more needs ZIP64; create it with zip64 set in its "
    "part information";

ZipOutputStream::ZipOutputStream(zipFile file, ZipPart* part, bool raw, bool openNow)
    : file(file), part(part), raw(raw), entryOpen(false) {
    if (openNow) {
        open();
    }
}

ZipOutputStream::~ZipOutputStream() = default;

detail::File* ZipOutputStream::destinationFile() const {
    ZipPhysicalPackage* package = part->getPackage();
    return package != nullptr ? detail::PackageAccess::impl(*package).destinationFile : nullptr;
}

void ZipOutputStream::open(bool needZip64) {
    ZipPartInfo info = part->getPartInfo();
    const ZipPartInfoImpl& record = zipInfoOf(part, info);
    zip_fileinfo fileInfo = record.getFileInfo();
    const std::string name = part->getZipItemName();
    zip64 = record.isZip64() || needZip64;
    // A raw copy keeps the source item's encryption and UTF-8 name flags (the
    // writer would drop them); a new item flags a non-ASCII UTF-8 name.
    unsigned long flagBase = 0;
    // The host system says how readers take the external attributes (Unix
    // modes, symbolic links, the MS-DOS folder and hidden bits): attributes
    // read from an archive keep their host when the part is written anew,
    // or a Unix mode could read as an MS-DOS folder and the part vanish.
    unsigned long versionMadeBy = record.getVersionMadeBy();
    if (raw && part->getSourceItem()) {
        flagBase = part->getSourceItem()->flags & (encryptedFlag | utf8NameFlag);
        // The password check byte of an encrypted item is the high byte of
        // its time when the item has a data descriptor, of its CRC-32
        // otherwise: readers go by the flag, so a copy without it would no
        // longer decrypt. The flag promises a descriptor, which close writes.
        const unsigned long sourceFlags = part->getSourceItem()->flags;
        dataDescriptor = (sourceFlags & encryptedFlag) != 0 && (sourceFlags & dataDescriptorFlag) != 0;
        flagBase |= dataDescriptor ? dataDescriptorFlag : 0;
    } else if (!raw && isNonAsciiUtf8(name)) {
        flagBase = utf8NameFlag;
        // Info-ZIP's unzip takes the name of an MS-DOS item for code page
        // 437 whatever the flag says, and would show and extract it under a
        // garbled name. VFAT means the same attributes and is left alone.
        if ((versionMadeBy >> 8) == msDosHost) {
            versionMadeBy = (vfatHost << 8) | (versionMadeBy & 0xFF);
        }
    }
    // A deflated item is compressed by the package's own stream and handed
    // to the writer raw, with its CRC-32 and size computed here.
    detail::File* destination = destinationFile();
    deflater = nullptr;
    if (!raw && !record.isRaw() && record.getMethod() == Z_DEFLATED && destination != nullptr) {
        auto& impl = detail::PackageAccess::impl(*part->getPackage());
        if (!impl.compressor) {
            impl.compressor = std::make_unique<ItemCompressor>();
        }
        compressor = impl.compressor.get();
        deflater = compressor->start(record.getLevel());
        throwExceptionIf(deflater == nullptr, "Could not open zip entry for write");
        compressor->output.resize(minizipBufferSize);
        deflater->next_out = compressor->output.data();
        deflater->avail_out = static_cast<uInt>(compressor->output.size());
        crc = crc32(0, nullptr, 0);
        compressedWritten = 0;
    }
    if (destination != nullptr) {
        localHeader = destination->position();
    }
    const int result =
        zipOpenNewFileInZip4_64(file, name.c_str(), &fileInfo, nullptr, 0, nullptr, 0, nullptr, record.getMethod(),
                                record.getLevel(), raw || record.isRaw() || deflater != nullptr ? 1 : 0, -MAX_WBITS,
                                DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, versionMadeBy, flagBase, zip64 ? 1 : 0);
    if (result != ZIP_OK) {
        deflater = nullptr;
    }
    throwExceptionIf(result != ZIP_OK, "Could not open zip entry for write");
    entryOpen = true;
    bytesWritten = 0;
}

bool ZipOutputStream::handOver() {
    const std::size_t length = compressor->output.size() - deflater->avail_out;
    deflater->next_out = compressor->output.data();
    deflater->avail_out = static_cast<uInt>(compressor->output.size());
    // Data that does not compress grows a little, so the compressed size can
    // pass what a plain item holds before the size written does; the writer
    // would then record a damaged item without a word.
    compressedWritten += length;
    if (!zip64 && compressedWritten >= ZipPartInfoImpl::zip64Threshold) {
        outgrown = true;
        detail::PackageAccess::impl(*part->getPackage()).refuseCommit(tooLargeMessage);
        return false;
    }
    return length == 0 || zipWriteInFileInZip(file, compressor->output.data(), static_cast<unsigned>(length)) == ZIP_OK;
}

std::size_t ZipOutputStream::write(const char* buffer, std::size_t count) {
    throwExceptionIf(!entryOpen, "Could not write to a stream that has been closed. Interleaved use of part output "
                                 "streams is not allowed unless in cache-on-write mode.");
    if (count == 0) {
        return 0;
    }
    if (!raw && !zip64 && bytesWritten + count >= ZipPartInfoImpl::zip64Threshold) {
        // The item's records cannot hold this size: readers would see a
        // damaged archive. The package must not be committed any more.
        detail::PackageAccess::impl(*part->getPackage()).refuseCommit(tooLargeMessage);
        throwException(tooLargeMessage);
    }
    for (std::size_t done = 0; done < count;) {
        const std::size_t piece = std::min(count - done, writePiece);
        if (deflater == nullptr) {
            throwExceptionIf(zipWriteInFileInZip(file, buffer + done, static_cast<unsigned>(piece)) != ZIP_OK,
                             "Could not write zip entry");
        } else {
            // The steps of minizip's own compressing write, so that the
            // compressed bytes are the same whatever the level.
            const auto* bytes = reinterpret_cast<const Bytef*>(buffer + done);
            crc = crc32(crc, bytes, static_cast<uInt>(piece));
            deflater->next_in = const_cast<Bytef*>(bytes);
            deflater->avail_in = static_cast<uInt>(piece);
            while (deflater->avail_in > 0) {
                if (deflater->avail_out == 0 && !handOver()) {
                    throwExceptionIf(outgrown, tooLargeMessage);
                    throwException("Could not write zip entry");
                }
                throwExceptionIf(deflate(deflater, Z_NO_FLUSH) == Z_STREAM_ERROR, "Could not write zip entry");
            }
        }
        done += piece;
    }
    bytesWritten += count;
    return count;
}

bool ZipOutputStream::takesStoredBytes(std::uint64_t size) const {
    detail::File* destination = destinationFile();
    if (!raw || !entryOpen || zip64 || !part->getSourceItem() || destination == nullptr) {
        return false;
    }
    const std::uint64_t at = destination->position();
    return at < ZipPartInfoImpl::zip64Threshold && size < ZipPartInfoImpl::zip64Threshold - at;
}

void ZipOutputStream::writeStoredBytes(detail::File& from, std::uint64_t offset, std::uint64_t size) {
    throwExceptionIf(!takesStoredBytes(storedWritten + size), "Could not write zip entry");
    const detail::StoredCopy result = destinationFile()->copyRange(from, offset, size);
    throwExceptionIf(result == detail::StoredCopy::ReadFailed, "Could not read zip entry");
    throwExceptionIf(result == detail::StoredCopy::WriteFailed, "Could not write zip entry");
    storedWritten += size;
}

bool ZipOutputStream::completeStoredSize() {
    if (storedWritten == 0) {
        return true;
    }
    unsigned char size[4];
    detail::writeLittle(size, storedWritten, 4);
    detail::File* destination = destinationFile();
    const std::uint64_t end = destination->position();
    if (!destination->seek(static_cast<std::int64_t>(localHeader + localSizesOffset), detail::File::Origin::Start) ||
        !destination->write(size, sizeof size) ||
        !destination->seek(static_cast<std::int64_t>(end), detail::File::Origin::Start)) {
        return false;
    }
    detail::PackageAccess::impl(*part->getPackage()).storedSizes.emplace_back(localHeader, storedWritten);
    return true;
}

bool ZipOutputStream::isClosed() {
    return !entryOpen;
}

bool ZipOutputStream::writeDataDescriptor(const ZipPartInfoImpl& record) {
    // minizip has written the item's data and patched its local header; the
    // next item starts where the writer's file now stands, so the descriptor
    // goes right after the data. Sizes take 8 bytes in a ZIP64 item.
    const std::uint64_t compressedSize = part->getSourceItem()->compressedSize;
    const std::uint64_t uncompressedSize = record.getUncompressedSize();
    const bool wide = zip64 || compressedSize >= 0xFFFFFFFFu || uncompressedSize >= 0xFFFFFFFFu;
    std::vector<unsigned char> bytes;
    detail::appendLittle(bytes, 0x08074b50, 4);
    detail::appendLittle(bytes, record.getCrc(), 4);
    detail::appendLittle(bytes, compressedSize, wide ? 8 : 4);
    detail::appendLittle(bytes, uncompressedSize, wide ? 8 : 4);
    detail::File* destination = destinationFile();
    return destination != nullptr && destination->write(bytes.data(), bytes.size());
}

void ZipOutputStream::flush() {}

void ZipOutputStream::close(bool ignoreErrors) {
    if (!entryOpen) {
        return;
    }
    entryOpen = false;
    int result;
    if (deflater != nullptr) {
        result = closeCompressed();
    } else if (!raw) {
        result = zipCloseFileInZip(file);
    } else {
        ZipPartInfo info = part->getPartInfo();
        const ZipPartInfoImpl& record = zipInfoOf(part, info);
        result = zipCloseFileInZipRaw64(file, record.getUncompressedSize(), record.getCrc());
        if (result == ZIP_OK && !completeStoredSize()) {
            result = ZIP_ERRNO;
        }
        if (result == ZIP_OK && part->getSourceItem() &&
            !completeLocalSizes(record.getUncompressedSize(), part->getSourceItem()->compressedSize)) {
            result = ZIP_ERRNO;
        }
        if (result == ZIP_OK && dataDescriptor) {
            result = writeDataDescriptor(record) ? ZIP_OK : ZIP_ERRNO;
        }
    }
    throwExceptionIf(outgrown && !ignoreErrors, tooLargeMessage);
    throwExceptionIf(result != ZIP_OK && !ignoreErrors, "Could not close zip entry for write");
}

bool ZipOutputStream::completeLocalSizes(std::uint64_t uncompressedSize, std::uint64_t compressedSize) {
    if (!zip64 || compressedSize < ZipPartInfoImpl::zip64Threshold ||
        uncompressedSize >= ZipPartInfoImpl::zip64Threshold) {
        return true;
    }
    detail::File* destination = destinationFile();
    if (destination == nullptr) {
        return false;
    }
    unsigned char marks[8];
    unsigned char sizes[16];
    detail::writeLittle(marks, UINT64_MAX, 8);
    detail::writeLittle(sizes, uncompressedSize, 8);
    detail::writeLittle(sizes + 8, compressedSize, 8);
    // The 32-bit sizes of the local header, then its ZIP64 field, which the
    // writer puts right after the name; then back to where the writer was.
    const std::uint64_t end = destination->position();
    const std::uint64_t field = localHeader + localHeaderSize + part->getZipItemName().size() + 4;
    using Origin = detail::File::Origin;
    return destination->seek(static_cast<std::int64_t>(localHeader + localSizesOffset), Origin::Start) &&
           destination->write(marks, sizeof marks) &&
           destination->seek(static_cast<std::int64_t>(field), Origin::Start) &&
           destination->write(sizes, sizeof sizes) && destination->seek(static_cast<std::int64_t>(end), Origin::Start);
}

int ZipOutputStream::closeCompressed() {
    bool sound = true;
    int status = Z_OK;
    while (sound && status == Z_OK) {
        if (deflater->avail_out == 0) {
            sound = handOver();
        }
        status = sound ? deflate(deflater, Z_FINISH) : status;
    }
    sound = sound && status == Z_STREAM_END && handOver();
    // deflate judges the data when it ends its first block; minizip marks an
    // item it took for text in the directory's internal attributes.
    const bool text = deflater->data_type == Z_TEXT;
    deflater = nullptr;
    // The item is closed in the writer even after a failure, so that the
    // writer can go on (or be closed) as with its own compression.
    int result = zipCloseFileInZipRaw64(file, bytesWritten, crc);
    if (result == ZIP_OK && !completeLocalSizes(bytesWritten, compressedWritten)) {
        result = ZIP_ERRNO;
    }
    if (result == ZIP_OK && sound && text) {
        compressor->textItems.push_back(localHeader);
    }
    return sound ? result : ZIP_ERRNO;
}

ItemCompressor::~ItemCompressor() {
    for (auto& entry : streams) {
        deflateEnd(entry.second.get());
    }
}

z_stream* ItemCompressor::start(int level) {
    for (auto& entry : streams) {
        if (entry.first == level) {
            return deflateReset(entry.second.get()) == Z_OK ? entry.second.get() : nullptr;
        }
    }
    auto stream = std::make_unique<z_stream>();
    if (deflateInit2(stream.get(), level, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
        return nullptr;
    }
    streams.emplace_back(level, std::move(stream));
    return streams.back().second.get();
}

void patchDirectory(const std::string& nativePath, std::vector<std::uint64_t> textItems,
                    std::vector<std::pair<std::uint64_t, std::uint64_t>> storedSizes,
                    const detail::FileFaultHook* hook) {
    if (textItems.empty() && storedSizes.empty()) {
        return;
    }
    std::sort(textItems.begin(), textItems.end());
    std::sort(storedSizes.begin(), storedSizes.end());
    const std::optional<detail::DirectoryExtent> extent = detail::readDirectoryExtent(nativePath);
    throwExceptionIf(!extent, "Could not close destination package");
    std::unique_ptr<detail::File> handle = detail::File::open(nativePath, detail::File::Access::ReadWrite, hook);
    throwExceptionIf(handle == nullptr, "Could not close destination package");
    const std::uint64_t directoryStart = extent->start;
    std::vector<unsigned char> directory(extent->end - extent->start);
    bool sound = handle->readAt(directoryStart, directory.data(), directory.size());
    bool changed = false;
    std::size_t sizesGiven = 0;
    for (std::size_t at = 0; sound && at + 46 <= directory.size();) {
        unsigned char* entry = directory.data() + at;
        sound = detail::readLittle(entry, 4) == 0x02014b50;
        const std::size_t nameLength = detail::readLittle(entry + 28, 2);
        const std::size_t extraLength = detail::readLittle(entry + 30, 2);
        const std::size_t commentLength = detail::readLittle(entry + 32, 2);
        std::uint64_t offset = detail::readLittle(entry + 42, 4);
        if (offset == 0xFFFFFFFF) {
            // In the ZIP64 extra field, after the sizes that overflowed.
            const unsigned char* extra = entry + 46 + nameLength;
            for (std::size_t e = 0; e + 4 <= extraLength && at + 46 + nameLength + extraLength <= directory.size();) {
                const std::size_t fieldSize = detail::readLittle(extra + e + 2, 2);
                if (detail::readLittle(extra + e, 2) == 1) {
                    std::size_t skip = (detail::readLittle(entry + 24, 4) == 0xFFFFFFFF ? 8 : 0) +
                                       (detail::readLittle(entry + 20, 4) == 0xFFFFFFFF ? 8 : 0);
                    if (skip + 8 <= fieldSize) {
                        offset = detail::readLittle(extra + e + 4 + skip, 8);
                    }
                }
                e += 4 + fieldSize;
            }
        }
        if (sound && std::binary_search(textItems.begin(), textItems.end(), offset)) {
            entry[36] = 1;
            entry[37] = 0;
            changed = true;
        }
        const auto stored =
            std::lower_bound(storedSizes.begin(), storedSizes.end(), std::make_pair(offset, std::uint64_t(0)));
        if (sound && stored != storedSizes.end() && stored->first == offset) {
            // Such an item ends below 4 GiB: its size takes the 32-bit field.
            detail::writeLittle(entry + 20, stored->second, 4);
            changed = true;
            ++sizesGiven;
        }
        at += 46 + nameLength + extraLength + commentLength;
    }
    // An item left without its compressed size would be damaged: the archive
    // must not be delivered then.
    sound = sound && sizesGiven == storedSizes.size();
    if (sound && changed) {
        sound = handle->seek(static_cast<std::int64_t>(directoryStart), detail::File::Origin::Start) &&
                handle->write(directory.data(), directory.size());
    }
    const bool closed = handle->close();
    throwExceptionIf(!sound || !closed, "Could not close destination package");
}

} // namespace zippackage
} // namespace opc
