/*
 * Keeps a scratch file in the temporary folder that can be filled from a stream and written back
 * out to one. The constructor first tries an unnamed file and falls back to a random exclusive
 * name; hiddenName records which form was made, and the destructor removes only a named one. Both
 * copy methods carry their own offset from zero, so the descriptor's position plays no part.
 */
#include "io/TemporaryFile.h"

#include <opc/core/Exception.h>
#include <opc/core/Streams.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <vector>

namespace opc {
namespace zippackage {
namespace detail {

namespace {

constexpr std::size_t copyPiece = 1 << 18;
constexpr int nameAttempts = 16;

// An empty TMPDIR counts as unset.
std::string temporaryFolder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

std::string randomName() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::string text = "qxopc-";
    for (int i = 0; i < 6; ++i) {
        // sizeof counts the terminating NUL, so one is taken off: indexes run from 0 to 61.
        text.push_back(alphabet[device() % (sizeof alphabet - 1)]);
    }
    return text + ".tmp";
}

// The outer code is EIO whatever went wrong; a full disk, for instance, shows only in the cause.
opc::Exception copyFailure(const char* message, int error) {
    return opc::Exception(message, boost::system::error_code(EIO, boost::system::generic_category()),
                          opc::systemCause(error));
}

} // namespace

TemporaryFile::TemporaryFile(SystemCalls& calls) : calls(calls) {
    const std::string where = temporaryFolder();
    // Names are made and removed relative to this descriptor, so both reach the same folder even
    // if its path changes meanwhile.
    folder = openThrough(calls, AT_FDCWD, where, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!folder) {
        throw opc::systemError("Could not create temporary file", where + "/qxopc-XXXXXX.tmp", errno);
    }
    file = openThrough(calls, folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    struct stat proc {};
    // Only the success of the lookup matters: without /proc the unnamed file could not be reopened
    // by name. Descriptor 7 becomes "/proc/self/fd/7".
    if (file && calls.examineAt(AT_FDCWD, "/proc/self/fd", &proc, 0) == 0) {
        fileName = "/proc/self/fd/" + std::to_string(file.get());
        // Nothing is left to remove: the folder is not needed any more.
        folder.reset();
        return;
    }
    // No O_TMPFILE on this file system (or no /proc to name such a file by):
    // a named file, which a kill leaves behind.
    file.reset();
    for (int attempt = 0;; ++attempt) {
        const std::string candidate = randomName();
        file = openThrough(calls, folder.get(), candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file) {
            hiddenName = candidate;
            fileName = where + "/" + candidate;
            note.emplace(folder.get(), hiddenName);
            return;
        }
        // Only a name already taken is worth another try, and the sixteenth such clash gives up
        // too.
        if (errno != EEXIST || attempt + 1 == nameAttempts) {
            throw opc::systemError("Could not create temporary file", where + "/qxopc-XXXXXX.tmp", errno);
        }
    }
}

TemporaryFile::~TemporaryFile() {
    // The note goes after the file, so that a signal in between finds no
    // name of another file under it.
    if (!hiddenName.empty()) {
        calls.unlinkAt(folder.get(), hiddenName.c_str(), 0);
    }
}

void TemporaryFile::fillFrom(opc::InputStream& in) {
    std::vector<char> buffer(copyPiece);
    off_t at = 0;
    for (;;) {
        const std::size_t count = in.read(buffer.data(), buffer.size());
        if (count == 0) {
            break;
        }
        // A write may be short: if 100000 of 262144 bytes go out, the next call writes the other
        // 162144 from that point in both buffer and file.
        for (std::size_t done = 0; done < count;) {
            const ssize_t n = calls.writeAt(file.get(), buffer.data() + done, count - done, at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A write of zero bytes sets no errno and is reported as EIO; retrying it could loop
            // forever.
            if (n <= 0) {
                throw copyFailure("Could not write the copy of the input stream", n < 0 ? errno : EIO);
            }
            done += static_cast<std::size_t>(n);
            at += n;
        }
    }
}

void TemporaryFile::copyTo(opc::OutputStream& out) {
    std::vector<char> buffer(copyPiece);
    off_t at = 0;
    for (;;) {
        const ssize_t n = calls.readAt(file.get(), buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw copyFailure("Could not read the stream to copy", errno);
        }
        // Zero bytes means end of file; a short read before that just moves the offset on by what
        // arrived.
        if (n == 0) {
            return;
        }
        out.write(buffer.data(), static_cast<std::size_t>(n));
        at += n;
    }
}

} // namespace detail
} // namespace zippackage
} // namespace opc
