#include "ZipDirectoryExtent.h"

#include "format/ZipRecords.h"
#include "io/File.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace opc {
namespace zippackage {
namespace detail {

std::optional<DirectoryExtent> readDirectoryExtent(const std::string& nativePath) {
    // Read before the package's reader exists, outside its fault hook.
    const std::unique_ptr<File> file = File::open(nativePath, File::Access::Read, nullptr);
    if (file == nullptr || !file->seek(0, File::Origin::End) || file->position() < format::fixedSize::endRecord) {
        return std::nullopt;
    }
    const std::uint64_t fileSize = file->position();
    const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, format::endRecordSearchSpan);
    std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
    const std::uint64_t tailStart = fileSize - tailSize;
    if (!file->readAt(tailStart, tail.data(), tail.size())) {
        return std::nullopt;
    }
    const std::optional<std::size_t> at = format::findEndRecord(tail.data(), tail.size());
    if (!at) {
        return std::nullopt;
    }
    // Only the fixed part counts here: a damaged file may end inside the comment.
    const unsigned char* end = tail.data() + *at;
    DirectoryExtent extent;
    extent.start = readLittle(end + 16, 4);
    extent.end = extent.start + readLittle(end + 12, 4);
    const std::uint64_t recordOffset = tailStart + *at;
    unsigned char locatorBytes[format::fixedSize::zip64Locator];
    if (recordOffset < sizeof locatorBytes ||
        !file->readAt(recordOffset - sizeof locatorBytes, locatorBytes, sizeof locatorBytes)) {
        return extent;
    }
    format::ByteReader locatorIn(locatorBytes, sizeof locatorBytes);
    format::Zip64Locator locator;
    if (format::parseZip64Locator(locatorIn, locator) != format::ParseStatus::ok) {
        return extent;
    }
    unsigned char zip64Bytes[format::fixedSize::zip64EndRecord];
    if (!file->readAt(locator.endRecordOffset, zip64Bytes, sizeof zip64Bytes)) {
        return std::nullopt;
    }
    // Only the fixed part is read; extensible data after it do not matter here.
    if (readLittle(zip64Bytes, 4) != format::signature::zip64EndRecord) {
        return std::nullopt;
    }
    extent.start = readLittle(zip64Bytes + 48, 8);
    extent.end = extent.start + readLittle(zip64Bytes + 40, 8);
    return extent;
}

} // namespace detail
} // namespace zippackage
} // namespace opc
