#include "ZipInputStream.h"

#include "ZipError.h"
#include "ZipPart.h"

#include <algorithm>
#include <climits>

namespace opc {
namespace zippackage {

namespace {
constexpr unsigned long encryptedFlag = 0x1;
}

ZipInputStream::ZipInputStream(unzFile file, ZipPart* part, bool raw)
    : file(file), part(part), raw(raw), eof(false), entryOpen(false) {
    open();
}

ZipInputStream::~ZipInputStream() = default;

void ZipInputStream::open() {
    unsigned long flags = 0;
    const auto& sourceItem = part->getSourceItem();
    if (sourceItem) {
        // A record read from the archive goes straight to its own item: by
        // name it would find the first item of a duplicated name, and a
        // directory scan per part costs more than the read.
        unz64_file_pos position = sourceItem->position;
        throwExceptionIf(unzGoToFilePos64(file, &position) != UNZ_OK, "Could not locate zip entry");
        flags = sourceItem->flags;
    } else {
        const std::string name = part->getZipItemName();
        throwExceptionIf(unzLocateFile(file, name.c_str(), 0) != UNZ_OK, "Could not locate zip entry");
        unz_file_info64 info{};
        throwExceptionIf(unzGetCurrentFileInfo64(file, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK,
                         "Could not locate zip entry");
        flags = info.flag;
    }
    // Without a password the data of an encrypted item cannot be read; its
    // raw bytes can still be carried over as they are.
    throwExceptionIf(!raw && (flags & encryptedFlag) != 0, "Could not get open zip entry for read");
    int method = 0;
    int level = 0;
    throwExceptionIf(unzOpenCurrentFile2(file, &method, &level, raw ? 1 : 0) != UNZ_OK,
                     "Could not get open zip entry for read");
    entryOpen = true;
}

std::int64_t ZipInputStream::read(char* buffer, std::size_t count) {
    throwExceptionIf(!entryOpen, "Could not read from a stream that has been closed. Interleaved use of part "
                                 "input streams is not allowed.");
    if (count == 0) {
        return 0;
    }
    // The reader takes an int: larger requests are served in pieces.
    std::size_t done = 0;
    while (done < count) {
        const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(count - done, INT_MAX));
        const int n = unzReadCurrentFile(file, buffer + done, piece);
        throwExceptionIf(n < 0, "Could not read zip entry");
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (done == 0) {
        eof = true;
    }
    return static_cast<std::int64_t>(done);
}

bool ZipInputStream::isEOF() { return eof; }

void ZipInputStream::close(bool ignoreErrors) {
    if (!entryOpen) {
        return;
    }
    entryOpen = false;
    const int result = unzCloseCurrentFile(file);
    throwExceptionIf(result != UNZ_OK && !ignoreErrors, "Could not close zip entry for read");
}

} // namespace zippackage
} // namespace opc
