#include "ZipDirectoryExtent.h"

#include "LittleEndian.h"

#include "io/File.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace opc {
namespace zippackage {
namespace detail {

namespace {

constexpr std::size_t endRecordSize = 22;
constexpr std::size_t searchWindow = 0xFFFF;
constexpr std::size_t zip64LocatorSize = 20;
constexpr std::size_t zip64EndRecordSize = 56;

} // namespace

std::optional<DirectoryExtent> readDirectoryExtent(const std::string& nativePath) {
    // Read before the package's reader exists, outside its fault hook.
    const std::unique_ptr<File> file = File::open(nativePath, File::Access::Read, nullptr);
    if (file == nullptr || !file->seek(0, File::Origin::End) || file->position() < endRecordSize) {
        return std::nullopt;
    }
    const std::uint64_t fileSize = file->position();
    const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, searchWindow);
    std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
    const std::uint64_t tailStart = fileSize - tailSize;
    if (!file->readAt(tailStart, tail.data(), tail.size())) {
        return std::nullopt;
    }
    for (std::size_t i = tail.size() - endRecordSize + 1; i-- > 0;) {
        const unsigned char* record = tail.data() + i;
        if (record[0] != 'P' || record[1] != 'K' || record[2] != 5 || record[3] != 6) {
            continue;
        }
        DirectoryExtent extent;
        extent.start = readLittle(record + 16, 4);
        extent.end = extent.start + readLittle(record + 12, 4);
        const std::uint64_t recordOffset = tailStart + i;
        unsigned char locator[zip64LocatorSize];
        if (recordOffset >= zip64LocatorSize &&
            file->readAt(recordOffset - zip64LocatorSize, locator, sizeof locator) && locator[0] == 'P' &&
            locator[1] == 'K' && locator[2] == 6 && locator[3] == 7) {
            unsigned char zip64Record[zip64EndRecordSize];
            if (!file->readAt(readLittle(locator + 8, 8), zip64Record, sizeof zip64Record) || zip64Record[0] != 'P' ||
                zip64Record[1] != 'K' || zip64Record[2] != 6 || zip64Record[3] != 6) {
                return std::nullopt;
            }
            extent.start = readLittle(zip64Record + 48, 8);
            extent.end = extent.start + readLittle(zip64Record + 40, 8);
        }
        return extent;
    }
    return std::nullopt;
}

} // namespace detail
} // namespace zippackage
} // namespace opc
