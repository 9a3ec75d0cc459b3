#include "base/ZipError.h"

#include <opc/core/Exception.h>

#include <zlib.h>

#include <utility>

namespace opc {
namespace zippackage {

namespace message {
const char* const packageDoesNotExist = "Package does not exist";
const char* const packageNotRegularFile = "Package is not a regular file";
const char* const inputStreamNotProvided = "Input stream was not provided";
const char* const outputStreamNotProvided = "Output stream was was not provided";
const char* const openSourcePackage = "Could not open source package";
const char* const openDestinationPackage = "Could not open destination package";
const char* const seekToEntry = "Could not seek to zip entry";
const char* const damagedLocalHeader = "Could not get compression level";
const char* const unsupportedMethod = "Unsupported compression method";
const char* const leadingSlash = "Zip entry names should not begin with a forward slash [M3.4]";
const char* const entriesOverlap = "Zip entries overlap";
const char* const contentTypesMissing = "Content types stream does not exist";
const char* const partDoesNotExist = "Part does not exist";
const char* const partAlreadyExists = "Part already exists";
const char* const invalidPartName = "Invalid part name";
const char* const partReplaced = "Part was replaced";
const char* const compressionLevelOutOfRange = "Compression level out of range";
const char* const entryInformationMissing = "Could not find zip entry information";
const char* const locateEntry = "Could not locate zip entry";
const char* const openEntryForRead = "Could not get open zip entry for read";
const char* const readEntry = "Could not read zip entry";
const char* const closeEntryForRead = "Could not close zip entry for read";
const char* const readAfterClose =
    "Could not read from a stream that has been closed. Interleaved use of part input streams is not allowed.";
const char* const openEntryForWrite = "Could not open zip entry for write";
const char* const writeEntry = "Could not write zip entry";
const char* const closeEntryForWrite = "Could not close zip entry for write";
const char* const writeAfterClose = "Could not write to a stream that has been closed. Interleaved use of part output "
                                    "streams is not allowed unless in cache-on-write mode.";
const char* const writeCachedAfterClose =
    "Could not write to a cached part stream that has been closed: its item is already written.";
// 4294967295 is 0xFFFFFFFF, the value a 32-bit zip size field reserves to say that the real size
// is in the ZIP64 extra field. A part of exactly that size therefore needs ZIP64 too; the largest
// without it is 4294967294 bytes.
const char* const partNeedsZip64 = "Could not write zip entry: a part of 4294967295 bytes or more needs ZIP64; create "
                                   "it with zip64 set in its part information";
const char* const commitChanges = "Could not commit changes:  ";
const char* const closeSourcePackage = "Could not close source package";
const char* const closeDestinationPackage = "Could not close destination package";
// PackageFileReplacement raises this one itself, with ECANCELED as its code instead of 0.
const char* const packageChangedSinceOpened = "The package file changed since it was opened";
// The commit raises this and the next text with EACCES as the code, whatever went wrong; the real
// errno is in the cause.
const char* const getPermissions = "Could not get attributes or permissions of existing package";
const char* const setPermissions = "Could not set attributes or permissions of new package";
const char* const lockPackage = "Could not lock";
const char* const openFolder = "Could not open folder";
const char* const examineFolder = "Could not examine folder";
const char* const examine = "Could not examine";
const char* const followLinksOf = "Could not follow the links of";
const char* const readLink = "Could not read the link";
const char* const followLink = "Could not follow the link";
const char* const notRegularFile = "Not a regular file, so not replaced";
const char* const openForReading = "Could not open for reading";
const char* const createTemporaryIn = "Could not create temporary file in";
const char* const makeBackup = "Could not make backup";
const char* const linkNewPackageInto = "Could not link the new package into";
const char* const renameNewPackageTo = "Could not rename the new package to";
const char* const flushToDisk = "Could not flush to disk";
const char* const flushFolderToDisk = "Could not flush folder to disk";
} // namespace message

// Code 0 makes the error_code test false, so a handler must not take that for success.
void throwException(const char* message) {
    throw opc::Exception(message, boost::system::error_code(0, boost::system::system_category()));
}

void throwException(const char* message, FailureCause cause) {
    throw opc::Exception(message, boost::system::error_code(0, boost::system::system_category()), std::move(cause));
}

// The caller passes errno as saved right after the failed call, since any later call may overwrite
// it.
void throwSystemFailure(const char* message, int systemError) {
    throw opc::Exception(message, boost::system::error_code(0, boost::system::system_category()),
                         systemError != 0 ? opc::systemCause(systemError) : opc::FailureCause{});
}

void throwExceptionIf(bool condition, const char* message) {
    if (condition) {
        throwException(message);
    }
}

// The caller builds the cause even when condition is false, so a frequent check is cheaper with
// the overload that takes a reason and text.
void throwExceptionIf(bool condition, const char* message, const FailureCause& cause) {
    if (condition) {
        throwException(message, cause);
    }
}

void throwExceptionIf(bool condition, const char* message, FailureReason reason, const char* text) {
    if (condition) {
        // The 0 is the system error number: no failed system call lies behind this cause.
        throwException(message, FailureCause{reason, 0, text});
    }
}

void throwExceptionIf(bool condition, const char* message, FailureDetail detail, FailureReason reason,
                      const char* text) {
    if (condition) {
        FailureCause cause{reason, 0, text};
        cause.detail = detail;
        throwException(message, std::move(cause));
    }
}

FailureCause withDetail(FailureCause cause, FailureDetail detail) {
    cause.detail = detail;
    return cause;
}

FailureCause withItem(FailureCause cause, long long index, std::string_view name) {
    cause.item = index;
    cause.itemName.assign(name.data(), name.size());
    return cause;
}

void throwIfCompressionFailed(int zlibStatus, const char* message, const char* call, FailureDetail detail) {
    if (zlibStatus != Z_OK) {
        throwException(message, compressionCause(zlibStatus, call, detail));
    }
}

FailureCause damagedData(const std::string& text) {
    return FailureCause{FailureReason::DamagedData, 0, text};
}

FailureCause compressionCause(int zlibStatus, const char* call, FailureDetail detail) {
    if (zlibStatus == Z_MEM_ERROR) {
        return FailureCause{FailureReason::OutOfMemory, 0, std::string(call) + ": out of memory", detail};
    }
    return FailureCause{FailureReason::CompressionError, 0,
                        std::string(call) + " failed (zlib status " + std::to_string(zlibStatus) + ")", detail};
}

namespace detail {

namespace {
CompressionFaultHook& compressionFaultHook() {
    // Being local, the hook is constructed on first use, so it is ready even for code that runs
    // during static initialization.
    static CompressionFaultHook hook;
    return hook;
}
} // namespace

// Passing an empty function removes the hook.
void setCompressionFaultHook(CompressionFaultHook hook) {
    compressionFaultHook() = std::move(hook);
}

int injectedCompressionFault(CompressionCall call) {
    const CompressionFaultHook& hook = compressionFaultHook();
    // Calling an empty std::function throws std::bad_function_call, so an unset hook has to be
    // tested for first.
    return hook ? hook(call) : Z_OK;
}

} // namespace detail

} // namespace zippackage
} // namespace opc
