// The package's one way of raising its own failures, and the one table of
// the fixed messages it raises them with.
#pragma once

#include <opc/core/Exception.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace opc {
namespace zippackage {

// Every fixed message the package raises, in one place: callers compare
// what() against these texts, so each stays exactly as it is. The cause of
// a failure goes beside it (opc::FailureCause), never into it.
namespace message {
// Opening.
extern const char* const packageDoesNotExist;
// A package file to read that is a FIFO, a device or a socket.
extern const char* const packageNotRegularFile;
extern const char* const inputStreamNotProvided;
extern const char* const outputStreamNotProvided;
extern const char* const openSourcePackage;
extern const char* const openDestinationPackage;
extern const char* const seekToEntry;
// A local header that cannot be read or disagrees with its directory
// entry, or an entry without the ZIP64 values it calls for: the text is what
// readers have always said, when the level was read from the local header.
extern const char* const damagedLocalHeader;
extern const char* const unsupportedMethod;
extern const char* const leadingSlash;
extern const char* const entriesOverlap;
extern const char* const contentTypesMissing;
// Parts.
extern const char* const partDoesNotExist;
extern const char* const partAlreadyExists;
extern const char* const invalidPartName;
extern const char* const partReplaced;
extern const char* const compressionLevelOutOfRange;
extern const char* const entryInformationMissing;
// Reading.
extern const char* const locateEntry;
extern const char* const openEntryForRead;
extern const char* const readEntry;
extern const char* const closeEntryForRead;
extern const char* const readAfterClose;
// Writing.
extern const char* const openEntryForWrite;
extern const char* const writeEntry;
extern const char* const closeEntryForWrite;
extern const char* const writeAfterClose;
extern const char* const writeCachedAfterClose;
extern const char* const partNeedsZip64;
// Committing and closing.
extern const char* const commitChanges;
extern const char* const closeSourcePackage;
extern const char* const closeDestinationPackage;
extern const char* const packageChangedSinceOpened;
extern const char* const getPermissions;
extern const char* const setPermissions;
// Replacing the package file: each is followed by the path it concerns
// (opc::systemError), the one of a path that is no regular file by the
// path in quotes.
extern const char* const lockPackage;
extern const char* const openFolder;
extern const char* const examineFolder;
extern const char* const examine;
extern const char* const followLinksOf;
extern const char* const readLink;
extern const char* const followLink;
extern const char* const notRegularFile;
extern const char* const openForReading;
extern const char* const createTemporaryIn;
extern const char* const makeBackup;
extern const char* const linkNewPackageInto;
extern const char* const renameNewPackageTo;
extern const char* const flushToDisk;
extern const char* const flushFolderToDisk;
} // namespace message

// Throws opc::Exception with message and error code 0 of the system category
// when condition holds.
void throwExceptionIf(bool condition, const char* message);

// Throws opc::Exception with message and error code 0 of the system category.
[[noreturn]] void throwException(const char* message);
// The same, with the cause of the failure.
[[noreturn]] void throwException(const char* message, FailureCause cause);
void throwExceptionIf(bool condition, const char* message, const FailureCause& cause);
// The same with a cause of reason and text, made only when it is thrown.
void throwExceptionIf(bool condition, const char* message, FailureReason reason, const char* text);
// The same with a cause of detail, reason and text, made only when it is
// thrown: the checks run for every item, and most never fail.
void throwExceptionIf(bool condition, const char* message, FailureDetail detail, FailureReason reason = {},
                      const char* text = "");
// cause with detail set (where the check that failed is known only here).
FailureCause withDetail(FailureCause cause, FailureDetail detail);
// cause with the item it concerns: its index in the directory (-1 when not
// known) and its stored name.
FailureCause withItem(FailureCause cause, long long index, std::string_view name);
// Throws message with compressionCause(zlibStatus, call, detail) unless
// zlibStatus is Z_OK.
void throwIfCompressionFailed(int zlibStatus, const char* message, const char* call, FailureDetail detail);

// The cause of a damaged item, in words a person reads.
FailureCause damagedData(const std::string& text);
// What a failed call of zlib (or ISA-L, mapped onto zlib's codes) says:
// OutOfMemory for Z_MEM_ERROR, CompressionError for any other code; detail
// is FailureDetail::InflaterFailed or FailureDetail::DeflaterFailed.
FailureCause compressionCause(int zlibStatus, const char* call, FailureDetail detail);

namespace detail {

// The calls of zlib and ISA-L that can fail, for the fault hook.
enum class CompressionCall { DeflateInit, Deflate, InflateInit, Inflate };

// Given each compression call before it is made, on whatever thread makes
// it; returning a zlib status (Z_MEM_ERROR, Z_STREAM_ERROR ...) makes the
// call fail with it, returning Z_OK (0) lets it run. One for the process,
// empty unless a test sets it; a test sets it only while no package works.
using CompressionFaultHook = std::function<int(CompressionCall)>;
void setCompressionFaultHook(CompressionFaultHook hook);
// The status the hook makes call fail with, 0 when it is to run.
int injectedCompressionFault(CompressionCall call);

} // namespace detail

// Throws as throwException does, with the failed system call's errno as the
// cause (opc::systemCause: NoSpace for a full disk); no cause when
// systemError is 0.
[[noreturn]] void throwSystemFailure(const char* message, int systemError);

} // namespace zippackage
} // namespace opc
