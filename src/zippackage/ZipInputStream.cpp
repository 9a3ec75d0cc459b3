#include "ZipInputStream.h"

#include "format/ByteCursor.h"
#include "ZipError.h"
#include "ZipPart.h"
#include "ZipPartInfoImpl.h"
#include "ZipPhysicalPackageImpl.h"
#include "io/File.h"

#include <opc/zippackage/ZipPhysicalPackage.h>

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace opc {
namespace zippackage {

namespace {
constexpr unsigned long encryptedFlag = 0x1;
constexpr std::uint64_t sizeInZip64 = 0xFFFFFFFF; // the 32-bit field says: see the ZIP64 extra field
constexpr unsigned zip64ExtraId = 0x0001;
constexpr std::size_t directInputSize = 1 << 16;
constexpr std::uint64_t localHeaderSignature = 0x04034b50;
constexpr uLong localHeaderSize = 30;

std::uint64_t little(const std::vector<char>& bytes, std::size_t at, int size) {
    return detail::readLittle(bytes.data() + at, size);
}
} // namespace

// An item read straight from the archive file through the package's file
// layer: raw, stored, or inflated here, with its CRC-32 checked when it has
// been read to its end, as minizip's reader checks it.
class ZipInputStream::DirectItem {
public:
    DirectItem(const std::string& archive, const detail::FileFaultHook* hook, std::uint64_t dataStart,
               std::uint64_t compressedSize, std::uint64_t uncompressedSize, bool inflating, bool checkCrc,
               unsigned long expectedCrc)
        : position(dataStart), compressedLeft(compressedSize), uncompressedLeft(uncompressedSize), inflating(inflating),
          checkCrc(checkCrc), expectedCrc(expectedCrc) {
        file = detail::File::open(archive, detail::File::Access::Read, hook);
        throwExceptionIf(file == nullptr, "Could not get open zip entry for read");
        if (inflating && inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
            file->close();
            throwException("Could not get open zip entry for read");
        }
        streamReady = inflating;
        input.resize(directInputSize);
    }
    DirectItem(const DirectItem&) = delete;
    DirectItem& operator=(const DirectItem&) = delete;
    ~DirectItem() { finish(); }

    std::size_t read(char* out, std::size_t count) { return inflating ? inflate(out, count) : copy(out, count); }

    // Releases the file; false when the CRC-32 of an item read to its end
    // differs or the file does not close.
    bool finish() {
        if (file == nullptr) {
            return true;
        }
        if (streamReady) {
            inflateEnd(&stream);
            streamReady = false;
        }
        const bool closed = file->close();
        file.reset();
        // A deflate stream that ends before the size the directory gives is
        // damaged as well.
        const bool whole = uncompressedLeft == 0 || (inflating && streamEnd);
        return closed && (!checkCrc || !whole || (uncompressedLeft == 0 && crc == expectedCrc));
    }

private:
    // The next stored bytes into out; a file that ends early is damage.
    void take(char* out, std::size_t count) {
        throwExceptionIf(!file->readAt(position, out, count), "Could not read zip entry");
        position += count;
        compressedLeft -= count;
    }

    std::size_t copy(char* out, std::size_t count) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
            std::min<std::uint64_t>(count, compressedLeft), checkCrc ? uncompressedLeft : compressedLeft));
        if (n == 0) {
            return 0;
        }
        take(out, n);
        if (checkCrc) {
            crc = crc32_z(crc, reinterpret_cast<const Bytef*>(out), n);
            uncompressedLeft -= n;
        }
        return n;
    }

    std::size_t inflate(char* out, std::size_t count) {
        std::size_t produced = 0;
        while (produced < count && uncompressedLeft > 0 && !streamEnd) {
            if (stream.avail_in == 0) {
                throwExceptionIf(compressedLeft == 0, "Could not read zip entry");
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), compressedLeft));
                take(input.data(), n);
                stream.next_in = reinterpret_cast<Bytef*>(input.data());
                stream.avail_in = static_cast<uInt>(n);
            }
            const std::size_t room = static_cast<std::size_t>(
                std::min<std::uint64_t>(std::min<std::uint64_t>(count - produced, uncompressedLeft), UINT_MAX));
            stream.next_out = reinterpret_cast<Bytef*>(out + produced);
            stream.avail_out = static_cast<uInt>(room);
            const int result = ::inflate(&stream, Z_NO_FLUSH);
            const std::size_t got = room - stream.avail_out;
            throwExceptionIf(result != Z_OK && result != Z_STREAM_END && !(result == Z_BUF_ERROR && got > 0),
                             "Could not read zip entry");
            crc = crc32_z(crc, reinterpret_cast<const Bytef*>(out + produced), got);
            produced += got;
            uncompressedLeft -= got;
            streamEnd = result == Z_STREAM_END;
        }
        return produced;
    }

    std::unique_ptr<detail::File> file;
    std::uint64_t position;
    std::uint64_t compressedLeft;
    std::uint64_t uncompressedLeft;
    bool inflating;
    bool checkCrc;
    unsigned long expectedCrc;
    unsigned long crc = 0;
    z_stream stream{};
    bool streamReady = false;
    bool streamEnd = false;
    std::vector<char> input;
};

bool ZipInputStream::takeZip64Facts(unzFile file, const unz_file_info64& info, const std::string& archive,
                                    const detail::FileFaultHook* hook, bool probed, ZipPart::SourceItem& item,
                                    std::uint64_t& uncompressedSize, int& level) {
    if (info.size_file_extra == 0) {
        return false;
    }
    std::vector<char> extra(info.size_file_extra);
    unz_file_info64 again{};
    if (unzGetCurrentFileInfo64(file, &again, nullptr, 0, extra.data(), extra.size(), nullptr, 0) != UNZ_OK) {
        return false;
    }
    // The ZIP64 field holds, in this order, the uncompressed and compressed
    // sizes whose 32-bit fields are at their largest, then the local header
    // offset.
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const std::size_t end = std::min(extra.size(), at + 4 + static_cast<std::size_t>(little(extra, at + 2, 2)));
        if (little(extra, at, 2) != zip64ExtraId) {
            at = end;
            continue;
        }
        std::size_t field = at + 4;
        std::uint64_t uncompressed = info.uncompressed_size;
        std::uint64_t compressed = info.compressed_size;
        for (std::uint64_t* size : {&uncompressed, &compressed}) {
            if (*size == sizeInZip64) {
                if (field + 8 > end) {
                    return false;
                }
                *size = little(extra, field, 8);
                field += 8;
            }
        }
        std::uint64_t dataStart = 0;
        int itemLevel = level;
        if (probed) {
            // Where the item's data starts, which the reader knows while the
            // item is open.
            if (unzOpenCurrentFile2(file, nullptr, nullptr, 1) != UNZ_OK) {
                return false;
            }
            dataStart = static_cast<std::uint64_t>(unzGetCurrentFileZStreamPos64(file));
            if (unzCloseCurrentFile(file) != UNZ_OK) {
                return false;
            }
        } else {
            if (field + 8 > end) {
                return false;
            }
            // The local header, read here: its name and extra field come
            // before the data.
            const std::uint64_t offset = little(extra, field, 8);
            std::unique_ptr<detail::File> handle = detail::File::open(archive, detail::File::Access::Read, hook);
            if (handle == nullptr) {
                return false;
            }
            std::vector<char> header(localHeaderSize);
            const bool read = handle->readAt(offset, header.data(), localHeaderSize);
            const bool closed = handle->close();
            if (!read || !closed || little(header, 0, 4) != localHeaderSignature) {
                return false;
            }
            dataStart = offset + localHeaderSize + little(header, 26, 2) + little(header, 28, 2);
            // The level as minizip's reader gives it, from the flags.
            const unsigned long speed = info.flag & 0x6;
            itemLevel = speed == 6 ? 1 : speed == 4 ? 2 : speed == 2 ? 9 : 6;
        }
        uncompressedSize = uncompressed;
        level = itemLevel;
        item.compressedSize = compressed;
        item.dataStart = dataStart;
        item.readDirectly = true;
        return true;
    }
    return false;
}

ZipInputStream::ZipInputStream(unzFile file, ZipPart* part, bool raw)
    : file(file), part(part), raw(raw), eof(false), entryOpen(false) {
    open();
}

ZipInputStream::~ZipInputStream() = default;

void ZipInputStream::open() {
    unsigned long flags = 0;
    const auto& sourceItem = part->getSourceItem();
    if (sourceItem && sourceItem->readDirectly) {
        throwExceptionIf(!raw && (sourceItem->flags & encryptedFlag) != 0, "Could not get open zip entry for read");
        ZipPartInfo info = part->getPartInfo();
        const auto* record = static_cast<const ZipPartInfoImpl*>(info.getExtraInfo(u"zipinfo"));
        throwExceptionIf(record == nullptr, "Could not get open zip entry for read");
        ZipPhysicalPackage* package = part->getPackage();
        throwExceptionIf(package == nullptr, "Could not get open zip entry for read");
        auto& impl = detail::PackageAccess::impl(*package);
        direct = std::make_unique<DirectItem>(impl.sourceArchive, &impl.faultHook, sourceItem->dataStart,
                                              sourceItem->compressedSize, record->getUncompressedSize(),
                                              !raw && record->getMethod() == 8, !raw, record->getCrc());
        entryOpen = true;
        return;
    }
    if (sourceItem) {
        // A record read from the archive goes straight to its own item: by
        // name it would find the first item of a duplicated name, and a
        // directory scan per part costs more than the read.
        unz64_file_pos position = sourceItem->position;
        throwExceptionIf(unzGoToFilePos64(file, &position) != UNZ_OK, "Could not locate zip entry");
        flags = sourceItem->flags;
    } else {
        const std::string name = part->getZipItemName();
        throwExceptionIf(unzLocateFile(file, name.c_str(), 0) != UNZ_OK, "Could not locate zip entry");
        unz_file_info64 info{};
        throwExceptionIf(unzGetCurrentFileInfo64(file, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK,
                         "Could not locate zip entry");
        flags = info.flag;
    }
    // Without a password the data of an encrypted item cannot be read; its
    // raw bytes can still be carried over as they are.
    throwExceptionIf(!raw && (flags & encryptedFlag) != 0, "Could not get open zip entry for read");
    int method = 0;
    int level = 0;
    throwExceptionIf(unzOpenCurrentFile2(file, &method, &level, raw ? 1 : 0) != UNZ_OK,
                     "Could not get open zip entry for read");
    ZipPhysicalPackage* package = part->getPackage();
    if (raw && sourceItem && package != nullptr && detail::PackageAccess::impl(*package).sourceFile != nullptr) {
        storedFile = detail::PackageAccess::impl(*package).sourceFile;
        storedAt = unzGetCurrentFileZStreamPos64(file);
        storedLeft = sourceItem->compressedSize;
    }
    entryOpen = true;
}

std::int64_t ZipInputStream::read(char* buffer, std::size_t count) {
    throwExceptionIf(!entryOpen, "Could not read from a stream that has been closed. Interleaved use of part "
                                 "input streams is not allowed.");
    if (count == 0) {
        return 0;
    }
    std::size_t done = 0;
    if (direct) {
        done = direct->read(buffer, count);
    } else if (storedFile != nullptr) {
        // The reader's own raw read would fail on a file that ends early
        // too: the stored bytes are all there or the item is damaged.
        done = static_cast<std::size_t>(std::min<std::uint64_t>(count, storedLeft));
        throwExceptionIf(done != 0 && !storedFile->readAt(storedAt, buffer, done), "Could not read zip entry");
        storedAt += done;
        storedLeft -= done;
    }
    // The reader takes an int: larger requests are served in pieces.
    while (!direct && storedFile == nullptr && done < count) {
        const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(count - done, INT_MAX));
        const int n = unzReadCurrentFile(file, buffer + done, piece);
        throwExceptionIf(n < 0, "Could not read zip entry");
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (done == 0) {
        eof = true;
    }
    return static_cast<std::int64_t>(done);
}

bool ZipInputStream::isEOF() {
    return eof;
}

void ZipInputStream::close(bool ignoreErrors) {
    if (!entryOpen) {
        return;
    }
    entryOpen = false;
    if (direct) {
        const bool sound = direct->finish();
        direct.reset();
        throwExceptionIf(!sound && !ignoreErrors, "Could not close zip entry for read");
        return;
    }
    const int result = unzCloseCurrentFile(file);
    throwExceptionIf(result != UNZ_OK && !ignoreErrors, "Could not close zip entry for read");
}

} // namespace zippackage
} // namespace opc
