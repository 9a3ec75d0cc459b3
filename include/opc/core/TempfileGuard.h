/// @file
/// A temporary file that lives as long as its guard.
#pragma once

#include <opc/core/Export.h>

#include <string>

namespace opc {
/// Utilities of the core layer.
namespace util {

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
};

} // namespace util
} // namespace opc
