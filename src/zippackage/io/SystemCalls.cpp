#include "io/SystemCalls.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace opc {
namespace zippackage {
namespace detail {

namespace {

class LocalSystemCalls final : public SystemCalls {
public:
    int openAt(int folder, const char* name, int flags, mode_t mode) override {
        return ::openat(folder, name, flags, mode);
    }
    int close(int fd) override { return ::close(fd); }
    // pread and pwrite take the offset as an argument and leave the descriptor's own position
    // alone, so callers keep their own running offset.
    ssize_t readAt(int fd, void* out, std::size_t size, off_t offset) override {
        return ::pread(fd, out, size, offset);
    }
    ssize_t writeAt(int fd, const void* bytes, std::size_t size, off_t offset) override {
        return ::pwrite(fd, bytes, size, offset);
    }
    // With non-null offsets the system advances the pointed-to values by the bytes copied, which
    // may be fewer than size.
    ssize_t copyRange(int from, loff_t* fromOffset, int to, loff_t* toOffset, std::size_t size) override {
        return ::copy_file_range(from, fromOffset, to, toOffset, size, 0);
    }
    int examine(int fd, struct stat* info) override { return ::fstat(fd, info); }
    int examineAt(int folder, const char* name, struct stat* info, int flags) override {
        return ::fstatat(folder, name, info, flags);
    }
    int examineFileSystem(int fd, struct statfs* info) override { return ::fstatfs(fd, info); }
    int truncate(int fd, off_t size) override { return ::ftruncate(fd, size); }
    int sync(int fd) override { return ::fsync(fd); }
    // Only starts writing dirty pages; it does not wait for them or make the data durable, so it
    // cannot stand in for sync.
    int startWriteback(int fd, off_t offset, off_t size) override {
        return ::sync_file_range(fd, offset, size, SYNC_FILE_RANGE_WRITE);
    }
    int linkAt(int fromFolder, const char* from, int toFolder, const char* to, int flags) override {
        return ::linkat(fromFolder, from, toFolder, to, flags);
    }
    // A plain rename goes through renameat and so does not depend on renameat2, which is needed
    // only when flags are given.
    int renameAt(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) override {
        return flags == 0 ? ::renameat(fromFolder, from, toFolder, to)
                          : ::renameat2(fromFolder, from, toFolder, to, flags);
    }
    int unlinkAt(int folder, const char* name, int flags) override { return ::unlinkat(folder, name, flags); }
    ssize_t readLinkAt(int folder, const char* name, char* out, std::size_t size) override {
        return ::readlinkat(folder, name, out, size);
    }
    int lock(int fd, int operation) override { return ::flock(fd, operation); }
    ssize_t listAttributes(int fd, char* out, std::size_t size) override { return ::flistxattr(fd, out, size); }
    ssize_t getAttribute(int fd, const char* name, void* out, std::size_t size) override {
        return ::fgetxattr(fd, name, out, size);
    }
    int setAttribute(int fd, const char* name, const void* value, std::size_t size, int flags) override {
        return ::fsetxattr(fd, name, value, size, flags);
    }
    int removeAttribute(int fd, const char* name) override { return ::fremovexattr(fd, name); }
    int changeOwner(int fd, uid_t owner, gid_t group) override { return ::fchown(fd, owner, group); }
    int changeMode(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
};

} // namespace

// Built on the first call, which C++ makes once even when threads race; the object has no fields,
// so all callers can share it.
SystemCalls& localSystemCalls() {
    static LocalSystemCalls calls;
    return calls;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this check a self-move would close the descriptor and leave the object empty.
    if (this != &other) {
        // Must come before calls is replaced, as the old descriptor has to be closed through its
        // own seam.
        reset();
        fd = other.fd;
        calls = other.calls;
        other.fd = -1;
    }
    return *this;
}

int UniqueFd::close() {
    if (fd < 0) {
        return 0;
    }
    const int closing = fd;
    // Cleared before the call, so a second close or the destructor returns early instead of
    // closing a number the system may have reused.
    fd = -1;
    // The descriptor is gone whatever close says (Linux never leaves it
    // open), so it is never retried.
    return calls->close(closing) == 0 ? 0 : errno;
}

UniqueFd openThrough(SystemCalls& calls, int folder, const std::string& name, int flags, mode_t mode) {
    for (;;) {
        const int fd = calls.openAt(folder, name.c_str(), flags, mode);
        if (fd >= 0) {
            return UniqueFd(fd, calls);
        }
        if (errno != EINTR) {
            // An empty UniqueFd makes no system call when moved or destroyed, so errno still
            // describes the failed open when the caller reads it.
            return UniqueFd();
        }
    }
}

} // namespace detail
} // namespace zippackage
} // namespace opc
