// Puts a finished new archive in place of the package file.
#pragma once

#include "io/File.h"

#include <string>

namespace opc {
class FileSystemOps;
namespace zippackage {
namespace detail {

// Replaces the file at path with a copy of newArchive: the old file is first
// moved to a backup name (path+".bak", or path+backupSuffix, which stays
// after the commit when the suffix is not empty), the new one is copied in
// and made durable before the backup goes, and it takes the old file's
// permission bits. A failure puts the old file back. backupName tells the
// backup left in place, or empty. Throws opc::Exception "Could not commit
// changes:  " followed by the inner failure.
void replacePackageFile(FileSystemOps& fileSystem, const std::u16string& path, const std::u16string& newArchive,
                        const std::u16string& backupSuffix, const FileFaultHook* faultHook, std::u16string& backupName);

} // namespace detail
} // namespace zippackage
} // namespace opc
