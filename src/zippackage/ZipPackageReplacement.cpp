#include "ZipPackageReplacement.h"

#include <opc/core/Exception.h>
#include <opc/core/FileSystemOps.h>
#include <opc/core/StringConversion.h>

#include <sys/stat.h>

namespace opc {
namespace zippackage {
namespace detail {

namespace {

constexpr mode_t newPackageMode = 0644;

boost::system::error_code permissionDenied() {
    return boost::system::error_code(EACCES, boost::system::generic_category());
}

// Moves path to the first free backup name of path+suffix, path+suffix+"2" ...
// path+suffix+"5"; throws the last failure when none can be used.
std::u16string renameToBackup(FileSystemOps& fileSystem, const std::u16string& path, const std::u16string& suffix) {
    for (int attempt = 1;; ++attempt) {
        std::u16string candidate = path + suffix;
        if (attempt >= 2) {
            candidate += opc::toString(std::to_wstring(attempt));
        }
        try {
            fileSystem.rename(path, candidate);
            return candidate;
        } catch (const opc::Exception&) {
            if (attempt == 5) {
                throw;
            }
        }
    }
}

// The permission bits the new package file must get: those of the file it
// replaces. For a symbolic link they are those of the file it points to, not
// the link's own 0777.
mode_t permissionBitsOf(const std::string& nativePath) {
    struct stat info {};
    if (::lstat(nativePath.c_str(), &info) != 0) {
        throw opc::Exception("Could not get attributes or permissions of existing package", permissionDenied());
    }
    if (S_ISLNK(info.st_mode)) {
        struct stat target {};
        return ::stat(nativePath.c_str(), &target) == 0 ? (target.st_mode & 07777) : newPackageMode;
    }
    return info.st_mode & 07777;
}

} // namespace

void replacePackageFile(FileSystemOps& fileSystem, const std::u16string& path, const std::u16string& newArchive,
                        const std::u16string& backupSuffix, const FileFaultHook* faultHook,
                        std::u16string& backupName) {
    // The backup of an earlier commit may go below (a kept backup gives way
    // to the new one); only what this commit leaves in place is reported.
    backupName.clear();
    try {
        const std::string nativePath = opc::detail::makeNativePath(path);
        std::u16string backup;
        bool removeBackup = false;
        mode_t mode = newPackageMode;
        if (fileSystem.exists(path)) {
            mode = permissionBitsOf(nativePath);
            if (backupSuffix.empty()) {
                backup = renameToBackup(fileSystem, path, opc::toString(".bak", true));
                removeBackup = true;
            } else {
                // A file at path+suffix is the backup kept by the previous
                // save: it gives way to this one, as an editor's single
                // backup does. Should it not go, the numbered names are used.
                const std::u16string keptBackup = path + backupSuffix;
                try {
                    if (fileSystem.exists(keptBackup) && !fileSystem.isFolder(keptBackup)) {
                        fileSystem.remove(keptBackup);
                    }
                } catch (const opc::Exception&) {
                }
                backup = renameToBackup(fileSystem, path, backupSuffix);
            }
        }

        try {
            fileSystem.copy(newArchive, path);
            // The new file must be durable before the old one may go.
            syncFolderOf(nativePath, faultHook);
        } catch (const opc::Exception&) {
            // Never leave a damaged file at the user's path: put the old one back.
            try {
                if (fileSystem.exists(path)) {
                    fileSystem.remove(path);
                }
            } catch (const opc::Exception&) {
            }
            if (!backup.empty()) {
                try {
                    fileSystem.rename(backup, path);
                } catch (const opc::Exception&) {
                    // The old file is still whole under the backup name: say where.
                    backupName = backup;
                }
            }
            throw;
        }

        if (removeBackup) {
            try {
                fileSystem.remove(backup);
            } catch (const opc::Exception&) {
                fileSystem.remove(path);
                fileSystem.rename(backup, path);
                throw;
            }
        } else {
            backupName = backup;
        }
        if (::chmod(nativePath.c_str(), mode) != 0) {
            throw opc::Exception("Could not set attributes or permissions of new package", permissionDenied());
        }
    } catch (const opc::Exception& error) {
        throw opc::Exception(std::string("Could not commit changes:  ") + error.what() + " " + error.code().message(),
                             error.code());
    }
}

} // namespace detail
} // namespace zippackage
} // namespace opc
