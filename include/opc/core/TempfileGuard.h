/// @file
/// A temporary file that lives as long as its guard.
#pragma once

#include <opc/core/Export.h>

#include <optional>
#include <string>

namespace opc {
/// Utilities of the core layer.
namespace util {

/// Notes a temporary file, for removeTemporaryFilesNow, while it lives: the
/// name relative to the folder descriptor (AT_FDCWD for a path), which must
/// stay open as long as the note. Used by the libraries' own temporary
/// files; at most a fixed number are noted at once, and the rest are not.
class OPC_CORE_API TemporaryFileNote {
public:
    /// Notes folder/name until the note is destroyed; never throws (when
    /// every slot is taken, the file is simply not noted).
    TemporaryFileNote(int folder, const std::string& name) noexcept;
    TemporaryFileNote(const TemporaryFileNote&) = delete;
    TemporaryFileNote& operator=(const TemporaryFileNote&) = delete;
    /// Forgets the note; the file itself is left alone.
    ~TemporaryFileNote();

private:
    int slot;
};

/// Removes every temporary file that the OPC libraries hold at this moment:
/// those of TempfileGuard objects and the hidden files beside package files
/// that a commit has not put in place. Async-signal-safe (it takes no lock
/// and calls only unlinkat), so that a program's handler of SIGINT or
/// SIGTERM can call it before it lets the signal end the program; the
/// packages and guards whose files went must not be used afterwards.
OPC_CORE_API void removeTemporaryFilesNow() noexcept;

/// Owns a temporary file: creates it at construction, removes it at destruction.
class OPC_CORE_API TempfileGuard {
public:
    /// Creates a new empty file at once, exclusively and with mode 0600, named
    /// folder/prefix, six random characters, suffix.
    /// @param prefix the start of the file name; empty means "qxopc-".
    /// @param suffix the end of the file name; empty means ".tmp".
    /// @param folder where the file goes; empty means `$TMPDIR`, or /tmp when
    ///        that is not set.
    /// @throws opc::Exception "Could not create temporary file '<pattern>': <reason>"
    ///         when the file cannot be made.
    TempfileGuard(const std::u16string& prefix, const std::u16string& suffix, const std::u16string& folder);
    TempfileGuard(const TempfileGuard&) = delete;
    TempfileGuard& operator=(const TempfileGuard&) = delete;
    /// Removes the file if it is still there; never throws.
    ~TempfileGuard();

    /// The full path of the file, the same on every call.
    const std::u16string& getFileName() const;

private:
    std::u16string fileName;
    std::optional<TemporaryFileNote> note;
};

} // namespace util
} // namespace opc
