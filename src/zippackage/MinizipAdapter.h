// minizip's reader and writer over the package's own files.
//
// minizip reaches its files only through a table of callbacks: this unit
// builds that table from detail::File, in this one place.
#pragma once

#include "io/File.h"

#include <unzip.h>
#include <zip.h>

#include <string>

namespace opc {
namespace zippackage {
namespace detail {

// A minizip reader of the archive at nativePath; null when it cannot be
// opened. With openedFile, the file under the reader is noted there (it
// lives until unzClose). hook (which may be null) must outlive the reader.
unzFile openMinizipReader(const std::string& nativePath, const FileFaultHook* hook, File** openedFile = nullptr);

// A minizip writer of a new archive at nativePath (any file there is made
// empty); null when it cannot be made. openedFile and hook as above, until
// zipClose.
zipFile openMinizipWriter(const std::string& nativePath, const FileFaultHook* hook, File** openedFile = nullptr);

} // namespace detail
} // namespace zippackage
} // namespace opc
