#include "io/File.h"

#include "base/ZipError.h"

#include <opc/core/Exception.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace opc {
namespace zippackage {
namespace detail {

namespace {

// Whether copy_file_range into the file at fd saves more than a copy through
// a buffer: on a network file system the server copies, and the bytes never
// cross the network. Elsewhere the kernel copies an item's bytes, which start
// and end at no block boundary, page by page (no extents can be shared), and
// a buffer of 1 MiB is faster: a fifth on a package with a 1 GiB part, a
// tenth on one of 70 MB (ext4).
bool copiesOnTheServer(SystemCalls& calls, int fd) {
    constexpr long nfs = 0x6969;
    constexpr long smb2 = static_cast<long>(0xFE534D42);
    constexpr long cifs = static_cast<long>(0xFF534D42);
    struct statfs info {};
    if (calls.examineFileSystem(fd, &info) != 0) {
        return false;
    }
    const long type = static_cast<long>(info.f_type);
    return type == nfs || type == smb2 || type == cifs;
}

constexpr std::size_t readAheadSize = 1 << 16;
// Reads this large go straight into the caller's buffer: item data is read
// 16 KiB at a time or more, and a copy through a window would only add a copy.
constexpr std::size_t directReadSize = 1 << 14;
// Writes smaller than this are gathered before they reach the system.
constexpr std::size_t writeGatherSize = 1 << 16;

[[noreturn]] void refuseNonFile(mode_t mode) {
    if (S_ISDIR(mode)) {
        throw opc::Exception(message::packageDoesNotExist,
                             boost::system::error_code(ENOENT, boost::system::generic_category()));
    }
    throw opc::Exception(message::packageNotRegularFile,
                         boost::system::error_code(EINVAL, boost::system::generic_category()),
                         opc::FailureCause{opc::FailureReason::SystemCall, EINVAL,
                                           std::string("the path names ") + kindOfNonFile(mode)});
}

} // namespace

const char* kindOfNonFile(mode_t mode) {
    if (S_ISREG(mode)) {
        return nullptr;
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

UniqueFd openPackageFileForReading(SystemCalls& calls, int folder, const std::string& name, int flags,
                                   struct stat& info) {
    // Most often the answer before anything is opened: opening a device can
    // act on it (a tape rewinds), and opening a FIFO would wait for a writer.
    // A failure here is left to the open to report.
    if (calls.examineAt(folder, name.c_str(), &info, (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
        !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
        refuseNonFile(info.st_mode);
    }
    UniqueFd fd = openThrough(calls, folder, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
    if (!fd) {
        return fd;
    }
    // The authority: what was opened, whatever the path names by now.
    if (calls.examine(fd.get(), &info) != 0) {
        const int failure = errno;
        fd.reset();
        errno = failure;
        return UniqueFd();
    }
    if (!S_ISREG(info.st_mode)) {
        refuseNonFile(info.st_mode);
    }
    return fd;
}

std::unique_ptr<File> File::open(const std::string& path, Access access, SystemCalls& calls) {
    int flags = O_CLOEXEC;
    switch (access) {
    case Access::Read:
        flags |= O_RDONLY;
        break;
    case Access::Create:
        flags |= O_RDWR | O_CREAT;
        break;
    }
    UniqueFd fd = openThrough(calls, AT_FDCWD, path, flags, 0600);
    if (!fd) {
        return nullptr;
    }
    // A new file starts empty. The new archive's file is a temporary file
    // made empty a moment ago: truncating it anyway would have ext4 take it
    // for a file being replaced in place and start writing all of it to disk
    // on close (auto_da_alloc), although it is copied and removed right after.
    struct stat info {};
    if (access == Access::Create &&
        (calls.examine(fd.get(), &info) != 0 || (info.st_size != 0 && calls.truncate(fd.get(), 0) != 0))) {
        const int failure = errno;
        fd.reset();
        errno = failure;
        return nullptr;
    }
    return adopt(std::move(fd), calls);
}

std::unique_ptr<File> File::adopt(UniqueFd fd, SystemCalls& calls) {
    const bool onTheServer = copiesOnTheServer(calls, fd.get());
    std::unique_ptr<File> file(new File(std::move(fd), calls));
    file->kernelCopyRefused = !onTheServer;
    return file;
}

std::unique_ptr<File> File::overStream(StreamBytes& stream, SystemCalls& calls) {
    std::unique_ptr<File> file(new File(UniqueFd(), calls));
    file->stream = &stream;
    file->kernelCopyRefused = true;
    return file;
}

File::~File() {
    if (fd || stream != nullptr) {
        close();
    }
}

ssize_t File::readAllAt(char* data, std::size_t size, std::uint64_t offset) {
    if (stream != nullptr) {
        return stream->readAt(data, size, offset);
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = calls.readAt(fd.get(), data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// 0, or the errno of the failed write.
int File::writeAllAt(const char* data, std::size_t size, std::uint64_t offset) {
    if (stream != nullptr) {
        return stream->writeAt(data, size, offset);
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = calls.writeAt(fd.get(), data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void File::fail(int errorNumber) {
    error = errorNumber;
    if (first == 0) {
        first = errorNumber;
    }
    errno = errorNumber;
}

void File::forgetReads() {
    for (ReadWindow& window : windows) {
        window.length = 0;
    }
    endOfFile = UINT64_MAX;
}

bool File::flushGathered() {
    const int failure = writeAllAt(gathered.data(), gathered.size(), gatheredStart);
    const std::uint64_t end = gatheredStart + gathered.size();
    gathered.clear();
    if (failure != 0) {
        fail(failure);
        return false;
    }
    wroteUpTo(end);
    return true;
}

void File::wroteUpTo(std::uint64_t end) {
    writtenUpTo = std::max(writtenUpTo, end);
    if (writebackEvery != 0 && writtenUpTo - writebackFrom >= writebackEvery) {
        // Only a request: a failure shows in the fsync that follows.
        calls.startWriteback(fd.get(), static_cast<off_t>(writebackFrom),
                             static_cast<off_t>(writtenUpTo - writebackFrom));
        writebackFrom = writtenUpTo;
    }
}

bool File::moveDown(std::uint64_t from, std::uint64_t to, std::uint64_t size) {
    if (to >= from && size != 0) {
        fail(EINVAL);
        return false;
    }
    // Front to back: a piece is read whole before it is written, and is
    // written below every byte still to be read.
    constexpr std::size_t movePiece = std::size_t(1) << 20;
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, movePiece)));
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, piece.size()));
        if (!readDirectAt(from + done, piece.data(), length)) {
            if (error == 0) {
                fail(EIO);
            }
            return false;
        }
        if (!seek(static_cast<std::int64_t>(to + done), Origin::Start) || !write(piece.data(), length)) {
            return false;
        }
        done += length;
    }
    return seek(static_cast<std::int64_t>(to + size), Origin::Start);
}

bool File::truncate(std::uint64_t size) {
    if (!flush()) {
        return false;
    }
    forgetReads();
    if (stream != nullptr) {
        fail(EBADF);
        return false;
    }
    if (calls.truncate(fd.get(), static_cast<off_t>(size)) != 0) {
        fail(errno);
        return false;
    }
    return true;
}

bool File::readAt(std::uint64_t offset, void* out, std::size_t size) {
    return seek(static_cast<std::int64_t>(offset), Origin::Start) && read(out, size) == size;
}

bool File::readDirectAt(std::uint64_t offset, void* out, std::size_t size) {
    // Reads see every byte written before them.
    if (!flush()) {
        return false;
    }
    const ssize_t n = readAllAt(static_cast<char*>(out), size, offset);
    if (n < 0) {
        fail(errno);
        return false;
    }
    return static_cast<std::size_t>(n) == size;
}

std::size_t File::readBytes(void* buffer, std::size_t size) {
    // Reads see every byte written before them.
    if (!flush()) {
        return 0;
    }
    char* out = static_cast<char*>(buffer);
    // A directory is read a field at a time: most reads fall whole inside
    // the window that the last one used.
    ReadWindow& recent = windows[recentWindow];
    if (recent.holds(at) && at - recent.start + size <= recent.length) {
        const char* from = recent.bytes.data() + (at - recent.start);
        if (size <= 4) {
            for (std::size_t i = 0; i < size; ++i) {
                out[i] = from[i];
            }
        } else {
            std::memcpy(out, from, size);
        }
        recent.lastUse = ++useClock;
        at += size;
        return size;
    }
    std::size_t done = 0;
    while (done < size) {
        const std::uint64_t offset = at + done;
        const std::size_t rest = size - done;
        ReadWindow* window = nullptr;
        for (std::size_t i = 0; i < 2; ++i) {
            if (windows[i].holds(offset)) {
                window = &windows[i];
                recentWindow = i;
            }
        }
        if (window != nullptr) {
            const std::size_t from = static_cast<std::size_t>(offset - window->start);
            const std::size_t piece = std::min<std::size_t>(rest, window->length - from);
            std::memcpy(out + done, window->bytes.data() + from, piece);
            window->lastUse = ++useClock;
            done += piece;
            continue;
        }
        if (offset >= endOfFile) {
            break;
        }
        if (rest >= directReadSize) {
            const ssize_t n = readAllAt(out + done, rest, offset);
            if (n < 0) {
                fail(errno);
                break;
            }
            if (static_cast<std::size_t>(n) < rest) {
                endOfFile = offset + static_cast<std::uint64_t>(n);
            }
            done += static_cast<std::size_t>(n);
            break;
        }
        // Refill the window used least recently.
        ReadWindow& victim = windows[0].lastUse <= windows[1].lastUse ? windows[0] : windows[1];
        victim.bytes.resize(readAheadSize);
        const ssize_t n = readAllAt(victim.bytes.data(), readAheadSize, offset);
        victim.start = offset;
        victim.length = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (n < 0) {
            fail(errno);
            break;
        }
        if (static_cast<std::size_t>(n) < readAheadSize) {
            endOfFile = offset + static_cast<std::uint64_t>(n);
        }
        if (n == 0) {
            break;
        }
    }
    at += done;
    return done;
}

bool File::write(const void* bytes, std::size_t size) {
    return writeBytes(bytes, size);
}

char* File::gatheredRoom(std::size_t size) {
    forgetReads();
    if (!gathered.empty() && (at != gatheredStart + gathered.size() || gathered.size() + size > writeGatherSize) &&
        !flush()) {
        return nullptr;
    }
    if (gathered.empty()) {
        if (gathered.capacity() < writeGatherSize) {
            gathered.reserve(writeGatherSize);
        }
        gatheredStart = at;
    }
    const std::size_t used = gathered.size();
    gathered.resize(used + size);
    return gathered.data() + used;
}

bool File::writeBytes(const void* bytes, std::size_t size) {
    if (size == 0) {
        // Nothing to write, and nothing gathered to end.
        return true;
    }
    const char* data = static_cast<const char*>(bytes);
    if (!gathered.empty() && at >= gatheredStart && at + size <= gatheredStart + gathered.size()) {
        // A patch of bytes still gathered (a local header being closed).
        forgetReads();
        std::memcpy(gathered.data() + (at - gatheredStart), data, size);
        at += size;
        return true;
    }
    if (size < writeGatherSize) {
        char* room = gatheredRoom(size);
        if (room == nullptr) {
            return false;
        }
        std::memcpy(room, data, size);
        at += size;
        return true;
    }
    forgetReads();
    if (!flush()) {
        return false;
    }
    if (const int failure = writeAllAt(data, size, at)) {
        fail(failure);
        return false;
    }
    wroteUpTo(at + size);
    at += size;
    return true;
}

bool File::seek(std::int64_t offset, Origin origin) {
    switch (origin) {
    case Origin::Start:
        at = static_cast<std::uint64_t>(offset);
        return true;
    case Origin::Current:
        at += static_cast<std::uint64_t>(offset);
        return true;
    case Origin::End: {
        struct stat info {};
        if (!flush()) {
            return false;
        }
        if (stream != nullptr) {
            at = stream->size() + static_cast<std::uint64_t>(offset);
            return true;
        }
        if (calls.examine(fd.get(), &info) != 0) {
            fail(errno);
            return false;
        }
        at = static_cast<std::uint64_t>(info.st_size) + static_cast<std::uint64_t>(offset);
        return true;
    }
    }
    fail(EINVAL);
    return false;
}

bool File::copyInKernel(File& from, std::uint64_t& offset, std::uint64_t& written, std::uint64_t end,
                        StoredCopy& result) {
    while (offset < end) {
        loff_t in = static_cast<loff_t>(offset);
        loff_t out = static_cast<loff_t>(at + written);
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, 1 << 30));
        const ssize_t n = calls.copyRange(from.fd.get(), &in, fd.get(), &out, piece);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
            kernelCopyRefused = true;
            return false;
        }
        if (n < 0) {
            fail(errno);
            result = StoredCopy::WriteFailed;
            return true;
        }
        if (n == 0) {
            from.endOfFile = std::min(from.endOfFile, offset);
            result = StoredCopy::ReadFailed;
            return true;
        }
        offset += static_cast<std::uint64_t>(n);
        written += static_cast<std::uint64_t>(n);
        wroteUpTo(at + written);
    }
    result = StoredCopy::Done;
    return true;
}

StoredCopy File::copyThroughBuffer(File& from, std::uint64_t offset, std::uint64_t written, std::uint64_t end) {
    // The scratch buffer, kept from item to item.
    std::vector<char>& buffer = scratch;
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, 1 << 20)));
    while (offset < end) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, buffer.size()));
        const ssize_t n = from.readAllAt(buffer.data(), piece, offset);
        if (n < 0) {
            from.fail(errno);
            return StoredCopy::ReadFailed;
        }
        if (static_cast<std::size_t>(n) < piece) {
            return StoredCopy::ReadFailed;
        }
        if (const int failure = writeAllAt(buffer.data(), piece, at + written)) {
            fail(failure);
            return StoredCopy::WriteFailed;
        }
        offset += piece;
        written += piece;
        wroteUpTo(at + written);
    }
    return StoredCopy::Done;
}

StoredCopy File::copyRange(File& from, std::uint64_t offset, std::uint64_t size) {
    if (size == 0) {
        return StoredCopy::Done;
    }
    if (size < writeGatherSize) {
        // Most items of a package are small: read through the source's read
        // windows straight into the gathered writes.
        const std::size_t count = static_cast<std::size_t>(size);
        char* room = gatheredRoom(count);
        if (room == nullptr) {
            return StoredCopy::WriteFailed;
        }
        from.at = offset;
        if (from.readBytes(room, count) != count) {
            gathered.resize(gathered.size() - count);
            return StoredCopy::ReadFailed;
        }
        at += count;
        return StoredCopy::Done;
    }
    forgetReads();
    // Bytes gathered before the position (the item's local header, which is
    // patched when the item closes) may stay gathered; any that reach past
    // it are written first, so that the copy lands after them.
    if (!gathered.empty() && gatheredStart + gathered.size() > at && !flush()) {
        return StoredCopy::WriteFailed;
    }
    std::uint64_t next = offset;
    std::uint64_t written = 0;
    StoredCopy result = StoredCopy::Done;
    if (kernelCopyRefused || from.stream != nullptr || !copyInKernel(from, next, written, offset + size, result)) {
        result = copyThroughBuffer(from, next, written, offset + size);
    }
    if (result == StoredCopy::Done) {
        at += size;
    }
    return result;
}

bool File::close() {
    if (stream != nullptr) {
        flush();
        stream = nullptr;
        return error == 0;
    }
    if (!fd) {
        return error == 0;
    }
    // A failed flush is remembered in error and reported below.
    flush();
    const int result = fd.close();
    if (result != 0 && error == 0) {
        error = result;
    }
    // Written bytes are gathered and handed to the system later, so a
    // failed write may show only after the call that made it returned: a
    // file that saw any call fail says so when it closes, and a damaged
    // archive is never delivered.
    return result == 0 && error == 0;
}

} // namespace detail
} // namespace zippackage
} // namespace opc
