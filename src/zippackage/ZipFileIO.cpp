#include "ZipFileIO.h"

#include "format/ByteCursor.h"
#include "ZipError.h"

#include <opc/core/Exception.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace opc {
namespace zippackage {
namespace detail {

namespace {

FileFaultHook& faultHook() {
    static FileFaultHook hook;
    return hook;
}

// Whether a hook is set: minizip reads a directory a byte at a time, and
// every call asks.
bool hookSet = false;

// 0, or the errno that the fault hook wants this call to fail with.
int injectedFault(FileCall call) {
    if (!hookSet) {
        return 0;
    }
    const FileFaultHook& hook = faultHook();
    return hook ? hook(call) : 0;
}

constexpr std::size_t readAheadSize = 1 << 16;
// Reads this large go straight into the caller's buffer: minizip reads item
// data 16 KiB at a time, and a copy through a window would only add a copy.
constexpr std::size_t directReadSize = 1 << 14;
// Writes smaller than this are gathered before they reach the system.
constexpr std::size_t writeGatherSize = 1 << 16;

// Bytes of the file from start on, kept for the small reads that walking a
// directory and visiting local headers make.
struct ReadWindow {
    std::vector<char> bytes;
    std::uint64_t start = 0;
    std::size_t length = 0;
    std::uint64_t lastUse = 0;

    bool holds(std::uint64_t at) const { return at >= start && at - start < length; }
};

struct File {
    int fd = -1;
    std::uint64_t position = 0;
    int lastError = 0;
    // Listing reads the central directory and each item's local header by
    // turns, two regions far apart: one window each keeps both in memory.
    ReadWindow windows[2];
    std::uint64_t useClock = 0;
    std::size_t recentWindow = 0;
    // Where a read last found the end of the file. minizip reads on past the
    // end of a damaged archive a few bytes at a time (an extra field whose
    // length runs beyond the file is walked in 4-byte steps): those reads
    // are answered here instead of by a system call each. A write forgets it.
    std::uint64_t endOfFile = UINT64_MAX;
    // Written bytes not yet handed to the system, for the file range from
    // gatheredStart on. minizip writes a header a few bytes at a time and
    // patches each item's local header when it closes the item; gathered,
    // that is one system call for many items instead of about sixteen each.
    std::vector<char> gathered;
    std::uint64_t gatheredStart = 0;
    // The bytes of a stored copy on their way (copyStoredBytes): a small
    // item, or a piece of a large one where the system refused to copy into
    // this file in the kernel (the source is on another file system; every
    // later copy then takes the buffer too).
    std::vector<char> scratch;
    bool kernelCopyRefused = false;

    void fail(int error) {
        lastError = error;
        errno = error;
    }

    void forgetReads() {
        for (ReadWindow& window : windows) {
            window.length = 0;
        }
        endOfFile = UINT64_MAX;
    }

    // Hands the gathered bytes to the system. A failure is remembered (the
    // close reports it) and the bytes are dropped.
    bool flush() { return gathered.empty() || flushGathered(); }
    bool flushGathered();
};

ssize_t preadAll(int fd, char* data, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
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
int pwriteAll(int fd, const char* data, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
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

bool File::flushGathered() {
    const int error = pwriteAll(fd, gathered.data(), gathered.size(), gatheredStart);
    gathered.clear();
    if (error != 0) {
        fail(error);
        return false;
    }
    return true;
}

voidpf ZCALLBACK openFile(voidpf openedFile, const void* filename, int mode) {
    if (filename == nullptr) {
        return nullptr;
    }
    if (const int fault = injectedFault(FileCall::Open)) {
        errno = fault;
        return nullptr;
    }
    int flags = O_CLOEXEC;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
        flags |= O_RDONLY;
    } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
        flags |= O_RDWR;
    } else {
        flags |= O_RDWR | O_CREAT;
    }
    const int fd = ::open(static_cast<const char*>(filename), flags, 0600);
    if (fd < 0) {
        return nullptr;
    }
    // A new archive starts empty. The writer's file is a temporary file made
    // empty a moment ago: truncating it anyway would have ext4 take it for a
    // file being replaced in place and start writing all of it to disk on
    // close (auto_da_alloc), although it is copied and removed right after.
    struct stat info {};
    if ((flags & O_CREAT) != 0 && (::fstat(fd, &info) != 0 || (info.st_size != 0 && ::ftruncate(fd, 0) != 0))) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    auto file = std::make_unique<File>();
    file->fd = fd;
    if (openedFile != nullptr) {
        *static_cast<void**>(openedFile) = file.get();
    }
    return file.release();
}

uLong readBytes(File* file, void* buf, uLong size) {
    // Reads see every byte written before them.
    if (!file->flush()) {
        return 0;
    }
    char* out = static_cast<char*>(buf);
    // minizip reads the directory a field at a time: most reads fall whole
    // inside the window that the last one used.
    ReadWindow& recent = file->windows[file->recentWindow];
    if (recent.holds(file->position) && file->position - recent.start + size <= recent.length) {
        const char* from = recent.bytes.data() + (file->position - recent.start);
        if (size <= 4) {
            for (uLong i = 0; i < size; ++i) {
                out[i] = from[i];
            }
        } else {
            std::memcpy(out, from, size);
        }
        recent.lastUse = ++file->useClock;
        file->position += size;
        return size;
    }
    std::size_t done = 0;
    while (done < size) {
        const std::uint64_t at = file->position + done;
        const std::size_t rest = size - done;
        ReadWindow* window = nullptr;
        for (std::size_t i = 0; i < 2; ++i) {
            if (file->windows[i].holds(at)) {
                window = &file->windows[i];
                file->recentWindow = i;
            }
        }
        if (window != nullptr) {
            const std::size_t offset = static_cast<std::size_t>(at - window->start);
            const std::size_t piece = std::min<std::size_t>(rest, window->length - offset);
            std::memcpy(out + done, window->bytes.data() + offset, piece);
            window->lastUse = ++file->useClock;
            done += piece;
            continue;
        }
        if (at >= file->endOfFile) {
            break;
        }
        if (rest >= directReadSize) {
            const ssize_t n = preadAll(file->fd, out + done, rest, at);
            if (n < 0) {
                file->fail(errno);
                break;
            }
            if (static_cast<std::size_t>(n) < rest) {
                file->endOfFile = at + static_cast<std::uint64_t>(n);
            }
            done += static_cast<std::size_t>(n);
            break;
        }
        // Refill the window used least recently.
        ReadWindow& victim = file->windows[0].lastUse <= file->windows[1].lastUse ? file->windows[0] : file->windows[1];
        victim.bytes.resize(readAheadSize);
        const ssize_t n = preadAll(file->fd, victim.bytes.data(), readAheadSize, at);
        victim.start = at;
        victim.length = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (n < 0) {
            file->fail(errno);
            break;
        }
        if (static_cast<std::size_t>(n) < readAheadSize) {
            file->endOfFile = at + static_cast<std::uint64_t>(n);
        }
        if (n == 0) {
            break;
        }
    }
    file->position += done;
    return static_cast<uLong>(done);
}

uLong ZCALLBACK readFile(voidpf, voidpf stream, void* buf, uLong size) {
    auto* file = static_cast<File*>(stream);
    if (const int fault = injectedFault(FileCall::Read)) {
        file->fail(fault);
        return 0;
    }
    return readBytes(file, buf, size);
}

uLong writeBytes(File* file, const void* buf, uLong size) {
    if (size == 0) {
        // minizip flushes its empty buffer when it closes an item whose
        // bytes went past it: nothing to write, and nothing gathered to end.
        return 0;
    }
    file->forgetReads();
    const char* data = static_cast<const char*>(buf);
    const std::uint64_t at = file->position;
    std::vector<char>& gathered = file->gathered;
    if (!gathered.empty()) {
        const std::uint64_t gatheredEnd = file->gatheredStart + gathered.size();
        if (at >= file->gatheredStart && at + size <= gatheredEnd) {
            // A patch of bytes still gathered (a local header being closed).
            std::memcpy(gathered.data() + (at - file->gatheredStart), data, size);
            file->position += size;
            return size;
        }
        if (at == gatheredEnd && gathered.size() + size <= writeGatherSize) {
            gathered.insert(gathered.end(), data, data + size);
            file->position += size;
            return size;
        }
        if (!file->flush()) {
            return 0;
        }
    }
    if (size >= writeGatherSize) {
        if (const int error = pwriteAll(file->fd, data, size, at)) {
            file->fail(error);
            return 0;
        }
    } else {
        if (gathered.capacity() < writeGatherSize) {
            gathered.reserve(writeGatherSize);
        }
        file->gatheredStart = at;
        gathered.assign(data, data + size);
    }
    file->position += size;
    return size;
}

uLong ZCALLBACK writeFile(voidpf, voidpf stream, const void* buf, uLong size) {
    auto* file = static_cast<File*>(stream);
    if (const int fault = injectedFault(FileCall::Write)) {
        file->fail(fault);
        return 0;
    }
    return writeBytes(file, buf, size);
}

ZPOS64_T ZCALLBACK tellFile(voidpf, voidpf stream) {
    return static_cast<File*>(stream)->position;
}

long ZCALLBACK seekFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* file = static_cast<File*>(stream);
    if (const int fault = injectedFault(FileCall::Seek)) {
        file->fail(fault);
        return -1;
    }
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        file->position = offset;
        return 0;
    case ZLIB_FILEFUNC_SEEK_CUR:
        file->position += offset;
        return 0;
    case ZLIB_FILEFUNC_SEEK_END: {
        struct stat info {};
        if (!file->flush()) {
            return -1;
        }
        if (::fstat(file->fd, &info) != 0) {
            file->fail(errno);
            return -1;
        }
        file->position = static_cast<std::uint64_t>(info.st_size) + offset;
        return 0;
    }
    default:
        file->fail(EINVAL);
        return -1;
    }
}

int ZCALLBACK closeFile(voidpf, voidpf stream) {
    std::unique_ptr<File> file(static_cast<File*>(stream));
    const int fault = injectedFault(FileCall::Close);
    // A failed flush is remembered in lastError and reported below.
    file->flush();
    const int result = ::close(file->fd);
    // minizip drops the result of some of its writes (the last flush of an
    // item's compressed data among them), so a file that saw any call fail
    // says so when it closes: the writer's close then fails, and a damaged
    // archive is never delivered.
    return fault != 0 || result != 0 || file->lastError != 0 ? -1 : 0;
}

int ZCALLBACK testErrorFile(voidpf, voidpf stream) {
    return static_cast<File*>(stream)->lastError;
}

} // namespace

void setFileFaultHook(FileFaultHook hook) {
    hookSet = static_cast<bool>(hook);
    faultHook() = std::move(hook);
}

zlib_filefunc64_def fileFunctions(void** openedFile) {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = openFile;
    functions.zread_file = readFile;
    functions.zwrite_file = writeFile;
    functions.ztell64_file = tellFile;
    functions.zseek64_file = seekFile;
    functions.zclose_file = closeFile;
    functions.zerror_file = testErrorFile;
    functions.opaque = openedFile;
    return functions;
}

bool writeToFile(void* openedFile, const void* bytes, std::size_t size) {
    return writeFile(nullptr, openedFile, bytes, static_cast<uLong>(size)) == size;
}

namespace {

// Copies with copy_file_range while the system can; false, with nothing
// failed, where it cannot (another file system, an older kernel), so that
// the caller goes on through a buffer from *at and *written on.
bool copyInKernel(File& from, std::uint64_t& at, File& to, std::uint64_t& written, std::uint64_t end,
                  StoredCopy& result) {
    while (at < end) {
        loff_t in = static_cast<loff_t>(at);
        loff_t out = static_cast<loff_t>(to.position + written);
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, 1 << 30));
        const ssize_t n = ::copy_file_range(from.fd, &in, to.fd, &out, piece, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
            to.kernelCopyRefused = true;
            return false;
        }
        if (n < 0) {
            to.fail(errno);
            result = StoredCopy::WriteFailed;
            return true;
        }
        if (n == 0) {
            from.endOfFile = std::min(from.endOfFile, at);
            result = StoredCopy::ReadFailed;
            return true;
        }
        at += static_cast<std::uint64_t>(n);
        written += static_cast<std::uint64_t>(n);
    }
    result = StoredCopy::Done;
    return true;
}

StoredCopy copyThroughBuffer(File& from, std::uint64_t at, File& to, std::uint64_t written, std::uint64_t end) {
    // The destination's scratch buffer, kept from item to item.
    std::vector<char>& buffer = to.scratch;
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(end - at, 1 << 20)));
    while (at < end) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, buffer.size()));
        const ssize_t n = preadAll(from.fd, buffer.data(), piece, at);
        if (n < 0) {
            from.fail(errno);
            return StoredCopy::ReadFailed;
        }
        if (static_cast<std::size_t>(n) < piece) {
            return StoredCopy::ReadFailed;
        }
        if (const int error = pwriteAll(to.fd, buffer.data(), piece, to.position + written)) {
            to.fail(error);
            return StoredCopy::WriteFailed;
        }
        at += piece;
        written += piece;
    }
    return StoredCopy::Done;
}

} // namespace

StoredCopy copyStoredBytes(void* fromFile, std::uint64_t offset, void* toFile, std::uint64_t size) {
    auto* from = static_cast<File*>(fromFile);
    auto* to = static_cast<File*>(toFile);
    if (const int fault = injectedFault(FileCall::Read)) {
        from->fail(fault);
        return StoredCopy::ReadFailed;
    }
    if (const int fault = injectedFault(FileCall::Write)) {
        to->fail(fault);
        return StoredCopy::WriteFailed;
    }
    if (size == 0) {
        return StoredCopy::Done;
    }
    if (size < writeGatherSize) {
        // Most items of a package are small: through the source's read
        // windows into the gathered writes, as the writer's own copy went.
        std::vector<char>& scratch = to->scratch;
        scratch.resize(static_cast<std::size_t>(size));
        from->position = offset;
        if (readBytes(from, scratch.data(), static_cast<uLong>(size)) != size) {
            return StoredCopy::ReadFailed;
        }
        return writeBytes(to, scratch.data(), static_cast<uLong>(size)) == size ? StoredCopy::Done
                                                                                : StoredCopy::WriteFailed;
    }
    to->forgetReads();
    // Bytes gathered before the position (the item's local header, which
    // the writer patches when it closes the item) may stay gathered; any
    // that reach past it are written first, so that the copy lands after them.
    if (!to->gathered.empty() && to->gatheredStart + to->gathered.size() > to->position && !to->flush()) {
        return StoredCopy::WriteFailed;
    }
    std::uint64_t at = offset;
    std::uint64_t written = 0;
    StoredCopy result = StoredCopy::Done;
    if (to->kernelCopyRefused || !copyInKernel(*from, at, *to, written, offset + size, result)) {
        result = copyThroughBuffer(*from, at, *to, written, offset + size);
    }
    if (result == StoredCopy::Done) {
        to->position += size;
    }
    return result;
}

namespace {

constexpr std::uint64_t endRecordSignature = 0x06054b50;
constexpr std::uint64_t zip64EndRecordSignature = 0x06064b50;
constexpr std::uint64_t zip64LocatorSignature = 0x07064b50;
constexpr std::uint64_t centralHeaderSignature = 0x02014b50;
constexpr std::size_t endRecordSize = 22;
constexpr std::size_t locatorSize = 20;
constexpr std::size_t centralHeaderSize = 46;

// Reads size bytes at offset through the file functions; false when it cannot.
bool readAt(const zlib_filefunc64_def& functions, voidpf file, std::uint64_t offset, char* out, uLong size) {
    return functions.zseek64_file(functions.opaque, file, offset, ZLIB_FILEFUNC_SEEK_SET) == 0 &&
           functions.zread_file(functions.opaque, file, out, size) == size;
}

} // namespace

void completeEndRecord(const std::string& nativePath) {
    zlib_filefunc64_def functions = fileFunctions();
    voidpf file =
        functions.zopen64_file(functions.opaque, nativePath.c_str(),
                               ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_WRITE | ZLIB_FILEFUNC_MODE_EXISTING);
    throwExceptionIf(file == nullptr, "Could not close destination package");
    bool sound = functions.zseek64_file(functions.opaque, file, 0, ZLIB_FILEFUNC_SEEK_END) == 0;
    const std::uint64_t size = sound ? functions.ztell64_file(functions.opaque, file) : 0;
    char end[endRecordSize];
    // The writer puts no comment after the end record, so it closes the file.
    if (sound && size >= endRecordSize && readAt(functions, file, size - endRecordSize, end, endRecordSize) &&
        readLittle(end, 4) == endRecordSignature && readLittle(end + 10, 2) == 0xFFFF) {
        char locator[locatorSize];
        const bool hasLocator = size >= endRecordSize + locatorSize &&
                                readAt(functions, file, size - endRecordSize - locatorSize, locator, locatorSize) &&
                                readLittle(locator, 4) == zip64LocatorSignature;
        const std::uint64_t directorySize = readLittle(end + 12, 4);
        const std::uint64_t directoryStart = readLittle(end + 16, 4);
        if (!hasLocator && directoryStart != 0xFFFFFFFF) {
            // Count the items: the end record can only say "65,535 or more".
            std::uint64_t at = directoryStart;
            std::uint64_t count = 0;
            char header[centralHeaderSize];
            while (sound && at < directoryStart + directorySize) {
                sound = readAt(functions, file, at, header, centralHeaderSize) &&
                        readLittle(header, 4) == centralHeaderSignature;
                at += centralHeaderSize + readLittle(header + 28, 2) + readLittle(header + 30, 2) +
                      readLittle(header + 32, 2);
                ++count;
            }
            if (sound && count > 0xFFFF) {
                // The ZIP64 end record and its locator take the place of the
                // end record, which follows them again.
                const std::uint64_t recordAt = size - endRecordSize;
                std::vector<char> tail;
                appendLittle(tail, zip64EndRecordSignature, 4);
                appendLittle(tail, 44, 8); // size of the rest of the record
                appendLittle(tail, 45, 2); // made by: version 4.5
                appendLittle(tail, 45, 2); // needed to extract: 4.5
                appendLittle(tail, 0, 4);  // this disk
                appendLittle(tail, 0, 4);  // disk of the directory
                appendLittle(tail, count, 8);
                appendLittle(tail, count, 8);
                appendLittle(tail, directorySize, 8);
                appendLittle(tail, directoryStart, 8);
                appendLittle(tail, zip64LocatorSignature, 4);
                appendLittle(tail, 0, 4); // disk of the ZIP64 end record
                appendLittle(tail, recordAt, 8);
                appendLittle(tail, 1, 4); // disks in all
                tail.insert(tail.end(), end, end + endRecordSize);
                sound = functions.zseek64_file(functions.opaque, file, recordAt, ZLIB_FILEFUNC_SEEK_SET) == 0 &&
                        functions.zwrite_file(functions.opaque, file, tail.data(), tail.size()) == tail.size();
            }
        }
    }
    const bool closed = functions.zclose_file(functions.opaque, file) == 0;
    throwExceptionIf(!sound || !closed, "Could not close destination package");
}

void syncFolderOf(const std::string& nativePath) {
    const std::string::size_type slash = nativePath.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : nativePath.substr(0, slash));
    if (const int fault = injectedFault(FileCall::SyncFolder)) {
        throw systemError("Could not flush folder to disk", folder, fault);
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throw systemError("Could not open folder", folder, errno);
    }
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        throw systemError("Could not flush folder to disk", folder, error);
    }
}

} // namespace detail
} // namespace zippackage
} // namespace opc
