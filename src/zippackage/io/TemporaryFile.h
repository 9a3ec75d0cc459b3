// The temporary files of a stream-based package: the copy of the input
// stream and the new archive before it goes to the output stream.
//
// Made in $TMPDIR (/tmp when it is not set) through the seam: unnamed
// (O_TMPFILE) where the file system has it, so that a process killed by
// SIGKILL leaves nothing behind; else under a name made exclusively with
// mode 0600, removed by the destructor and noted for
// opc::util::removeTemporaryFilesNow.
#pragma once

#include "io/SystemCalls.h"

#include <opc/core/TempfileGuard.h>

#include <optional>
#include <string>

namespace opc {
class InputStream;
class OutputStream;

namespace zippackage {
namespace detail {

class TemporaryFile {
public:
    // Throws opc::Exception "Could not create temporary file '<pattern>':
    // <reason>" when neither form can be made.
    explicit TemporaryFile(SystemCalls& calls);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // A name under which the file can be opened again while this lives
    // (/proc/self/fd/N for an unnamed one).
    const std::string& name() const { return fileName; }

    // Writes everything in into the file, from its start. Throws
    // opc::Exception "Could not write the copy of the input stream" (EIO,
    // the system's error as its cause), and what in throws.
    void fillFrom(opc::InputStream& in);
    // Writes the whole file to out. Throws opc::Exception "Could not read
    // the stream to copy" (EIO, the system's error as its cause), and what
    // out throws.
    void copyTo(opc::OutputStream& out);

private:
    SystemCalls& calls;
    UniqueFd file;
    UniqueFd folder;
    std::string hiddenName; // in folder; empty for an unnamed file
    std::string fileName;
    std::optional<opc::util::TemporaryFileNote> note;
};

} // namespace detail
} // namespace zippackage
} // namespace opc
