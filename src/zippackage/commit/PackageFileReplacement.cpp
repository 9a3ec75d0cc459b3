#include "commit/PackageFileReplacement.h"

#include <opc/core/Exception.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <stdexcept>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/xattr.h>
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
// How long a commit waits for another process's commit of the same file.
constexpr auto lockPatience = std::chrono::seconds(60);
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

opc::Exception packageChanged() {
    return opc::Exception("The package file changed since it was opened",
                          boost::system::error_code(ECANCELED, boost::system::generic_category()));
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

bool procFdMounted() {
    return ::access("/proc/self/fd", X_OK) == 0;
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
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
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
    // refuses a link to a file of another user.
    return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == EMLINK || error == ENOSYS;
}

// Holds an flock until it goes.
class HeldLock {
public:
    HeldLock() = default;
    HeldLock(int fd, UniqueFd owned) : fd(fd), owned(std::move(owned)) {}
    HeldLock(HeldLock&& other) noexcept : fd(std::exchange(other.fd, -1)), owned(std::move(other.owned)) {}
    HeldLock& operator=(HeldLock&& other) noexcept {
        if (this != &other) {
            release();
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
            ::flock(fd, LOCK_UN);
            fd = -1;
        }
    }

    int fd = -1;
    UniqueFd owned;
};

// Takes the lock, waiting while another process holds it, for a while.
HeldLock lockFile(int fd, UniqueFd owned, const std::string& target, int injected) {
    const auto deadline = std::chrono::steady_clock::now() + lockPatience;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        const int error = injected != 0 ? injected : (::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno);
        if (error == 0) {
            return HeldLock(fd, std::move(owned));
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
        if (error != EWOULDBLOCK || std::chrono::steady_clock::now() > deadline) {
            throw opc::systemError("Could not lock", target, error);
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
    return identity;
}

bool FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

void UniqueFd::reset(int replacement) {
    if (fd >= 0) {
        ::close(fd);
    }
    fd = replacement;
}

struct PackageFileReplacement::Location {
    UniqueFd folder;
    std::string folderPath;
    std::string name;
    std::string target;
    dev_t folderDevice = 0;
    ino_t folderInode = 0;
};

PackageFileReplacement::PackageFileReplacement(std::string nativePath, ReplacementFaultHook faultHook)
    : path(std::move(nativePath)), hook(std::move(faultHook)) {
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

int PackageFileReplacement::fail(ReplacementCall call) const {
    return hook ? hook(call) : 0;
}

PackageFileReplacement::Location PackageFileReplacement::resolve() const {
    Location location;
    auto [folderPart, namePart] = splitPath(path);
    location.folderPath = folderPart;
    location.name = namePart;
    location.target = path;
    auto openFolder = [this](int at, const std::string& folderName) {
        const int error = fail(ReplacementCall::OpenFolder);
        const int fd = error != 0 ? -1 : ::openat(at, folderName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            throw opc::systemError("Could not open folder", folderName, error != 0 ? error : errno);
        }
        return UniqueFd(fd);
    };
    location.folder = openFolder(AT_FDCWD, location.folderPath);
    for (int links = 0;; ++links) {
        struct stat info {};
        int error = fail(ReplacementCall::Examine);
        if (error == 0 && ::fstatat(location.folder.get(), location.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            error = errno;
        }
        struct stat folderInfo {};
        if (error == 0 || error == ENOENT) {
            if (::fstat(location.folder.get(), &folderInfo) != 0) {
                throw opc::systemError("Could not examine folder", location.folderPath, errno);
            }
            location.folderDevice = folderInfo.st_dev;
            location.folderInode = folderInfo.st_ino;
        }
        if (error == ENOENT) {
            return location;
        }
        if (error != 0) {
            throw opc::systemError("Could not examine", location.target, error);
        }
        if (!S_ISLNK(info.st_mode) || !trustedLink(info, folderInfo)) {
            return location;
        }
        if (links == maximumLinks) {
            throw opc::systemError("Could not follow the links of", path, ELOOP);
        }
        std::string text(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 256) + 1, '\0');
        error = fail(ReplacementCall::ReadLink);
        const ssize_t length =
            error != 0 ? -1 : ::readlinkat(location.folder.get(), location.name.c_str(), text.data(), text.size());
        if (length < 0 || static_cast<std::size_t>(length) >= text.size()) {
            throw opc::systemError("Could not read the link", location.target,
                                   error != 0 ? error : (length < 0 ? errno : ENAMETOOLONG));
        }
        text.resize(static_cast<std::size_t>(length));
        auto [linkFolder, linkName] = splitPath(text);
        if (linkName.empty() || linkName == "." || linkName == "..") {
            throw opc::systemError("Could not follow the link", location.target, EISDIR);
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

void PackageFileReplacement::openPackageFile() {
    const int error = fail(ReplacementCall::OpenPackage);
    const int fd =
        error != 0 ? -1 : ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int openError = error != 0 ? error : errno;
    if (fd < 0 && (openError == ENOENT || openError == ELOOP)) {
        throw opc::Exception("Package does not exist",
                             boost::system::error_code(ENOENT, boost::system::generic_category()));
    }
    if (fd < 0) {
        throw opc::systemError("Could not open for reading", target, openError);
    }
    UniqueFd file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        throw opc::systemError("Could not examine", target, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        throw opc::Exception("Package does not exist",
                             boost::system::error_code(ENOENT, boost::system::generic_category()));
    }
    packageFile = std::move(file);
    opened = FileIdentity::of(info);
}

std::string PackageFileReplacement::readableName() const {
    if (!packageFile) {
        throw std::logic_error("the package file is not open");
    }
    return procFdMounted() ? procFdName(packageFile.get()) : target;
}

int PackageFileReplacement::createTemporaryFile() {
    removeTemporaryFile();
    committed = false;
    int error = fail(ReplacementCall::CreateUnnamed);
    if (error == 0 && procFdMounted()) {
        const int fd = ::openat(folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            temporary.reset(fd);
            unnamed = true;
            return fd;
        }
        error = errno;
    }
    // File systems without O_TMPFILE say so in one of these ways.
    if (error != 0 && error != EOPNOTSUPP && error != EISDIR && error != EINVAL && error != ENOENT) {
        throw opc::systemError("Could not create temporary file in", folderPath, error);
    }
    for (int attempt = 0;; ++attempt) {
        const std::string hidden = hiddenNameFor(name);
        error = fail(ReplacementCall::CreateNamed);
        const int fd = error != 0 ? -1
                                  : ::openat(folder.get(), hidden.c_str(),
                                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            temporary.reset(fd);
            temporaryName = hidden;
            unnamed = false;
            temporaryNote.emplace(folder.get(), temporaryName);
            return fd;
        }
        error = error != 0 ? error : errno;
        if (error != EEXIST || attempt + 1 == nameAttempts) {
            throw opc::systemError("Could not create temporary file in", folderPath, error);
        }
    }
}

std::string PackageFileReplacement::temporaryFileName() const {
    if (!temporary) {
        throw std::logic_error("there is no temporary file");
    }
    if (procFdMounted()) {
        return procFdName(temporary.get());
    }
    return folderOf(target) + temporaryName;
}

void PackageFileReplacement::removeTemporaryFile() {
    if (!temporaryName.empty() && folder) {
        ::unlinkat(folder.get(), temporaryName.c_str(), 0);
    }
    temporaryName.clear();
    temporaryNote.reset();
    temporary.reset();
}

int PackageFileReplacement::attributeSource(const std::optional<struct stat>& replaced, UniqueFd& opened) const {
    if (!replaced) {
        return -1;
    }
    if (packageFile) {
        return packageFile.get();
    }
    opened = UniqueFd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!opened || ::fstat(opened.get(), &info) != 0 || info.st_dev != replaced->st_dev ||
        info.st_ino != replaced->st_ino) {
        // A file this process cannot read keeps its attributes to itself.
        return -1;
    }
    return opened.get();
}

void PackageFileReplacement::copyAttributes(int from) {
    std::vector<char> names;
    int error = fail(ReplacementCall::ReadAttributes);
    if (error == 0) {
        error = readSized([from](char* out, std::size_t size) { return ::flistxattr(from, out, size); }, names);
    }
    if (unsupported(error)) {
        return; // no extended attributes on this file system
    }
    if (error != 0) {
        throw opc::Exception("Could not get attributes or permissions of existing package", permissionDenied());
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
            [from, &attribute](char* out, std::size_t size) { return ::fgetxattr(from, attribute.c_str(), out, size); },
            value);
        if (error == ENODATA) {
            continue; // gone since it was listed
        }
        if (error != 0) {
            if (required) {
                throw opc::Exception("Could not get attributes or permissions of existing package", permissionDenied());
            }
            continue;
        }
        error = fail(ReplacementCall::WriteAttribute);
        if (error == 0 && ::fsetxattr(temporary.get(), attribute.c_str(), value.data(), value.size(), 0) != 0) {
            error = errno;
        }
        if (error != 0 && required) {
            throw opc::Exception("Could not set attributes or permissions of new package", permissionDenied());
        }
    }
}

void PackageFileReplacement::chooseOwnerAndMode(const std::optional<struct stat>& replaced, int attributesFrom) {
    mode_t mode = 0666 & ~currentUmask();
    if (replaced) {
        mode = replaced->st_mode & permissionBits;
        bool ownerKept = replaced->st_uid == ::geteuid();
        bool groupKept = replaced->st_gid == ::getegid();
        // False where the process may not give the file that owner (EPERM,
        // or EINVAL for one its user namespace cannot name); any other
        // failure fails the commit.
        auto setOwner = [this](uid_t owner, gid_t group) {
            int error = fail(ReplacementCall::SetOwner);
            if (error == 0 && ::fchown(temporary.get(), owner, group) == 0) {
                return true;
            }
            error = error != 0 ? error : errno;
            if (error != EPERM && error != EINVAL) {
                throw opc::Exception("Could not set attributes or permissions of new package", permissionDenied());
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
        int error = fail(ReplacementCall::WriteAttribute);
        if (error == 0 && ::fremovexattr(temporary.get(), accessAclAttribute) != 0) {
            error = errno;
        }
        if (error != 0 && error != ENODATA && !unsupported(error)) {
            throw opc::Exception("Could not set attributes or permissions of new package", permissionDenied());
        }
    }
    const int error = fail(ReplacementCall::SetMode);
    if (error != 0 || ::fchmod(temporary.get(), mode) != 0) {
        throw opc::Exception("Could not set attributes or permissions of new package", permissionDenied());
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
    struct stat info {};
    if (opened && packageFile && (::fstat(packageFile.get(), &info) != 0 || FileIdentity::of(info) != *opened)) {
        throw packageChanged();
    }
}

std::string PackageFileReplacement::makeBackup(const std::string& suffix, bool& byRename) {
    const std::string base = name + suffix;
    // The backup kept by the previous commit gives way to this one, as an
    // editor's single backup does; should it not go, a numbered name is used.
    struct stat previous {};
    if (::fstatat(folder.get(), base.c_str(), &previous, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(previous.st_mode) &&
        fail(ReplacementCall::RemoveOldBackup) == 0) {
        ::unlinkat(folder.get(), base.c_str(), 0);
    }
    int error = 0;
    for (int attempt = 1; attempt <= backupAttempts; ++attempt) {
        const std::string candidate = attempt == 1 ? base : base + std::to_string(attempt);
        error = fail(ReplacementCall::Backup);
        if (error == 0 && ::linkat(folder.get(), name.c_str(), folder.get(), candidate.c_str(), 0) != 0) {
            error = errno;
            // A link at the name is no backup of ours but one that someone
            // planted there: it goes (unfollowed), and the name is used.
            struct stat taken {};
            if (error == EEXIST && ::fstatat(folder.get(), candidate.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(taken.st_mode) && ::unlinkat(folder.get(), candidate.c_str(), 0) == 0 &&
                ::linkat(folder.get(), name.c_str(), folder.get(), candidate.c_str(), 0) == 0) {
                error = 0;
            }
        }
        if (error != 0 && linksUnsupported(error)) {
            // Without hard links the file moves to its backup name, and the
            // path is missing until the new file takes its place.
            error = ::renameat2(folder.get(), name.c_str(), folder.get(), candidate.c_str(), RENAME_NOREPLACE) == 0
                        ? 0
                        : errno;
            byRename = error == 0;
        }
        if (error == 0) {
            return candidate;
        }
        if (attempt == backupAttempts) {
            throw opc::systemError("Could not make backup", folderOf(target) + candidate, error);
        }
    }
    throw std::logic_error("unreachable");
}

void PackageFileReplacement::undoBackup(const std::string& backup, bool byRename) {
    if (byRename) {
        ::renameat(folder.get(), backup.c_str(), folder.get(), name.c_str());
    } else {
        ::unlinkat(folder.get(), backup.c_str(), 0);
    }
}

void PackageFileReplacement::putInPlace() {
    if (unnamed) {
        for (int attempt = 0;; ++attempt) {
            const std::string hidden = hiddenNameFor(name);
            int error = fail(ReplacementCall::LinkIn);
            if (error == 0 && ::linkat(temporary.get(), "", folder.get(), hidden.c_str(), AT_EMPTY_PATH) != 0) {
                // Without the capability that AT_EMPTY_PATH asks for, the
                // descriptor's entry in /proc names the file as well.
                error = ::linkat(AT_FDCWD, procFdName(temporary.get()).c_str(), folder.get(), hidden.c_str(),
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
                throw opc::systemError("Could not link the new package into", folderPath, error);
            }
        }
    }
    int error = fail(ReplacementCall::Rename);
    if (error == 0 && ::renameat(folder.get(), temporaryName.c_str(), folder.get(), name.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        throw opc::systemError("Could not rename the new package to", target, error);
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
            if (::fstat(packageFile.get(), &info) != 0) {
                throw opc::Exception("Could not get attributes or permissions of existing package", permissionDenied());
            }
            replaced = info;
        } else {
            int error = fail(ReplacementCall::Examine);
            if (error == 0 && ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                error = errno;
            }
            if (error != 0 && error != ENOENT) {
                throw opc::Exception("Could not get attributes or permissions of existing package", permissionDenied());
            }
            if (error == 0 && S_ISREG(info.st_mode)) {
                replaced = info;
            }
        }
        UniqueFd attributesFile;
        chooseOwnerAndMode(replaced, attributeSource(replaced, attributesFile));
        // The new file is on disk before any name leads to it.
        int error = fail(ReplacementCall::SyncFile);
        if (error == 0 && ::fsync(temporary.get()) != 0) {
            error = errno;
        }
        if (error != 0) {
            throw opc::systemError("Could not flush to disk", target, error);
        }

        // Under the lock: the check, the backup and the rename.
        HeldLock lock;
        if (packageFile) {
            lock = lockFile(packageFile.get(), UniqueFd(), target, fail(ReplacementCall::Lock));
        } else if (replaced) {
            // A commit of a new package waits for one that another process
            // makes of the file it replaces, so that that commit's check
            // sees this one's file.
            const int openError = fail(ReplacementCall::OpenPackage);
            UniqueFd current(
                openError != 0 ? -1
                               : ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (current) {
                const int fd = current.get();
                lock = lockFile(fd, std::move(current), target, fail(ReplacementCall::Lock));
            }
        }
        const Location now = resolve();
        std::optional<struct stat> present;
        if (::fstatat(now.folder.get(), now.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            present = info;
        }
        if (now.folderDevice != folderDevice || now.folderInode != folderInode || now.name != name) {
            throw packageChanged();
        }
        checkUnchanged(present);

        std::string backup;
        bool byRename = false;
        if (!backupSuffix.empty() && present && S_ISREG(present->st_mode)) {
            backup = makeBackup(backupSuffix, byRename);
        }
        try {
            putInPlace();
        } catch (...) {
            if (!backup.empty()) {
                undoBackup(backup, byRename);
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
    const int error = fail(ReplacementCall::SyncFolder);
    if (error != 0 || ::fsync(folder.get()) != 0) {
        throw opc::systemError("Could not flush folder to disk", folderPath, error != 0 ? error : errno);
    }
    return keptBackup;
}

} // namespace detail
} // namespace zippackage
} // namespace opc
