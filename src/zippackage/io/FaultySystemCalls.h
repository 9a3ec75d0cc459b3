// A wrapper of the seam that logs each call and fails the ones a test picks.
//
// Used by the tests (and the fuzzers) in place of the local system: a clean
// run logs its calls, each with its kind and ordinal; a later run fails each
// logged call in turn. A call added to the library is then covered without
// anyone adding it to a list.
//
// Thread safety: calls may come from any thread (the compression threads
// write the archive); the log and the rule are consulted under one mutex, and
// the rule must not call back into the wrapper.
#pragma once

#include "io/SystemCalls.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace opc {
namespace zippackage {
namespace detail {

// One call as the wrapper saw it, before it was made.
struct SeamCall {
    SystemCall kind = SystemCall::OpenAt;
    long ordinal = 0;      // 1 for the first call seen while armed
    int fd = -1;           // the descriptor called on (the folder for *At calls)
    std::string name;      // the name argument, if any (the new name of a link or rename)
    std::string from;      // the old name of a link or a rename
    int flags = 0;         // the open, link, rename, unlink or lock flags
    bool onFolder = false; // fd is a folder this wrapper saw opened
    // fd is a file opened by path (the archive files); false for those the
    // replacement opens relative to a folder.
    bool openedByPath = false;
};

class FaultySystemCalls : public SystemCallsWrapper {
public:
    explicit FaultySystemCalls(SystemCalls& target = localSystemCalls()) : SystemCallsWrapper(target) {}

    // Told each call seen while armed; returns the errno to fail it with, or
    // 0 to let it run. Empty: every call runs.
    std::function<int(const SeamCall&)> rule;
    // Whether calls are counted, logged and given to the rule.
    void arm(bool on);
    // The calls seen while armed, in order.
    std::vector<SeamCall> log() const;
    // The number of logged calls of a kind.
    long count(SystemCall kind) const;
    // Forgets the log and starts the ordinals at 1 again.
    void clearLog();

    int openAt(int folder, const char* name, int flags, mode_t mode) override;
    int close(int fd) override;
    ssize_t readAt(int fd, void* out, std::size_t size, off_t offset) override;
    ssize_t writeAt(int fd, const void* bytes, std::size_t size, off_t offset) override;
    ssize_t copyRange(int from, loff_t* fromOffset, int to, loff_t* toOffset, std::size_t size) override;
    int examine(int fd, struct stat* info) override;
    int examineAt(int folder, const char* name, struct stat* info, int flags) override;
    int examineFileSystem(int fd, struct statfs* info) override;
    int truncate(int fd, off_t size) override;
    int sync(int fd) override;
    int startWriteback(int fd, off_t offset, off_t size) override;
    int linkAt(int fromFolder, const char* from, int toFolder, const char* to, int flags) override;
    int renameAt(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) override;
    int unlinkAt(int folder, const char* name, int flags) override;
    ssize_t readLinkAt(int folder, const char* name, char* out, std::size_t size) override;
    int lock(int fd, int operation) override;
    ssize_t listAttributes(int fd, char* out, std::size_t size) override;
    ssize_t getAttribute(int fd, const char* name, void* out, std::size_t size) override;
    int setAttribute(int fd, const char* name, const void* value, std::size_t size, int flags) override;
    int removeAttribute(int fd, const char* name) override;
    int changeOwner(int fd, uid_t owner, gid_t group) override;
    int changeMode(int fd, mode_t mode) override;

private:
    struct Opened {
        bool folder = false;
        bool byPath = false;
    };
    // 0 to make the call, else the errno it fails with (errno is set).
    int decide(SystemCall kind, int fd, const char* name, const char* from = nullptr, int flags = 0);
    void noteOpened(int fd, int folder, int flags);

    mutable std::mutex mutex;
    bool armed = true;
    long ordinal = 0;
    std::vector<SeamCall> calls;
    std::map<int, Opened> opened;
};

} // namespace detail
} // namespace zippackage
} // namespace opc
