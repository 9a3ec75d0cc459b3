// The one way the package reaches its files.
//
// A File is an open descriptor with a position of its own (a seek costs no
// system call). Reads go through two read-ahead windows, since a directory
// and the local headers are read in many small pieces; small writes are
// gathered, since headers are written a few bytes at a time. Every system
// call goes through the seam of the package that opened the file
// (SystemCalls), where a test can make it fail. A File can also stand over
// the caller's seekable stream (overStream), whose reads and writes then take
// the place of the system calls, so that the reader and the writer need not
// know which kind they have.
#pragma once

#include "io/StreamBytes.h"
#include "io/SystemCalls.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace opc {
namespace zippackage {
namespace detail {

enum class StoredCopy { Done, ReadFailed, WriteFailed };

// What a mode names when it is not a regular file, for a message ("a FIFO",
// "a character device", "a folder" ...); null for a regular file.
const char* kindOfNonFile(mode_t mode);

// Opens name in folder (AT_FDCWD: name is a path) read only, as a package
// file to be read, which must be a regular file (or, unless flags hold
// O_NOFOLLOW, a link to one). What the name leads to is examined first, so
// that a device or a FIFO is not even opened; the open itself never waits
// (O_NONBLOCK: a FIFO put there meanwhile opens at once, and a regular file
// ignores the flag), and what it opened is examined again (fstat), so that
// only a regular file is ever read. flags: more flags for the open
// (O_NOFOLLOW). info receives the opened file's fstat.
// Returns an empty UniqueFd with errno set when the open or its fstat fails
// (ENOENT: nothing there). Throws opc::Exception "Package does not exist"
// (ENOENT of the generic category) for a folder, and "Package is not a
// regular file" (EINVAL of the generic category; the cause names what the
// path holds: "the path names a FIFO") for anything else.
UniqueFd openPackageFileForReading(SystemCalls& calls, int folder, const std::string& name, int flags,
                                   struct stat& info);

class File {
public:
    enum class Access {
        Read,  // an existing file, read only
        Create // read and written, made empty first
    };
    enum class Origin { Start, Current, End };

    // Opens path through calls; null, with errno set, when it cannot be
    // opened. calls must outlive the file.
    static std::unique_ptr<File> open(const std::string& path, Access access, SystemCalls& calls);
    // The file open at fd (read only, or for reading and writing), which it
    // then owns.
    static std::unique_ptr<File> adopt(UniqueFd fd, SystemCalls& calls);
    // A file whose bytes are stream's (which must outlive it): its reads and
    // writes, and its end for a seek from the end. Nothing is copied in the
    // kernel, and sync() only writes the gathered bytes.
    static std::unique_ptr<File> overStream(StreamBytes& stream, SystemCalls& calls);

    // Closes the descriptor; gathered bytes not yet written are written first.
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Up to size bytes from the position on, which moves past them; fewer at
    // the end of the file or on failure (lastError tells).
    std::size_t read(void* out, std::size_t size) {
        // A directory is read a field at a time: most reads fall whole
        // inside the window that the last one used, and are served here.
        const ReadWindow& recent = windows[recentWindow];
        if (gathered.empty() && recent.holds(at) && at - recent.start + size <= recent.length) {
            std::memcpy(out, recent.bytes.data() + (at - recent.start), size);
            windows[recentWindow].lastUse = ++useClock;
            at += size;
            return size;
        }
        return readBytes(out, size);
    }
    // size bytes at offset (a seek, then a read); false when fewer arrive.
    bool readAt(std::uint64_t offset, void* out, std::size_t size);
    // The same, straight from the system and past the read windows, which it
    // leaves as they are: for a reader with windows of its own, or one
    // whose next read is far away. The position does not move.
    bool readDirectAt(std::uint64_t offset, void* out, std::size_t size);
    // size bytes at the position, which moves past them; false on failure.
    bool write(const void* bytes, std::size_t size);
    bool seek(std::int64_t offset, Origin origin);
    std::uint64_t position() const { return at; }

    // Copies size bytes of from, starting at offset, to the position, which
    // then stands after them. Small copies join the gathered writes; large
    // ones move inside the kernel where the system can (copy_file_range),
    // through a buffer elsewhere. ReadFailed when from ends early or cannot
    // be read.
    StoredCopy copyRange(File& from, std::uint64_t offset, std::uint64_t size);
    // Moves the size bytes at from down to to (to < from; the two ranges
    // may overlap), front to back in pieces through a buffer, as a read
    // then a write each. The position stands after the moved bytes. False
    // when a read or a write fails, or from ends early (EIO).
    bool moveDown(std::uint64_t from, std::uint64_t to, std::uint64_t size);
    // Cuts the file to size bytes (ftruncate), the gathered bytes written
    // first. A file over a stream cannot be cut (EBADF).
    bool truncate(std::uint64_t size);

    // From now on, each time another `every` bytes are written the system
    // is asked to start writing them to disk (sync_file_range), while the
    // writer goes on: a file that is to be made durable then has little
    // left to write when it is synced. Changes nothing else.
    void startWritebackBehind(std::uint64_t every) { writebackEvery = every; }
    // Writes the gathered bytes and closes the descriptor: false when any
    // call on the file failed, so that a damaged file is never taken for a
    // whole one.
    bool close();

    // The errno of the last failure, 0 when none.
    int lastError() const { return error; }
    // The errno of the first failure, 0 when none: once a call on the file
    // failed (a full disk), every later failure of the file owes to it.
    int firstError() const { return first; }

private:
    File(UniqueFd fd, SystemCalls& calls) : fd(std::move(fd)), calls(calls) {}

    // Bytes of the file from start on, kept for the small reads that walking
    // a directory and visiting local headers make.
    struct ReadWindow {
        std::vector<char> bytes;
        std::uint64_t start = 0;
        std::size_t length = 0;
        std::uint64_t lastUse = 0;

        bool holds(std::uint64_t offset) const { return offset >= start && offset - start < length; }
    };

    ssize_t readAllAt(char* data, std::size_t size, std::uint64_t offset);
    int writeAllAt(const char* data, std::size_t size, std::uint64_t offset);
    void fail(int errorNumber);
    void forgetReads();
    std::size_t readBytes(void* out, std::size_t size);
    bool writeBytes(const void* bytes, std::size_t size);
    // Room for size bytes at the position among the gathered writes (those
    // gathered before it are written first when it does not follow them or
    // they would grow too large); null when that write fails. The position
    // does not move.
    char* gatheredRoom(std::size_t size);
    // Hands the gathered bytes to the system. A failure is remembered (the
    // close reports it) and the bytes are dropped.
    bool flush() { return gathered.empty() || flushGathered(); }
    bool flushGathered();
    bool copyInKernel(File& from, std::uint64_t& offset, std::uint64_t& written, std::uint64_t end, StoredCopy& result);
    StoredCopy copyThroughBuffer(File& from, std::uint64_t offset, std::uint64_t written, std::uint64_t end);
    // Notes that the bytes up to end are written, for startWritebackBehind.
    void wroteUpTo(std::uint64_t end);

    UniqueFd fd;
    SystemCalls& calls;
    // overStream: the bytes in place of the descriptor's; null otherwise.
    // Asked once per system call that it stands in for, never per small read.
    StreamBytes* stream = nullptr;
    std::uint64_t at = 0;
    int error = 0;
    int first = 0;
    // Listing reads the central directory and each item's local header by
    // turns, two regions far apart: one window each keeps both in memory.
    ReadWindow windows[2];
    std::uint64_t useClock = 0;
    std::size_t recentWindow = 0;
    // Where a read last found the end of the file. A reader may read on past
    // the end of a damaged archive a few bytes at a time (an extra field
    // whose length runs beyond the file is walked in 4-byte steps): those
    // reads are answered here instead of by a system call each. A write
    // forgets it.
    std::uint64_t endOfFile = UINT64_MAX;
    // Written bytes not yet handed to the system, for the file range from
    // gatheredStart on: headers come a few bytes at a time, and an item's
    // local header is patched when the item closes; gathered, that is one
    // system call for many items instead of about sixteen each.
    std::vector<char> gathered;
    std::uint64_t gatheredStart = 0;
    // The bytes of a stored copy on their way (copyRange; a small item is
    // read straight into the gathered writes): a piece of a large one
    // where a copy in the kernel does not pay (the
    // file is not on a network file system) or the system refused it (the
    // source is on another file system; every later copy then takes the
    // buffer too).
    std::vector<char> scratch;
    bool kernelCopyRefused = false;
    // startWritebackBehind: every how many bytes, where the range not yet
    // handed to the disk starts, and how far the file is written.
    std::uint64_t writebackEvery = 0;
    std::uint64_t writebackFrom = 0;
    std::uint64_t writtenUpTo = 0;
};

} // namespace detail
} // namespace zippackage
} // namespace opc
