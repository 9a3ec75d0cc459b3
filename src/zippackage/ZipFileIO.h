// The file layer under minizip's reader and writer.
//
// minizip reaches its files only through a zlib_filefunc64_def. Ours reads and
// writes with pread/pwrite at a position it keeps itself (so a seek costs no
// system call) and reads ahead through two small windows, since the directory
// and the local headers are read in many small pieces, and gathers small
// writes, since headers are written a few bytes at a time. Every call can be made
// to fail from a test through the fault hook, which also covers the package's
// flush of a folder to disk.
#pragma once

#include <ioapi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace opc {
namespace zippackage {
namespace detail {

enum class FileCall { Open, Read, Write, Seek, Close, SyncFolder };

// Given each call before it is made; returning an errno value makes the call
// fail with it, returning 0 lets it run. Empty by default.
using FileFaultHook = std::function<int(FileCall)>;
void setFileFaultHook(FileFaultHook hook);

// The functions to hand to unzOpen2_64 and zipOpen2_64. With openedFile,
// the file that minizip opens through them is noted there (it must outlive
// the archive), for writeToFile.
zlib_filefunc64_def fileFunctions(void** openedFile = nullptr);

// Writes bytes at the current position of a file noted by fileFunctions, as
// minizip's own writes go: for records that minizip cannot write itself.
// False when the write fails.
bool writeToFile(void* openedFile, const void* bytes, std::size_t size);

enum class StoredCopy { Done, ReadFailed, WriteFailed };

// Copies size bytes of the file from, starting at offset, to the current
// position of the file to (both noted by fileFunctions), which then stands
// after them: a raw copy's stored bytes, which need no pass through the
// writer's buffers. Small copies join the gathered writes; large ones move
// inside the kernel where the system can (copy_file_range), through a
// buffer elsewhere. ReadFailed when from ends early or cannot be read.
StoredCopy copyStoredBytes(void* from, std::uint64_t offset, void* to, std::uint64_t size);

// minizip writes the ZIP64 end of central directory record only when the
// directory starts beyond 4 GiB, never for the number of items alone: an
// archive of more than 65,535 items would tell readers "65,535 or more", and
// most then give up on it. Adds that record and its locator to the finished
// archive at nativePath when it needs them; leaves every other archive as it
// is. Throws opc::Exception "Could not close destination package" when the
// file cannot be read or written.
void completeEndRecord(const std::string& nativePath);

// Makes the entries of the folder that holds path durable (fsync of the
// folder). Throws opc::Exception with the system's error.
void syncFolderOf(const std::string& nativePath);

} // namespace detail
} // namespace zippackage
} // namespace opc
