#include "ZipOutputStream.h"

#include "ZipError.h"
#include "ZipFileIO.h"
#include "ZipPart.h"
#include "ZipPartInfoImpl.h"

#include <opc/core/Exception.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <algorithm>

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
    const int result = zipOpenNewFileInZip4_64(file, name.c_str(), &fileInfo, nullptr, 0, nullptr, 0, nullptr,
                                               record.getMethod(), record.getLevel(),
                                               raw || record.isRaw() ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                               Z_DEFAULT_STRATEGY, nullptr, 0, versionMadeBy, flagBase,
                                               zip64 ? 1 : 0);
    throwExceptionIf(result != ZIP_OK, "Could not open zip entry for write");
    entryOpen = true;
    bytesWritten = 0;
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
        part->getPackage()->refuseCommit(tooLargeMessage);
        throwExceptionIf(true, tooLargeMessage);
    }
    for (std::size_t done = 0; done < count;) {
        const std::size_t piece = std::min(count - done, writePiece);
        throwExceptionIf(zipWriteInFileInZip(file, buffer + done, static_cast<unsigned>(piece)) != ZIP_OK,
                         "Could not write zip entry");
        done += piece;
    }
    bytesWritten += count;
    return count;
}

bool ZipOutputStream::isClosed() { return !entryOpen; }

bool ZipOutputStream::writeDataDescriptor(const ZipPartInfoImpl& record) {
    // minizip has written the item's data and patched its local header; the
    // next item starts where the writer's file now stands, so the descriptor
    // goes right after the data. Sizes take 8 bytes in a ZIP64 item.
    const std::uint64_t compressedSize = part->getSourceItem()->compressedSize;
    const std::uint64_t uncompressedSize = record.getUncompressedSize();
    const bool wide = zip64 || compressedSize >= 0xFFFFFFFFu || uncompressedSize >= 0xFFFFFFFFu;
    unsigned char bytes[24];
    std::size_t length = 0;
    auto put = [&bytes, &length](std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes[length++] = static_cast<unsigned char>(value >> (8 * i));
        }
    };
    put(0x08074b50, 4);
    put(record.getCrc(), 4);
    put(compressedSize, wide ? 8 : 4);
    put(uncompressedSize, wide ? 8 : 4);
    void* destination = part->getPackage()->destinationFile;
    return destination != nullptr && detail::writeToFile(destination, bytes, length);
}

void ZipOutputStream::flush() {}

void ZipOutputStream::close(bool ignoreErrors) {
    if (!entryOpen) {
        return;
    }
    entryOpen = false;
    int result;
    if (!raw) {
        result = zipCloseFileInZip(file);
    } else {
        ZipPartInfo info = part->getPartInfo();
        const ZipPartInfoImpl& record = zipInfoOf(part, info);
        result = zipCloseFileInZipRaw64(file, record.getUncompressedSize(), record.getCrc());
        if (result == ZIP_OK && dataDescriptor) {
            result = writeDataDescriptor(record) ? ZIP_OK : ZIP_ERRNO;
        }
    }
    throwExceptionIf(result != ZIP_OK && !ignoreErrors, "Could not close zip entry for write");
}

} // namespace zippackage
} // namespace opc
