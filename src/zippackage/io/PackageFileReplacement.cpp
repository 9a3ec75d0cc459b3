#include "io/PackageFileReplacement.h"

#include "base/ZipError.h"
#include "io/File.h"

#include <opc/core/Exception.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <sys/file.h>
#include <sys/random.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace opc {
namespace zippackage {
namespace detail {

namespace {

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int maximumLinks = 40;
// How long a commit waits for the lock of the package file. Another
// process's commit holds it only for its check, backup and rename, a few
// milliseconds; flock needs no more than read access, so anyone who may read
// the package can take it too, and a reader that keeps it must not stall a
// save for long: the commit then fails, saying the package is locked by
// another process.
constexpr auto lockPatience = std::chrono::seconds(5);
// Room left in a file name for the hidden temporary name's dot, random part
// and ending.
constexpr std::size_t hiddenNameRoom = 200;
constexpr int nameAttempts = 16;
constexpr int backupAttempts = 5;
constexpr mode_t permissionBits = 07777;

// The access ACL, which the kernel keeps as an extended attribute: the
// group bits of a file that has one are the ACL's mask, so without it they
// would grant the owning group what the ACL may have denied.
const char* const accessAclAttribute = "system.posix_acl_access";
// File capabilities are never carried to a new file (the kernel drops them
// on every write, too).
const char* const capabilityAttribute = "security.capability";

bool unsupported(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP;
}

// Reads what get(buffer, size) returns (the size of the attribute list, or
// of one value) into out, growing it while it comes back too small; 0, or
// the errno of the failure.
template <typename Get> int readSized(Get get, std::vector<char>& out) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t wanted = get(nullptr, 0);
        if (wanted < 0) {
            return errno;
        }
        out.resize(static_cast<std::size_t>(wanted));
        if (wanted == 0) {
            return 0;
        }
        const ssize_t got = get(out.data(), out.size());
        if (got >= 0) {
            out.resize(static_cast<std::size_t>(got));
            return 0;
        }
        if (errno != ERANGE) {
            return errno;
        }
    }
    return ERANGE;
}

boost::system::error_code permissionDenied() {
    return boost::system::error_code(EACCES, boost::system::generic_category());
}

// The reason is there for a caller to read; the message says it in words
// already, so the cause adds none.
opc::Exception packageChanged() {
    return opc::Exception(message::packageChangedSinceOpened,
                          boost::system::error_code(ECANCELED, boost::system::generic_category()),
                          opc::FailureCause{opc::FailureReason::ChangedMeanwhile, 0, ""});
}

// Splits a path into its folder ("." for none, "/" for the root) and its last
// component.
std::pair<std::string, std::string> splitPath(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// The folder part of a path as it is to be joined with a relative name.
std::string folderOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool procFdMounted(SystemCalls& calls) {
    struct stat info {};
    return calls.examineAt(AT_FDCWD, "/proc/self/fd", &info, 0) == 0 && S_ISDIR(info.st_mode);
}

std::string procFdName(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Random letters and digits for a name that others cannot guess.
std::string randomText(std::size_t length) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[32];
    if (length > sizeof bytes || ::getrandom(bytes, length, 0) != static_cast<ssize_t>(length)) {
        std::random_device device;
        for (std::size_t i = 0; i < length && i < sizeof bytes; ++i) {
            bytes[i] = static_cast<unsigned char>(device());
        }
    }
    std::string text;
    for (std::size_t i = 0; i < length && i < sizeof bytes; ++i) {
        text.push_back(alphabet[bytes[i] % (sizeof alphabet - 1)]);
    }
    return text;
}

// ".doc.zip.<random>.tmp" for doc.zip: hidden, and plainly a leftover of it.
std::string hiddenNameFor(const std::string& name) {
    return "." + name.substr(0, hiddenNameRoom) + "." + randomText(12) + ".tmp";
}

// The process's file-creation mask, read without changing it (other
// threads may create files meanwhile) where the system says it.
mode_t currentUmask(SystemCalls& calls) {
    const UniqueFd status = openThrough(calls, AT_FDCWD, "/proc/self/status", O_RDONLY | O_CLOEXEC);
    char text[4096];
    const ssize_t length = status ? calls.readAt(status.get(), text, sizeof text - 1, 0) : -1;
    if (length > 0) {
        text[length] = '\0';
        if (const char* line = std::strstr(text, "\nUmask:")) {
            return static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8));
        }
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// Whether the kernel's protected_symlinks rule would follow the link: not
// when another user planted it in a sticky, world-writable folder.
bool trustedLink(const struct stat& link, const struct stat& folder) {
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

bool linksUnsupported(int error) {
    // EPERM: the file system has no hard links, or protected_hardlinks
    // refuses a link to a file of another user; EMLINK: the file has as many
    // links as it may.
    return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == EMLINK || error == ENOSYS;
}

// A failure whose message and code stay fixed, with the errno behind it as
// its cause.
opc::Exception withCause(const char* message, boost::system::error_code code, int error) {
    return opc::Exception(message, code, error != 0 ? opc::systemCause(error) : opc::FailureCause{});
}

// Holds an flock until it goes.
class HeldLock {
public:
    HeldLock() = default;
    HeldLock(SystemCalls& calls, int fd, UniqueFd owned) : calls(&calls), fd(fd), owned(std::move(owned)) {}
    HeldLock& operator=(HeldLock&& other) noexcept {
        if (this != &other) {
            release();
            calls = other.calls;
            fd = std::exchange(other.fd, -1);
            owned = std::move(other.owned);
        }
        return *this;
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() { release(); }

private:
    void release() {
        if (fd >= 0) {
            calls->lock(fd, LOCK_UN);
            fd = -1;
        }
    }

    SystemCalls* calls = nullptr;
    int fd = -1;
    UniqueFd owned;
};

// Takes the lock, waiting while another process holds it, for a while.
HeldLock lockFile(SystemCalls& calls, int fd, UniqueFd owned, const std::string& target) {
    const auto deadline = std::chrono::steady_clock::now() + lockPatience;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        const int error = calls.lock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        if (error == 0) {
            return HeldLock(calls, fd, std::move(owned));
        }
        if (error == EINTR) {
            continue;
        }
        if (error == ENOLCK || error == EOPNOTSUPP || error == EINVAL) {
            // A file system without locks (some network ones): the check
            // still refuses a change made before it, only the instant
            // between the check and the rename goes unguarded.
            return HeldLock();
        }
        if (error == EWOULDBLOCK && std::chrono::steady_clock::now() > deadline) {
            const opc::Exception plain = opc::systemError(message::lockPackage, target, error);
            throw opc::Exception(plain.what(), plain.code(),
                                 opc::FailureCause{opc::FailureReason::SystemCall, error, "locked by another process"});
        }
        if (error != EWOULDBLOCK) {
            throw opc::systemError(message::lockPackage, target, error);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

} // namespace

FileIdentity FileIdentity::of(const struct stat& info) {
    FileIdentity identity;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    identity.modified = info.st_mtim;
    identity.changed = info.st_ctim;
    return identity;
}

bool FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

struct PackageFileReplacement::Location {
    UniqueFd folder;
    std::string folderPath;
    std::string name;
    std::string target;
    dev_t folderDevice = 0;
    ino_t folderInode = 0;
};

PackageFileReplacement::PackageFileReplacement(std::string nativePath, SystemCalls& calls)
    : path(std::move(nativePath)), calls(calls) {
    procFd = procFdMounted(calls);
    Location location = resolve();
    folder = std::move(location.folder);
    folderPath = std::move(location.folderPath);
    name = std::move(location.name);
    target = std::move(location.target);
    folderDevice = location.folderDevice;
    folderInode = location.folderInode;
}

PackageFileReplacement::~PackageFileReplacement() {
    removeTemporaryFile();
}

PackageFileReplacement::Location PackageFileReplacement::resolve() const {
    Location location;
    auto [folderPart, namePart] = splitPath(path);
    location.folderPath = folderPart;
    location.name = namePart;
    location.target = path;
    auto openFolder = [this](int at, const std::string& folderName) {
        UniqueFd fd = openThrough(calls, at, folderName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (!fd) {
            throw opc::systemError(message::openFolder, folderName, errno);
        }
        return fd;
    };
    location.folder = openFolder(AT_FDCWD, location.folderPath);
    for (int links = 0;; ++links) {
        struct stat info {};
        int error = 0;
        if (calls.examineAt(location.folder.get(), location.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            error = errno;
        }
        struct stat folderInfo {};
        if (error == 0 || error == ENOENT) {
            if (calls.examine(location.folder.get(), &folderInfo) != 0) {
                throw opc::systemError(message::examineFolder, location.folderPath, errno);
            }
            location.folderDevice = folderInfo.st_dev;
            location.folderInode = folderInfo.st_ino;
        }
        if (error == ENOENT) {
            return location;
        }
        if (error != 0) {
            throw opc::systemError(message::examine, location.target, error);
        }
        if (!S_ISLNK(info.st_mode) || !trustedLink(info, folderInfo)) {
            return location;
        }
        if (links == maximumLinks) {
            throw opc::systemError(message::followLinksOf, path, ELOOP);
        }
        std::string text(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 256) + 1, '\0');
        const ssize_t length = calls.readLinkAt(location.folder.get(), location.name.c_str(), text.data(), text.size());
        if (length < 0 || static_cast<std::size_t>(length) >= text.size()) {
            throw opc::systemError(message::readLink, location.target, length < 0 ? errno : ENAMETOOLONG);
        }
        text.resize(static_cast<std::size_t>(length));
        auto [linkFolder, linkName] = splitPath(text);
        if (linkName.empty() || linkName == "." || linkName == "..") {
            throw opc::systemError(message::followLink, location.target, EISDIR);
        }
        const bool absolute = text.front() == '/';
        location.target = absolute ? text : folderOf(location.target) + text;
        if (text.find('/') != std::string::npos) {
            location.folder = openFolder(absolute ? AT_FDCWD : location.folder.get(), linkFolder);
            location.folderPath = splitPath(location.target).first;
        }
        location.name = linkName;
    }
}

void PackageFileReplacement::refuseAnythingButAFile() const {
    struct stat info {};
    if (calls.examineAt(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // Nothing there (a new package), or a failure the commit's own
        // examination reports.
        return;
    }
    // A link left at the path here is one that resolve() would not follow
    // (planted by another user in a shared folder): the commit replaces the
    // link itself, as it always did.
    if (S_ISLNK(info.st_mode)) {
        return;
    }
    if (const char* kind = kindOfNonFile(info.st_mode)) {
        const int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        throw opc::Exception(
            std::string(message::notRegularFile) + " '" + target + "'",
            boost::system::error_code(error, boost::system::generic_category()),
            opc::FailureCause{opc::FailureReason::SystemCall, error, std::string("the path names ") + kind});
    }
}

void PackageFileReplacement::openPackageFile() {
    // Only a regular file is read, and the open never waits on a FIFO.
    struct stat info {};
    UniqueFd file = openPackageFileForReading(calls, folder.get(), name, O_NOFOLLOW, info);
    const int openError = errno;
    if (!file && (openError == ENOENT || openError == ELOOP)) {
        throw opc::Exception(message::packageDoesNotExist,
                             boost::system::error_code(ENOENT, boost::system::generic_category()));
    }
    if (!file) {
        throw opc::systemError(message::openForReading, target, openError);
    }
    packageFile = std::move(file);
    opened = FileIdentity::of(info);
}

std::string PackageFileReplacement::readableName() const {
    if (!packageFile) {
        throw std::logic_error("the package file is not open");
    }
    return procFd ? procFdName(packageFile.get()) : target;
}

int PackageFileReplacement::createTemporaryFile() {
    removeTemporaryFile();
    committed = false;
    int error = EOPNOTSUPP;
    if (procFd) {
        temporary = openThrough(calls, folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (temporary) {
            unnamed = true;
            return temporary.get();
        }
        error = errno;
    }
    // File systems without O_TMPFILE say so in one of these ways.
    if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL && error != ENOENT) {
        throw opc::systemError(message::createTemporaryIn, folderPath, error);
    }
    for (int attempt = 0;; ++attempt) {
        const std::string hidden = hiddenNameFor(name);
        temporary = openThrough(calls, folder.get(), hidden, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (temporary) {
            temporaryName = hidden;
            unnamed = false;
            temporaryNote.emplace(folder.get(), temporaryName);
            return temporary.get();
        }
        error = errno;
        if (error != EEXIST || attempt + 1 == nameAttempts) {
            throw opc::systemError(message::createTemporaryIn, folderPath, error);
        }
    }
}

std::string PackageFileReplacement::temporaryFileName() const {
    if (!temporary) {
        throw std::logic_error("there is no temporary file");
    }
    if (procFd) {
        return procFdName(temporary.get());
    }
    return folderOf(target) + temporaryName;
}

void PackageFileReplacement::removeTemporaryFile() {
    if (!temporaryName.empty() && folder) {
        calls.unlinkAt(folder.get(), temporaryName.c_str(), 0);
    }
    temporaryName.clear();
    temporaryNote.reset();
    temporary.reset();
}

int PackageFileReplacement::attributeSource(const std::optional<struct stat>& replaced, UniqueFd& openedFile) const {
    if (!replaced) {
        return -1;
    }
    if (packageFile) {
        return packageFile.get();
    }
    openedFile = openThrough(calls, folder.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (!openedFile || calls.examine(openedFile.get(), &info) != 0 || info.st_dev != replaced->st_dev ||
        info.st_ino != replaced->st_ino) {
        // A file this process cannot read keeps its attributes to itself.
        return -1;
    }
    return openedFile.get();
}

void PackageFileReplacement::copyAttributes(int from) {
    std::vector<char> names;
    int error =
        readSized([this, from](char* out, std::size_t size) { return calls.listAttributes(from, out, size); }, names);
    if (unsupported(error)) {
        return; // no extended attributes on this file system
    }
    if (error != 0) {
        throw withCause(message::getPermissions, permissionDenied(), error);
    }
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size();) {
        const std::string attribute(names.data() + at, ::strnlen(names.data() + at, names.size() - at));
        at += attribute.size() + 1;
        if (attribute.empty() || attribute == capabilityAttribute) {
            continue;
        }
        // The access ACL must come along, or the new file would grant more
        // than the old one did; the others (user attributes, a security
        // label, trusted ones that need privilege) come where the process
        // may set them.
        const bool required = attribute == accessAclAttribute;
        error = readSized(
            [this, from, &attribute](char* out, std::size_t size) {
                return calls.getAttribute(from, attribute.c_str(), out, size);
            },
            value);
        if (error == ENODATA) {
            continue; // gone since it was listed
        }
        if (error != 0) {
            if (required) {
                throw withCause(message::getPermissions, permissionDenied(), error);
            }
            continue;
        }
        error = calls.setAttribute(temporary.get(), attribute.c_str(), value.data(), value.size(), 0) != 0 ? errno : 0;
        if (error != 0 && required) {
            throw withCause(message::setPermissions, permissionDenied(), error);
        }
    }
}

void PackageFileReplacement::chooseOwnerAndMode(const std::optional<struct stat>& replaced, int attributesFrom) {
    mode_t mode = 0666 & ~currentUmask(calls);
    if (replaced) {
        mode = replaced->st_mode & permissionBits;
        bool ownerKept = replaced->st_uid == ::geteuid();
        bool groupKept = replaced->st_gid == ::getegid();
        // False where the process may not give the file that owner (EPERM,
        // or EINVAL for one its user namespace cannot name); any other
        // failure fails the commit.
        auto setOwner = [this](uid_t owner, gid_t group) {
            if (calls.changeOwner(temporary.get(), owner, group) == 0) {
                return true;
            }
            const int error = errno;
            if (error != EPERM && error != EINVAL) {
                throw withCause(message::setPermissions, permissionDenied(), error);
            }
            return false;
        };
        if (!ownerKept || !groupKept) {
            if (setOwner(replaced->st_uid, replaced->st_gid)) {
                ownerKept = groupKept = true;
            } else if (!groupKept && setOwner(static_cast<uid_t>(-1), replaced->st_gid)) {
                groupKept = true;
            }
        }
        // A program that runs as the file's owner or group must not come to
        // run as someone else.
        if (!ownerKept) {
            mode &= ~(S_ISUID | S_ISGID);
        }
        if (!groupKept) {
            mode &= ~S_ISGID;
        }
    }
    if (replaced) {
        // A default ACL of the folder gave the new file an access ACL that
        // the old file may not have had: it goes before the mode is set, so
        // that the group bits mean the owning group again. The old file's
        // own ACL, if any, comes back with its attributes.
        const int error = calls.removeAttribute(temporary.get(), accessAclAttribute) != 0 ? errno : 0;
        if (error != 0 && error != ENODATA && !unsupported(error)) {
            throw withCause(message::setPermissions, permissionDenied(), error);
        }
    }
    if (calls.changeMode(temporary.get(), mode) != 0) {
        throw withCause(message::setPermissions, permissionDenied(), errno);
    }
    if (attributesFrom >= 0) {
        copyAttributes(attributesFrom);
    }
}

void PackageFileReplacement::checkUnchanged(const std::optional<struct stat>& now) const {
    if (opened && (!now || !S_ISREG(now->st_mode) || FileIdentity::of(*now) != *opened)) {
        throw packageChanged();
    }
}

void PackageFileReplacement::refuseIfWrittenSinceOpened() const {
    if (!opened || !packageFile) {
        return;
    }
    // The file opened, written to in place; or the path, now naming another
    // file (saved over by another program), or none. A link or a folder at
    // the path is left to the commit's check under the lock.
    struct stat info {};
    if (calls.examine(packageFile.get(), &info) != 0 || FileIdentity::of(info) != *opened) {
        throw packageChanged();
    }
    const int found = calls.examineAt(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    if (found == ENOENT || (found == 0 && S_ISREG(info.st_mode) && FileIdentity::of(info) != *opened)) {
        throw packageChanged();
    }
    if (found != 0) {
        throw opc::systemError(message::examine, target, found);
    }
}

bool PackageFileReplacement::copyIntoBackup(const std::string& candidate, const struct stat& present, int& error) {
    // The file that is backed up is the one checked under the lock: the one
    // opened for reading, or the one at the name when it is that same file.
    UniqueFd opening;
    int from = packageFile ? packageFile.get() : -1;
    if (from < 0) {
        opening = openThrough(calls, folder.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat info {};
        if (!opening || calls.examine(opening.get(), &info) != 0) {
            error = errno;
            return false;
        }
        if (info.st_dev != present.st_dev || info.st_ino != present.st_ino) {
            error = ECANCELED;
            return false;
        }
        from = opening.get();
    }
    UniqueFd copy =
        openThrough(calls, folder.get(), candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!copy) {
        error = errno;
        return false;
    }
    auto failed = [&](int failure) {
        error = failure;
        copy.reset();
        calls.unlinkAt(folder.get(), candidate.c_str(), 0);
        return false;
    };
    std::vector<char> buffer(1 << 20);
    off_t done = 0;
    while (done < present.st_size) {
        const std::size_t piece =
            static_cast<std::size_t>(std::min<off_t>(present.st_size - done, static_cast<off_t>(buffer.size())));
        const ssize_t n = calls.readAt(from, buffer.data(), piece, done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return failed(n < 0 ? errno : EIO);
        }
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = calls.writeAt(copy.get(), buffer.data() + written, static_cast<std::size_t>(n - written),
                                            done + written);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                return failed(w < 0 ? errno : EIO);
            }
            written += w;
        }
        done += n;
    }
    // The backup is the old file's bytes with its permission bits (no
    // setuid or setgid: the copy's owner is this process), and on disk before
    // the path is given to the new file.
    if (calls.changeMode(copy.get(), present.st_mode & 0777) != 0 || calls.sync(copy.get()) != 0) {
        return failed(errno);
    }
    if (const int closeError = copy.close()) {
        return failed(closeError);
    }
    error = 0;
    return true;
}

std::string PackageFileReplacement::makeBackup(const std::string& suffix, const struct stat& present) {
    const std::string base = name + suffix;
    // The backup kept by the previous commit gives way to this one, as an
    // editor's single backup does; should it not go, a numbered name is used.
    struct stat previous {};
    if (calls.examineAt(folder.get(), base.c_str(), &previous, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(previous.st_mode)) {
        calls.unlinkAt(folder.get(), base.c_str(), 0);
    }
    int error = 0;
    for (int attempt = 1; attempt <= backupAttempts; ++attempt) {
        const std::string candidate = attempt == 1 ? base : base + std::to_string(attempt);
        error = calls.linkAt(folder.get(), name.c_str(), folder.get(), candidate.c_str(), 0) == 0 ? 0 : errno;
        if (error == EEXIST) {
            // A link at the name is no backup of ours but one that someone
            // planted there: it goes (unfollowed), and the name is used.
            struct stat taken {};
            if (calls.examineAt(folder.get(), candidate.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(taken.st_mode) && calls.unlinkAt(folder.get(), candidate.c_str(), 0) == 0) {
                error = calls.linkAt(folder.get(), name.c_str(), folder.get(), candidate.c_str(), 0) == 0 ? 0 : errno;
            }
        }
        if (error != 0 && linksUnsupported(error)) {
            // Where the kernel refuses the link (no hard links here, a file
            // of another user under protected_hardlinks, too many links) the
            // backup is a copy: the package file never leaves its name, so a
            // reader always finds a file there, and a crash leaves one.
            // A copy that fails for any reason but a taken name would fail
            // under the next name too (a full disk, an unreadable file).
            if (!copyIntoBackup(candidate, present, error) && error != EEXIST) {
                throw opc::systemError(message::makeBackup, folderOf(target) + candidate, error);
            }
        }
        if (error == 0) {
            return candidate;
        }
        if (attempt == backupAttempts) {
            throw opc::systemError(message::makeBackup, folderOf(target) + candidate, error);
        }
    }
    throw std::logic_error("unreachable");
}

void PackageFileReplacement::putInPlace() {
    if (unnamed) {
        for (int attempt = 0;; ++attempt) {
            const std::string hidden = hiddenNameFor(name);
            int error = calls.linkAt(temporary.get(), "", folder.get(), hidden.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
            if (error == ENOENT || error == EPERM) {
                // Without the capability that AT_EMPTY_PATH asks for, the
                // descriptor's entry in /proc names the file as well.
                error = calls.linkAt(AT_FDCWD, procFdName(temporary.get()).c_str(), folder.get(), hidden.c_str(),
                                     AT_SYMLINK_FOLLOW) == 0
                            ? 0
                            : errno;
            }
            if (error == 0) {
                temporaryName = hidden;
                temporaryNote.emplace(folder.get(), temporaryName);
                break;
            }
            if (error != EEXIST || attempt + 1 == nameAttempts) {
                throw opc::systemError(message::linkNewPackageInto, folderPath, error);
            }
        }
    }
    if (calls.renameAt(folder.get(), temporaryName.c_str(), folder.get(), name.c_str(), 0) != 0) {
        throw opc::systemError(message::renameNewPackageTo, target, errno);
    }
    // The note goes after the rename: the hidden name is gone by then, so a
    // signal in between removes nothing.
    committed = true;
    temporaryName.clear();
    temporaryNote.reset();
}

std::string PackageFileReplacement::commit(const std::string& backupSuffix) {
    if (!temporary) {
        throw std::logic_error("there is no temporary file");
    }
    std::string keptBackup;
    try {
        // The file to be replaced, as it is now.
        std::optional<struct stat> replaced;
        struct stat info {};
        if (packageFile) {
            if (calls.examine(packageFile.get(), &info) != 0) {
                throw withCause(message::getPermissions, permissionDenied(), errno);
            }
            replaced = info;
        } else {
            const int error = calls.examineAt(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
            if (error != 0 && error != ENOENT) {
                throw withCause(message::getPermissions, permissionDenied(), error);
            }
            if (error == 0 && S_ISREG(info.st_mode)) {
                replaced = info;
            }
        }
        refuseAnythingButAFile();
        UniqueFd attributesFile;
        chooseOwnerAndMode(replaced, attributeSource(replaced, attributesFile));
        // The new file is on disk before any name leads to it.
        if (calls.sync(temporary.get()) != 0) {
            throw opc::systemError(message::flushToDisk, target, errno);
        }

        // Under the lock: the check, the backup and the rename.
        HeldLock lock;
        if (packageFile) {
            lock = lockFile(calls, packageFile.get(), UniqueFd(), target);
        } else if (replaced) {
            // A commit of a new package waits for one that another process
            // makes of the file it replaces, so that that commit's check
            // sees this one's file.
            UniqueFd current = openThrough(calls, folder.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (current) {
                const int fd = current.get();
                lock = lockFile(calls, fd, std::move(current), target);
            }
        }
        const Location now = resolve();
        std::optional<struct stat> present;
        if (calls.examineAt(now.folder.get(), now.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            present = info;
        }
        if (now.folderDevice != folderDevice || now.folderInode != folderInode || now.name != name) {
            throw packageChanged();
        }
        checkUnchanged(present);
        refuseAnythingButAFile();

        std::string backup;
        if (!backupSuffix.empty() && present && S_ISREG(present->st_mode)) {
            backup = makeBackup(backupSuffix, *present);
        }
        try {
            putInPlace();
        } catch (...) {
            if (!backup.empty()) {
                calls.unlinkAt(folder.get(), backup.c_str(), 0);
            }
            throw;
        }
        if (!backup.empty()) {
            keptBackup = folderOf(target) + backup;
        }
    } catch (...) {
        removeTemporaryFile();
        throw;
    }
    temporary.reset();
    if (calls.sync(folder.get()) != 0) {
        throw opc::systemError(message::flushFolderToDisk, folderPath, errno);
    }
    return keptBackup;
}

} // namespace detail
} // namespace zippackage
} // namespace opc
