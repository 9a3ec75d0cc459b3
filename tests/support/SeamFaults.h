// The seam's fault wrapper, seen by the calls the tests name: the calls of an
// archive file (open, read, write, seek, close) and those of the replacement
// of the package file (open a folder, examine, back up, rename ...). A test
// gives a rule over those names; calls that have none run.
#pragma once

#include "io/FaultySystemCalls.h"

#include <fcntl.h>
#include <sys/file.h>

#include <functional>
#include <optional>
#include <string>

namespace opc {
namespace test {

using opc::zippackage::detail::FaultySystemCalls;
using opc::zippackage::detail::SeamCall;
using opc::zippackage::detail::SystemCall;

enum class FileCall { Open, Read, Write, Seek, Close, SyncFolder };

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
    Backup,          // linkat of the package file to its backup
    LinkIn,          // linkat of the unnamed temporary file under a hidden name
    Rename,          // renameat of the temporary file over the package file
    SyncFolder,      // fsync of the folder
};

inline bool isHiddenTemporary(const std::string& name) {
    return name.size() > 5 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

// The call of an archive file (opened by path) that call is, if any; the
// reads and writes of every file count (the temporary files of stream-based
// packages, a backup made by copying).
inline std::optional<FileCall> fileCallOf(const SeamCall& call) {
    if (call.kind == SystemCall::ReadAt) {
        return FileCall::Read;
    }
    if (call.kind == SystemCall::WriteAt) {
        return FileCall::Write;
    }
    if (call.kind == SystemCall::OpenAt) {
        if (call.fd == AT_FDCWD && (call.flags & O_DIRECTORY) == 0 && call.name != "/proc/self/status") {
            return FileCall::Open;
        }
        return std::nullopt;
    }
    if (!call.openedByPath) {
        return std::nullopt;
    }
    switch (call.kind) {
    case SystemCall::ReadAt:
        return FileCall::Read;
    case SystemCall::CopyRange:
    case SystemCall::Truncate:
    case SystemCall::Sync:
    case SystemCall::StartWriteback:
        return FileCall::Write;
    case SystemCall::Examine:
    case SystemCall::ExamineFileSystem:
        return FileCall::Seek;
    case SystemCall::Close:
        return FileCall::Close;
    default:
        return std::nullopt;
    }
}

// The call of the replacement of the package file that call is, if any.
inline std::optional<ReplacementCall> replacementCallOf(const SeamCall& call) {
    if (fileCallOf(call) || call.openedByPath) {
        return std::nullopt;
    }
    switch (call.kind) {
    case SystemCall::OpenAt:
        if ((call.flags & O_DIRECTORY) != 0 && (call.flags & O_TMPFILE) != O_TMPFILE) {
            return ReplacementCall::OpenFolder;
        }
        if ((call.flags & O_TMPFILE) == O_TMPFILE) {
            return ReplacementCall::CreateUnnamed;
        }
        if ((call.flags & O_CREAT) != 0) {
            return isHiddenTemporary(call.name) ? std::optional<ReplacementCall>(ReplacementCall::CreateNamed)
                                                : std::nullopt;
        }
        return call.name == "/proc/self/status" ? std::nullopt
                                                : std::optional<ReplacementCall>(ReplacementCall::OpenPackage);
    case SystemCall::ExamineAt:
        return call.name == "/proc/self/fd" ? std::nullopt : std::optional<ReplacementCall>(ReplacementCall::Examine);
    case SystemCall::ReadLinkAt:
        return ReplacementCall::ReadLink;
    case SystemCall::ChangeOwner:
        return ReplacementCall::SetOwner;
    case SystemCall::ChangeMode:
        return ReplacementCall::SetMode;
    case SystemCall::ListAttributes:
        return ReplacementCall::ReadAttributes;
    case SystemCall::SetAttribute:
    case SystemCall::RemoveAttribute:
        return ReplacementCall::WriteAttribute;
    case SystemCall::Sync:
        return call.onFolder ? ReplacementCall::SyncFolder : ReplacementCall::SyncFile;
    case SystemCall::Lock:
        return (call.flags & LOCK_UN) != 0 ? std::nullopt : std::optional<ReplacementCall>(ReplacementCall::Lock);
    case SystemCall::UnlinkAt:
        return isHiddenTemporary(call.name) ? std::nullopt
                                            : std::optional<ReplacementCall>(ReplacementCall::RemoveOldBackup);
    case SystemCall::LinkAt:
        if ((call.flags & (AT_EMPTY_PATH | AT_SYMLINK_FOLLOW)) != 0) {
            return ReplacementCall::LinkIn;
        }
        return ReplacementCall::Backup;
    case SystemCall::RenameAt:
        return ReplacementCall::Rename;
    default:
        return std::nullopt;
    }
}

// A fault wrapper whose rule is given as hooks over the names above.
class SeamFaults : public FaultySystemCalls {
public:
    std::function<int(FileCall)> fileHook;
    std::function<int(ReplacementCall)> replacementHook;

    SeamFaults() { install(); }
    explicit SeamFaults(std::function<int(ReplacementCall)> hook) : replacementHook(std::move(hook)) { install(); }

private:
    void install() {
        rule = [this](const SeamCall& call) {
            if (const auto file = fileCallOf(call)) {
                return fileHook ? fileHook(*file) : 0;
            }
            if (const auto replacing = replacementCallOf(call)) {
                return replacementHook ? replacementHook(*replacing) : 0;
            }
            return 0;
        };
    }
};

} // namespace test
} // namespace opc
