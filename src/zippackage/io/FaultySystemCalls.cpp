/*
 * Passes file-system calls on to target, after decide has logged each one and asked rule whether
 * it is to fail. A nonzero answer is an errno value: the caller gets -1 and target is left out,
 * except in close. One mutex guards the log, the ordinal, the armed switch and the table of open
 * descriptors, and it is released before target runs. That table is kept up to date while disarmed
 * too, so that calls logged later still know how their descriptor was opened.
 */
#include "io/FaultySystemCalls.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

namespace opc {
namespace zippackage {
namespace detail {

// Switching off keeps the log and the ordinal, so arming again carries on from them.
void FaultySystemCalls::arm(bool on) {
    std::lock_guard<std::mutex> guard(mutex);
    armed = on;
}

std::vector<SeamCall> FaultySystemCalls::log() const {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
}

// Calls that were made to fail count too, since decide logs a call before it asks rule.
long FaultySystemCalls::count(SystemCall kind) const {
    std::lock_guard<std::mutex> guard(mutex);
    return static_cast<long>(
        std::count_if(calls.begin(), calls.end(), [kind](const SeamCall& call) { return call.kind == kind; }));
}

// The table of open descriptors stays, because those descriptors outlive the log. The next logged
// call gets ordinal 1.
void FaultySystemCalls::clearLog() {
    std::lock_guard<std::mutex> guard(mutex);
    calls.clear();
    ordinal = 0;
}

// Returns 0 to let the call through, or the errno value to fail with. The mutex is held while rule
// runs, so rule must not call log, count or any other member that locks it.
int FaultySystemCalls::decide(SystemCall kind, int fd, const char* name, const char* from, int flags) {
    std::lock_guard<std::mutex> guard(mutex);
    if (!armed) {
        return 0;
    }
    SeamCall call;
    call.kind = kind;
    call.ordinal = ++ordinal;
    call.fd = fd;
    call.name = name != nullptr ? name : "";
    call.from = from != nullptr ? from : "";
    call.flags = flags;
    // AT_FDCWD and descriptors that were not opened through openAt are not in the table, which
    // leaves both marks false.
    const auto known = opened.find(fd);
    call.onFolder = known != opened.end() && known->second.folder;
    call.openedByPath = known != opened.end() && known->second.byPath;
    calls.push_back(call);
    const int error = rule ? rule(call) : 0;
    if (error != 0) {
        errno = error;
    }
    return error;
}

void FaultySystemCalls::noteOpened(int fd, int folder, int flags) {
    if (fd < 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(mutex);
    // O_TMPFILE carries the O_DIRECTORY bit, but makes a file.
    const bool isFolder = (flags & O_DIRECTORY) != 0 && (flags & O_TMPFILE) != O_TMPFILE;
    // Assigning replaces an entry left under a number that the system has handed out again. A file
    // opened relative to AT_FDCWD is marked byPath, a folder never is.
    opened[fd] = Opened{isFolder, folder == AT_FDCWD && !isFolder};
}

int FaultySystemCalls::openAt(int folder, const char* name, int flags, mode_t mode) {
    if (decide(SystemCall::OpenAt, folder, name, nullptr, flags) != 0) {
        return -1;
    }
    const int fd = target.openAt(folder, name, flags, mode);
    // Updating the table may allocate and so change errno, which the caller reads after a failed
    // open.
    const int error = errno;
    noteOpened(fd, folder, flags);
    errno = error;
    return fd;
}

int FaultySystemCalls::close(int fd) {
    // Comes before the erase, so that the logged call still carries the descriptor's marks.
    const int fault = decide(SystemCall::Close, fd, nullptr);
    {
        // Erased before the real close: once the number is free, another thread's openAt may get
        // it, and a later erase would drop that new entry.
        std::lock_guard<std::mutex> guard(mutex);
        opened.erase(fd);
    }
    // The descriptor goes even when the close is made to fail, as it does
    // on Linux.
    const int result = target.close(fd);
    // Set again because target.close may have overwritten the errno from decide.
    if (fault != 0) {
        errno = fault;
        return -1;
    }
    return result;
}

ssize_t FaultySystemCalls::readAt(int fd, void* out, std::size_t size, off_t offset) {
    return decide(SystemCall::ReadAt, fd, nullptr) != 0 ? -1 : target.readAt(fd, out, size, offset);
}

// A fault fails the whole write before any byte reaches target; a short count can come only from
// target itself.
ssize_t FaultySystemCalls::writeAt(int fd, const void* bytes, std::size_t size, off_t offset) {
    return decide(SystemCall::WriteAt, fd, nullptr) != 0 ? -1 : target.writeAt(fd, bytes, size, offset);
}

// Logged under the destination descriptor; the source does not appear in the log.
ssize_t FaultySystemCalls::copyRange(int from, loff_t* fromOffset, int to, loff_t* toOffset, std::size_t size) {
    return decide(SystemCall::CopyRange, to, nullptr) != 0 ? -1
                                                           : target.copyRange(from, fromOffset, to, toOffset, size);
}

int FaultySystemCalls::examine(int fd, struct stat* info) {
    return decide(SystemCall::Examine, fd, nullptr) != 0 ? -1 : target.examine(fd, info);
}

int FaultySystemCalls::examineAt(int folder, const char* name, struct stat* info, int flags) {
    return decide(SystemCall::ExamineAt, folder, name, nullptr, flags) != 0
               ? -1
               : target.examineAt(folder, name, info, flags);
}

int FaultySystemCalls::examineFileSystem(int fd, struct statfs* info) {
    return decide(SystemCall::ExamineFileSystem, fd, nullptr) != 0 ? -1 : target.examineFileSystem(fd, info);
}

int FaultySystemCalls::truncate(int fd, off_t size) {
    return decide(SystemCall::Truncate, fd, nullptr) != 0 ? -1 : target.truncate(fd, size);
}

int FaultySystemCalls::sync(int fd) {
    return decide(SystemCall::Sync, fd, nullptr) != 0 ? -1 : target.sync(fd);
}

int FaultySystemCalls::startWriteback(int fd, off_t offset, off_t size) {
    return decide(SystemCall::StartWriteback, fd, nullptr) != 0 ? -1 : target.startWriteback(fd, offset, size);
}

// Logged under the destination folder, with the new name as name and the old one as from. The
// source folder is not logged.
int FaultySystemCalls::linkAt(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    return decide(SystemCall::LinkAt, toFolder, to, from, flags) != 0
               ? -1
               : target.linkAt(fromFolder, from, toFolder, to, flags);
}

int FaultySystemCalls::renameAt(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    return decide(SystemCall::RenameAt, toFolder, to, from, static_cast<int>(flags)) != 0
               ? -1
               : target.renameAt(fromFolder, from, toFolder, to, flags);
}

int FaultySystemCalls::unlinkAt(int folder, const char* name, int flags) {
    return decide(SystemCall::UnlinkAt, folder, name, nullptr, flags) != 0 ? -1 : target.unlinkAt(folder, name, flags);
}

ssize_t FaultySystemCalls::readLinkAt(int folder, const char* name, char* out, std::size_t size) {
    return decide(SystemCall::ReadLinkAt, folder, name) != 0 ? -1 : target.readLinkAt(folder, name, out, size);
}

// The operation is logged as flags, so a rule can tell locking from unlocking.
int FaultySystemCalls::lock(int fd, int operation) {
    return decide(SystemCall::Lock, fd, nullptr, nullptr, operation) != 0 ? -1 : target.lock(fd, operation);
}

ssize_t FaultySystemCalls::listAttributes(int fd, char* out, std::size_t size) {
    return decide(SystemCall::ListAttributes, fd, nullptr) != 0 ? -1 : target.listAttributes(fd, out, size);
}

ssize_t FaultySystemCalls::getAttribute(int fd, const char* name, void* out, std::size_t size) {
    return decide(SystemCall::GetAttribute, fd, name) != 0 ? -1 : target.getAttribute(fd, name, out, size);
}

// Here name is the attribute's, not a path. The flags reach target but not the log.
int FaultySystemCalls::setAttribute(int fd, const char* name, const void* value, std::size_t size, int flags) {
    return decide(SystemCall::SetAttribute, fd, name) != 0 ? -1 : target.setAttribute(fd, name, value, size, flags);
}

int FaultySystemCalls::removeAttribute(int fd, const char* name) {
    return decide(SystemCall::RemoveAttribute, fd, name) != 0 ? -1 : target.removeAttribute(fd, name);
}

int FaultySystemCalls::changeOwner(int fd, uid_t owner, gid_t group) {
    return decide(SystemCall::ChangeOwner, fd, nullptr) != 0 ? -1 : target.changeOwner(fd, owner, group);
}

int FaultySystemCalls::changeMode(int fd, mode_t mode) {
    return decide(SystemCall::ChangeMode, fd, nullptr) != 0 ? -1 : target.changeMode(fd, mode);
}

} // namespace detail
} // namespace zippackage
} // namespace opc
