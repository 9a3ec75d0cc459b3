#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/core/TempfileGuard.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace opc {
namespace util {

namespace {

// The notes of temporary files, in fixed slots that a signal handler can walk
// without a lock: a slot is taken (busy) while its name is written and
// read as noted only once that is done. The handler takes a noted slot
// (busy) while it reads the name, so that no other thread can give the slot
// back and write another name into it meanwhile; giving a slot back waits
// for that read to end.
enum SlotState : int { freeSlot, busySlot, notedSlot };
struct NoteSlot {
    std::atomic<int> state{freeSlot};
    int folder = AT_FDCWD;
    char name[PATH_MAX] = {};
};
constexpr int noteSlots = 64;
NoteSlot slots[noteSlots];

std::string defaultFolder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}
} // namespace

TemporaryFileNote::TemporaryFileNote(int folder, const std::string& name) noexcept : slot(-1) {
    if (name.size() >= PATH_MAX) {
        return;
    }
    for (int i = 0; i < noteSlots; ++i) {
        int expected = freeSlot;
        if (slots[i].state.compare_exchange_strong(expected, busySlot)) {
            slots[i].folder = folder;
            std::memcpy(slots[i].name, name.c_str(), name.size() + 1);
            slots[i].state.store(notedSlot);
            slot = i;
            return;
        }
    }
}

TemporaryFileNote::~TemporaryFileNote() {
    if (slot < 0) {
        return;
    }
    // Busy here means a signal handler on another thread is reading the
    // name: it is done after one unlinkat.
    for (int expected = notedSlot; !slots[slot].state.compare_exchange_weak(expected, freeSlot); expected = notedSlot) {
    }
}

void removeTemporaryFilesNow() noexcept {
    for (NoteSlot& entry : slots) {
        int expected = notedSlot;
        if (entry.state.compare_exchange_strong(expected, busySlot)) {
            ::unlinkat(entry.folder, entry.name, 0);
            entry.state.store(notedSlot);
        }
    }
}

TempfileGuard::TempfileGuard(const std::u16string& prefix, const std::u16string& suffix, const std::u16string& folder) {
    const std::string nativeFolder = folder.empty() ? defaultFolder() : detail::makeNativePath(folder);
    const std::string nativePrefix = prefix.empty() ? "qxopc-" : detail::makeNativePath(prefix);
    const std::string nativeSuffix = suffix.empty() ? ".tmp" : detail::makeNativePath(suffix);
    std::string pattern = nativeFolder + "/" + nativePrefix + "XXXXXX" + nativeSuffix;
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkstemps creates the file exclusively with mode 0600.
    const int fd = ::mkostemps(buffer.data(), static_cast<int>(nativeSuffix.size()), O_CLOEXEC);
    if (fd < 0) {
        throw systemError("Could not create temporary file", pattern, errno);
    }
    ::close(fd);
    fileName = toString(std::string(buffer.data()), true);
    note.emplace(AT_FDCWD, std::string(buffer.data()));
}

TempfileGuard::~TempfileGuard() {
    // The note goes after the file, so that a signal in between finds no
    // name of another file under it.
    ::unlink(detail::makeNativePath(fileName).c_str());
}

const std::u16string& TempfileGuard::getFileName() const {
    return fileName;
}

} // namespace util
} // namespace opc
