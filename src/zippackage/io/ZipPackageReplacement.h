// Puts a finished new archive in place of the package file.
#pragma once

#include "io/PackageFileReplacement.h"

#include <string>

namespace opc {
namespace zippackage {
namespace detail {

// Puts the temporary file of replacement, which holds the finished new
// archive, in place of the package file with one rename (see
// PackageFileReplacement::commit). With an empty backupSuffix no backup is
// made; with one, the previous file stays as the package file's name
// followed by the suffix (or the suffix and 2 ... 5 when that name is
// taken), and backupName tells it; otherwise backupName is empty. Throws
// opc::Exception "Could not commit changes:  " followed by the inner
// failure's text and, unless that text ends with it already, ": " and the
// text of its error code (opc::withReason); the code and the cause are the
// inner failure's.
void replacePackageFile(PackageFileReplacement& replacement, const std::u16string& backupSuffix,
                        std::u16string& backupName);

// Throws as replacePackageFile does, "Could not commit changes:  The package
// file changed since it was opened: Operation canceled", when the package file was written
// to since it was opened; does nothing otherwise.
void refuseIfPackageWrittenSinceOpened(const PackageFileReplacement& replacement);

// Throws opc::Exception "Could not open zip entry for write" with the cause
// of the change (FailureReason::ChangedMeanwhile) when the package file was
// written to since it was opened: a part stream deflates as its caller
// writes, and that work must not start on a package whose commit is bound
// to be refused.
void refuseWritingIfPackageWrittenSinceOpened(const PackageFileReplacement& replacement);

} // namespace detail
} // namespace zippackage
} // namespace opc
