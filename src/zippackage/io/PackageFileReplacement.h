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
// can never both succeed. flock needs no more than read access, so a process
// that may only read the file can take the lock as well: a commit waits for it
// a few seconds only (a cooperating commit holds it for milliseconds) and
// then fails, saying another process holds it. A lock that needs write access
// would not do: a commit needs write access to the folder, not to the file
// (which it replaces even where it may not write it), and a lock on the
// folder can be taken by anyone who may read the folder.
//
// A backup is a hard link to the old file; where the kernel refuses the link
// (no hard links, protected_hardlinks, the link limit), a copy of it. The
// package file never leaves its name before the rename puts the new one
// there.
#pragma once

#include "io/SystemCalls.h"

#include <opc/core/TempfileGuard.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

namespace opc {
namespace zippackage {
namespace detail {

// What tells whether a file is still the one seen before: which file it is
// (device and inode) and whether it was written to since (size, time of the
// last modification, and time of the last status change: a program that
// writes in place and then sets the modification time back cannot set that
// one back).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};

    static FileIdentity of(const struct stat& info);
    bool operator==(const FileIdentity& other) const;
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

class PackageFileReplacement {
public:
    // Finds the file that a package at nativePath lives in (through a link at
    // the path, see above); it need not exist yet. Throws opc::Exception with
    // the system's error when a folder on the way cannot be opened or the
    // path cannot be examined.
    // Every system call goes through calls, which must outlive the object.
    explicit PackageFileReplacement(std::string nativePath, SystemCalls& calls = localSystemCalls());
    // Removes the temporary file unless the commit put it in place.
    ~PackageFileReplacement();
    PackageFileReplacement(const PackageFileReplacement&) = delete;
    PackageFileReplacement& operator=(const PackageFileReplacement&) = delete;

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
    // written to since (an overwrite in place changes its size or times), or
    // the path names another file or none; throws "Could not examine
    // '<path>'" when the path cannot be examined. Does nothing for a new
    // package. Cheap: one fstat and one fstatat.
    void refuseIfWrittenSinceOpened() const;
    // Throws opc::Exception "Not a regular file, so not replaced '<path>'"
    // (EISDIR for a folder, EINVAL otherwise; the cause names what is there)
    // when the path holds anything but a regular file, or a link to one: a
    // FIFO, a device, a socket or a folder is never replaced by a file.
    // Does nothing when the path holds nothing.
    void refuseAnythingButAFile() const;

private:
    struct Location;
    Location resolve() const;
    void removeTemporaryFile();
    void chooseOwnerAndMode(const std::optional<struct stat>& replaced, int attributesFrom);
    // The file whose extended attributes the new one takes: the package
    // file opened for reading, else the file replaced if it can be opened
    // and is the one examined; -1 when there is none.
    int attributeSource(const std::optional<struct stat>& replaced, UniqueFd& opened) const;
    void copyAttributes(int from);
    void checkUnchanged(const std::optional<struct stat>& now) const;
    std::string makeBackup(const std::string& suffix, const struct stat& present);
    // A copy of the package file (present, as checked) under the name
    // candidate, durable; false with error set when it cannot be made, and
    // then nothing is left under that name.
    bool copyIntoBackup(const std::string& candidate, const struct stat& present, int& error);
    void putInPlace();

    std::string path;
    SystemCalls& calls;
    // Whether /proc/self/fd names the process's descriptors.
    bool procFd = false;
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
