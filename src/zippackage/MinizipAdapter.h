// minizip's writer over the package's own files (the package reads archives
// itself).
//
// minizip reaches its files only through a table of callbacks: this unit
// builds that table from detail::File, in this one place.
#pragma once

#include "io/File.h"

#include <zip.h>

#include <string>

namespace opc {
namespace zippackage {
namespace detail {

// A minizip writer of a new archive at nativePath (any file there is made
// empty); null when it cannot be made. With openedFile, the file under the
// writer is noted there (it lives until zipClose). hook (which may be null)
// must outlive the writer.
zipFile openMinizipWriter(const std::string& nativePath, const FileFaultHook* hook, File** openedFile = nullptr);

} // namespace detail
} // namespace zippackage
} // namespace opc
