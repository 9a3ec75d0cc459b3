// The one seam between the package and the system.
//
// Every system call of the package that touches a file or a folder goes
// through a SystemCalls object: the archive files (File), the replacement of
// the package file (PackageFileReplacement) and the temporary files of
// stream-based packages. A package uses the local system unless a test puts a
// wrapper in its place (FaultySystemCalls), so a fault injected there reaches
// every call, and a call added later is covered the day it is added.
//
// The calls keep the system's contract: a result of -1 with errno set on
// failure. One virtual call per system call: the read windows of File answer
// small reads without reaching the seam.
//
// Thread safety: the local system is safe from any thread; a wrapper says.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <cstddef>
#include <string>

namespace opc {
namespace zippackage {
namespace detail {

// The kinds of call, for a wrapper's log.
enum class SystemCall {
    OpenAt,
    Close,
    ReadAt,
    WriteAt,
    CopyRange,
    Examine,
    ExamineAt,
    ExamineFileSystem,
    Truncate,
    Sync,
    StartWriteback,
    LinkAt,
    RenameAt,
    UnlinkAt,
    ReadLinkAt,
    Lock,
    ListAttributes,
    GetAttribute,
    SetAttribute,
    RemoveAttribute,
    ChangeOwner,
    ChangeMode,
};

class SystemCalls {
public:
    virtual ~SystemCalls() = default;

    // openat(2); AT_FDCWD as folder for a path.
    virtual int openAt(int folder, const char* name, int flags, mode_t mode) = 0;
    virtual int close(int fd) = 0;
    // pread(2) / pwrite(2): one call each, short counts as the system gives.
    virtual ssize_t readAt(int fd, void* out, std::size_t size, off_t offset) = 0;
    virtual ssize_t writeAt(int fd, const void* bytes, std::size_t size, off_t offset) = 0;
    // copy_file_range(2) with flags 0.
    virtual ssize_t copyRange(int from, loff_t* fromOffset, int to, loff_t* toOffset, std::size_t size) = 0;
    // fstat(2), fstatat(2), fstatfs(2).
    virtual int examine(int fd, struct stat* info) = 0;
    virtual int examineAt(int folder, const char* name, struct stat* info, int flags) = 0;
    virtual int examineFileSystem(int fd, struct statfs* info) = 0;
    virtual int truncate(int fd, off_t size) = 0;
    // fsync(2), of a file or a folder.
    virtual int sync(int fd) = 0;
    // sync_file_range(2) with SYNC_FILE_RANGE_WRITE.
    virtual int startWriteback(int fd, off_t offset, off_t size) = 0;
    virtual int linkAt(int fromFolder, const char* from, int toFolder, const char* to, int flags) = 0;
    // renameat2(2); flags 0 is renameat(2).
    virtual int renameAt(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) = 0;
    virtual int unlinkAt(int folder, const char* name, int flags) = 0;
    virtual ssize_t readLinkAt(int folder, const char* name, char* out, std::size_t size) = 0;
    // flock(2).
    virtual int lock(int fd, int operation) = 0;
    // flistxattr, fgetxattr, fsetxattr, fremovexattr (extended attributes,
    // the access ACL among them).
    virtual ssize_t listAttributes(int fd, char* out, std::size_t size) = 0;
    virtual ssize_t getAttribute(int fd, const char* name, void* out, std::size_t size) = 0;
    virtual int setAttribute(int fd, const char* name, const void* value, std::size_t size, int flags) = 0;
    virtual int removeAttribute(int fd, const char* name) = 0;
    // fchown(2), fchmod(2).
    virtual int changeOwner(int fd, uid_t owner, gid_t group) = 0;
    virtual int changeMode(int fd, mode_t mode) = 0;
};

// The local system's calls; lives as long as the process.
SystemCalls& localSystemCalls();

// Forwards every call to a target: a wrapper overrides the calls it watches
// (leveldb's EnvWrapper).
class SystemCallsWrapper : public SystemCalls {
public:
    explicit SystemCallsWrapper(SystemCalls& target) : target(target) {}

    int openAt(int folder, const char* name, int flags, mode_t mode) override {
        return target.openAt(folder, name, flags, mode);
    }
    int close(int fd) override { return target.close(fd); }
    ssize_t readAt(int fd, void* out, std::size_t size, off_t offset) override {
        return target.readAt(fd, out, size, offset);
    }
    ssize_t writeAt(int fd, const void* bytes, std::size_t size, off_t offset) override {
        return target.writeAt(fd, bytes, size, offset);
    }
    ssize_t copyRange(int from, loff_t* fromOffset, int to, loff_t* toOffset, std::size_t size) override {
        return target.copyRange(from, fromOffset, to, toOffset, size);
    }
    int examine(int fd, struct stat* info) override { return target.examine(fd, info); }
    int examineAt(int folder, const char* name, struct stat* info, int flags) override {
        return target.examineAt(folder, name, info, flags);
    }
    int examineFileSystem(int fd, struct statfs* info) override { return target.examineFileSystem(fd, info); }
    int truncate(int fd, off_t size) override { return target.truncate(fd, size); }
    int sync(int fd) override { return target.sync(fd); }
    int startWriteback(int fd, off_t offset, off_t size) override { return target.startWriteback(fd, offset, size); }
    int linkAt(int fromFolder, const char* from, int toFolder, const char* to, int flags) override {
        return target.linkAt(fromFolder, from, toFolder, to, flags);
    }
    int renameAt(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) override {
        return target.renameAt(fromFolder, from, toFolder, to, flags);
    }
    int unlinkAt(int folder, const char* name, int flags) override { return target.unlinkAt(folder, name, flags); }
    ssize_t readLinkAt(int folder, const char* name, char* out, std::size_t size) override {
        return target.readLinkAt(folder, name, out, size);
    }
    int lock(int fd, int operation) override { return target.lock(fd, operation); }
    ssize_t listAttributes(int fd, char* out, std::size_t size) override {
        return target.listAttributes(fd, out, size);
    }
    ssize_t getAttribute(int fd, const char* name, void* out, std::size_t size) override {
        return target.getAttribute(fd, name, out, size);
    }
    int setAttribute(int fd, const char* name, const void* value, std::size_t size, int flags) override {
        return target.setAttribute(fd, name, value, size, flags);
    }
    int removeAttribute(int fd, const char* name) override { return target.removeAttribute(fd, name); }
    int changeOwner(int fd, uid_t owner, gid_t group) override { return target.changeOwner(fd, owner, group); }
    int changeMode(int fd, mode_t mode) override { return target.changeMode(fd, mode); }

protected:
    SystemCalls& target;
};

// The one owner of a file descriptor: closes it through the seam it came
// from.
class UniqueFd {
public:
    UniqueFd() = default;
    UniqueFd(int fd, SystemCalls& calls) : fd(fd), calls(&calls) {}
    UniqueFd(UniqueFd&& other) noexcept : fd(other.fd), calls(other.calls) { other.fd = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }
    // Closes the descriptor now; 0, or the errno of a failed close.
    int close();
    void reset() { close(); }

private:
    int fd = -1;
    SystemCalls* calls = nullptr;
};

// Opens name in folder through calls (openat, retried on EINTR); an empty
// UniqueFd with errno set when it fails.
UniqueFd openThrough(SystemCalls& calls, int folder, const std::string& name, int flags, mode_t mode = 0);

} // namespace detail
} // namespace zippackage
} // namespace opc
