#include "ZipDirectoryExtent.h"

#include "format/ZipRecords.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace opc {
namespace zippackage {
namespace detail {

namespace {

bool readAt(int fd, std::uint64_t offset, unsigned char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

} // namespace

std::optional<DirectoryExtent> readDirectoryExtent(const std::string& nativePath) {
    Descriptor file(::open(nativePath.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 ||
        info.st_size < static_cast<off_t>(format::fixedSize::endRecord)) {
        return std::nullopt;
    }
    const auto fileSize = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, format::endRecordSearchSpan);
    std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
    const std::uint64_t tailStart = fileSize - tailSize;
    if (!readAt(file.get(), tailStart, tail.data(), tail.size())) {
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
        !readAt(file.get(), recordOffset - sizeof locatorBytes, locatorBytes, sizeof locatorBytes)) {
        return extent;
    }
    format::ByteReader locatorIn(locatorBytes, sizeof locatorBytes);
    format::Zip64Locator locator;
    if (format::parseZip64Locator(locatorIn, locator) != format::ParseStatus::ok) {
        return extent;
    }
    unsigned char zip64Bytes[format::fixedSize::zip64EndRecord];
    if (!readAt(file.get(), locator.endRecordOffset, zip64Bytes, sizeof zip64Bytes)) {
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
