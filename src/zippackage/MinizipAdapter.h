// minizip's reader over the package's own files.
//
// minizip reaches its files only through a table of callbacks: this unit
// builds that table from detail::File, in this one place. The package's own
// writer (ArchiveWriter) writes every record of a new archive itself.
#pragma once

#include "io/File.h"

#include <unzip.h>

#include <string>

namespace opc {
namespace zippackage {
namespace detail {

// A minizip reader of the archive at nativePath; null when it cannot be
// opened. With openedFile, the file under the reader is noted there (it
// lives until unzClose). hook (which may be null) must outlive the reader.
unzFile openMinizipReader(const std::string& nativePath, const FileFaultHook* hook, File** openedFile = nullptr);

} // namespace detail
} // namespace zippackage
} // namespace opc
