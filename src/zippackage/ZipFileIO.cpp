#include "ZipFileIO.h"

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

// 0, or the errno that the fault hook wants this call to fail with.
int injectedFault(FileCall call) {
    const FileFaultHook& hook = faultHook();
    return hook ? hook(call) : 0;
}

constexpr std::size_t readAheadSize = 1 << 16;

struct File {
    int fd = -1;
    std::uint64_t position = 0;
    int lastError = 0;
    // Bytes of the file from bufferStart on, kept for the small reads that
    // walking a directory makes.
    std::vector<char> buffer;
    std::uint64_t bufferStart = 0;
    std::size_t bufferLength = 0;
    // Where a read last found the end of the file. minizip reads on past the
    // end of a damaged archive a few bytes at a time (an extra field whose
    // length runs beyond the file is walked in 4-byte steps): those reads
    // are answered here instead of by a system call each. A write forgets it.
    std::uint64_t endOfFile = UINT64_MAX;

    void fail(int error) {
        lastError = error;
        errno = error;
    }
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
        flags |= O_RDWR | O_CREAT | O_TRUNC;
    }
    const int fd = ::open(static_cast<const char*>(filename), flags, 0600);
    if (fd < 0) {
        return nullptr;
    }
    auto file = std::make_unique<File>();
    file->fd = fd;
    if (openedFile != nullptr) {
        *static_cast<void**>(openedFile) = file.get();
    }
    return file.release();
}

uLong ZCALLBACK readFile(voidpf, voidpf stream, void* buf, uLong size) {
    auto* file = static_cast<File*>(stream);
    if (const int fault = injectedFault(FileCall::Read)) {
        file->fail(fault);
        return 0;
    }
    char* out = static_cast<char*>(buf);
    std::size_t done = 0;
    // Serve what the read-ahead buffer holds.
    if (file->position >= file->bufferStart && file->position < file->bufferStart + file->bufferLength) {
        const std::size_t offset = static_cast<std::size_t>(file->position - file->bufferStart);
        done = std::min<std::size_t>(size, file->bufferLength - offset);
        std::memcpy(out, file->buffer.data() + offset, done);
    }
    if (done < size) {
        const std::size_t rest = size - done;
        const std::uint64_t at = file->position + done;
        ssize_t n;
        if (at >= file->endOfFile) {
            n = 0;
        } else if (rest >= readAheadSize) {
            n = preadAll(file->fd, out + done, rest, at);
            if (n >= 0 && static_cast<std::size_t>(n) < rest) {
                file->endOfFile = at + static_cast<std::uint64_t>(n);
            }
        } else {
            file->buffer.resize(readAheadSize);
            n = preadAll(file->fd, file->buffer.data(), readAheadSize, at);
            file->bufferStart = at;
            file->bufferLength = n > 0 ? static_cast<std::size_t>(n) : 0;
            if (n >= 0 && static_cast<std::size_t>(n) < readAheadSize) {
                file->endOfFile = at + static_cast<std::uint64_t>(n);
            }
            if (n > 0) {
                n = static_cast<ssize_t>(std::min<std::size_t>(rest, file->bufferLength));
                std::memcpy(out + done, file->buffer.data(), static_cast<std::size_t>(n));
            }
        }
        if (n < 0) {
            file->fail(errno);
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    file->position += done;
    return static_cast<uLong>(done);
}

uLong ZCALLBACK writeFile(voidpf, voidpf stream, const void* buf, uLong size) {
    auto* file = static_cast<File*>(stream);
    if (const int fault = injectedFault(FileCall::Write)) {
        file->fail(fault);
        return 0;
    }
    file->bufferLength = 0;
    file->endOfFile = UINT64_MAX;
    const char* data = static_cast<const char*>(buf);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(file->fd, data + done, size - done, static_cast<off_t>(file->position + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            file->fail(n < 0 ? errno : EIO);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    file->position += done;
    return static_cast<uLong>(done);
}

ZPOS64_T ZCALLBACK tellFile(voidpf, voidpf stream) { return static_cast<File*>(stream)->position; }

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
    const int result = ::close(file->fd);
    // minizip drops the result of some of its writes (the last flush of an
    // item's compressed data among them), so a file that saw any call fail
    // says so when it closes: the writer's close then fails, and a damaged
    // archive is never delivered.
    return fault != 0 || result != 0 || file->lastError != 0 ? -1 : 0;
}

int ZCALLBACK testErrorFile(voidpf, voidpf stream) { return static_cast<File*>(stream)->lastError; }

} // namespace

void setFileFaultHook(FileFaultHook hook) { faultHook() = std::move(hook); }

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
