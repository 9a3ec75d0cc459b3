// Putting a new archive in place of a package file, atomically and without
// races.
//
// The new archive is written into a temporary file in the folder of the
// package file (an unnamed O_TMPFILE where the file system has it, else a
// hidden name made exclusively with mode 0600), so that the commit is one
// rename: at every instant the path names the complete old or the complete
// new file, and a crash leaves at most a hidden temporary file beside it.
//
// Every step works on descriptors: the folder is opened once, and the package
// file, its backup and the temporary file are reached relative to it, so
// nothing is opened, truncated or chmod'ed by name and no link that another
// user plants can redirect a step. A symbolic link at the package path is
// followed (unless another user planted it in a sticky, world-writable folder,
// the case the kernel's protected_symlinks guards): the file it leads to is
// replaced, in that file's folder, and the link stays.
//
// The file that was opened for reading is remembered by its identity (device,
// inode, size, modification time); the commit refuses when the path no longer
// names that same unchanged file. Cooperating processes serialize the check
// and the rename with an flock on the file being replaced. The lock lives on
// the file's open description, so a process that dies drops it, and it needs
// neither a lock file nor write access to anything but the folder; since the
// check runs under it, two commits that started from one version of a file
// can never both succeed.
#pragma once

#include <opc/core/TempfileGuard.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace opc {
namespace zippackage {
namespace detail {

// What tells whether a file is still the one seen before: which file it is
// (device and inode) and whether it was written to since (size and time of
// the last modification).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};

    static FileIdentity of(const struct stat& info);
    bool operator==(const FileIdentity& other) const;
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The system calls of a replacement, for the fault hook.
enum class ReplacementCall {
    OpenFolder,      // opening a folder on the way to the package file
    Examine,         // fstatat of the package file (or of what the path holds)
    ReadLink,        // readlinkat of a symbolic link at the path
    OpenPackage,     // opening the package file (for reading, or to lock it)
    CreateUnnamed,   // the O_TMPFILE temporary file
    CreateNamed,     // the hidden named temporary file
    SetOwner,        // fchown of the temporary file
    SetMode,         // fchmod of the temporary file
    ReadAttributes,  // flistxattr / fgetxattr of the file replaced
    WriteAttribute,  // fsetxattr / fremovexattr of the temporary file
    SyncFile,        // fsync of the temporary file
    Lock,            // flock of the package file
    RemoveOldBackup, // unlinkat of the backup an earlier commit kept
    Backup,          // linkat (or renameat) of the package file to its backup
    LinkIn,          // linkat of the unnamed temporary file under a hidden name
    Rename,          // renameat of the temporary file over the package file
    SyncFolder,      // fsync of the folder
};

// Given each call before it is made; an errno value makes it fail with that
// error, 0 lets it run.
using ReplacementFaultHook = std::function<int(ReplacementCall)>;

// A file descriptor with one owner.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }
    int release() {
        const int result = fd;
        fd = -1;
        return result;
    }
    void reset(int replacement = -1);

private:
    int fd = -1;
};

class PackageFileReplacement {
public:
    // Finds the file that a package at nativePath lives in (through a link at
    // the path, see above); it need not exist yet. Throws opc::Exception with
    // the system's error when a folder on the way cannot be opened or the
    // path cannot be examined.
    explicit PackageFileReplacement(std::string nativePath, ReplacementFaultHook hook = {});
    // Removes the temporary file unless the commit put it in place.
    ~PackageFileReplacement();
    PackageFileReplacement(const PackageFileReplacement&) = delete;
    PackageFileReplacement& operator=(const PackageFileReplacement&) = delete;

    // The file that is replaced: the package path, or where a link there
    // leads. A kept backup is this path followed by the suffix.
    const std::string& targetPath() const { return target; }

    // Opens the package file for reading and remembers its identity for the
    // commit's check. The descriptor stays with this object; read it through
    // readableName(). Throws opc::Exception "Package does not exist" (ENOENT)
    // when nothing is there or it is not a regular file, and with the
    // system's error when it cannot be opened.
    void openPackageFile();
    // A name under which the opened package file can be read again (it
    // reaches the very file opened, whatever the path holds since).
    std::string readableName() const;

    // Creates the empty temporary file beside the package file; returns its
    // descriptor, which stays with this object. Throws opc::Exception with
    // the system's error when it cannot be made.
    int createTemporaryFile();
    // A name under which the temporary file can be opened again, as the
    // archive writer opens its file: through /proc/self/fd where it is
    // mounted, else the hidden name (an unnamed file then cannot be made).
    std::string temporaryFileName() const;

    // Puts the temporary file, complete, in place of the package file:
    // its owner and group become those of the file it replaces where the
    // process may set them, its mode that file's (setuid and setgid dropped
    // when the owner cannot be kept), or 0666 less the umask for a new
    // package; then it is flushed to disk, the check is made under the lock,
    // a backup is made when backupSuffix is not empty, the file is renamed
    // over the package file and the folder is flushed. Returns the path of
    // the backup that stays, empty when none. Throws opc::Exception: "The
    // package file changed since it was opened" (ECANCELED) when the path no
    // longer names the file opened by openPackageFile, unchanged, or no
    // longer leads where it led; else the system's error of a failed step.
    // Before the rename a failure leaves the package file as it was and the
    // temporary file is removed; only the final flush of the folder can fail
    // after it, with the new file in place.
    std::string commit(const std::string& backupSuffix);
    // Throws what commit throws when the file opened by openPackageFile was
    // written to since (an overwrite in place changes its size or time); does
    // nothing for a new package. Cheap: one fstat of the open descriptor.
    void refuseIfWrittenSinceOpened() const;

private:
    struct Location;
    Location resolve() const;
    int fail(ReplacementCall call) const;
    void removeTemporaryFile();
    void chooseOwnerAndMode(const std::optional<struct stat>& replaced, int attributesFrom);
    // The file whose extended attributes the new one takes: the package
    // file opened for reading, else the file replaced if it can be opened
    // and is the one examined; -1 when there is none.
    int attributeSource(const std::optional<struct stat>& replaced, UniqueFd& opened) const;
    void copyAttributes(int from);
    void checkUnchanged(const std::optional<struct stat>& now) const;
    std::string makeBackup(const std::string& suffix, bool& byRename);
    void undoBackup(const std::string& backup, bool byRename);
    void putInPlace();

    std::string path;
    ReplacementFaultHook hook;
    UniqueFd folder;
    std::string folderPath;
    std::string name;
    std::string target;
    dev_t folderDevice = 0;
    ino_t folderInode = 0;

    UniqueFd packageFile;
    std::optional<FileIdentity> opened;

    UniqueFd temporary;
    std::string temporaryName; // hidden name in the folder; empty while unnamed
    // Lets a signal handler remove the named temporary file (see
    // opc::util::removeTemporaryFilesNow).
    std::optional<opc::util::TemporaryFileNote> temporaryNote;
    bool unnamed = false;
    bool committed = false;
};

} // namespace detail
} // namespace zippackage
} // namespace opc
