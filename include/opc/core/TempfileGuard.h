// A temporary file that lives as long as its guard.
#pragma once

#include <opc/core/Export.h>

#include <string>

namespace opc {
namespace util {

class OPC_CORE_API TempfileGuard {
public:
    // Creates a new empty file at once, exclusively and with mode 0600, named
    // folder/prefix<random>suffix. An empty prefix or suffix means a default;
    // an empty folder means $TMPDIR, or /tmp when that is not set. Throws
    // opc::Exception when the file cannot be made.
    TempfileGuard(const std::u16string& prefix, const std::u16string& suffix, const std::u16string& folder);
    TempfileGuard(const TempfileGuard&) = delete;
    TempfileGuard& operator=(const TempfileGuard&) = delete;
    // Removes the file if it is still there; never throws.
    ~TempfileGuard();

    // The full path of the file, the same on every call.
    const std::u16string& getFileName() const;

private:
    std::u16string fileName;
};

} // namespace util
} // namespace opc
