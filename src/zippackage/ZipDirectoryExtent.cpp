#include "ZipDirectoryExtent.h"

#include "LittleEndian.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace opc {
namespace zippackage {
namespace detail {

namespace {

constexpr std::size_t endRecordSize = 22;
constexpr std::size_t searchWindow = 0xFFFF;
constexpr std::size_t zip64LocatorSize = 20;
constexpr std::size_t zip64EndRecordSize = 56;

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
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || info.st_size < static_cast<off_t>(endRecordSize)) {
        return std::nullopt;
    }
    const auto fileSize = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, searchWindow);
    std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
    const std::uint64_t tailStart = fileSize - tailSize;
    if (!readAt(file.get(), tailStart, tail.data(), tail.size())) {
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
            readAt(file.get(), recordOffset - zip64LocatorSize, locator, sizeof locator) && locator[0] == 'P' &&
            locator[1] == 'K' && locator[2] == 6 && locator[3] == 7) {
            unsigned char zip64Record[zip64EndRecordSize];
            if (!readAt(file.get(), readLittle(locator + 8, 8), zip64Record, sizeof zip64Record) ||
                zip64Record[0] != 'P' || zip64Record[1] != 'K' || zip64Record[2] != 6 || zip64Record[3] != 6) {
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
