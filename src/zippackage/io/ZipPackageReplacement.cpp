#include "io/ZipPackageReplacement.h"

#include "base/ZipError.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>

namespace opc {
namespace zippackage {
namespace detail {

namespace {

// The inner failure's text with its code's text as the reason (said once: a
// failed system call says it already), its code and its cause.
opc::Exception commitFailure(const opc::Exception& error) {
    return opc::Exception(message::commitChanges + opc::withReason(error.what(), error.code().message()), error.code(),
                          error.cause());
}

} // namespace

void replacePackageFile(PackageFileReplacement& replacement, const std::u16string& backupSuffix,
                        std::u16string& backupName) {
    // The backup of an earlier commit may go (a kept backup gives way to the
    // new one); only what this commit leaves in place is reported.
    backupName.clear();
    try {
        const std::string kept = replacement.commit(opc::detail::makeNativePath(backupSuffix));
        if (!kept.empty()) {
            backupName = opc::toString(kept, true);
        }
    } catch (const opc::Exception& error) {
        throw commitFailure(error);
    }
}

void refuseIfPackageWrittenSinceOpened(const PackageFileReplacement& replacement) {
    try {
        replacement.refuseIfWrittenSinceOpened();
    } catch (const opc::Exception& error) {
        throw commitFailure(error);
    }
}

void refuseWritingIfPackageWrittenSinceOpened(const PackageFileReplacement& replacement) {
    try {
        replacement.refuseIfWrittenSinceOpened();
    } catch (const opc::Exception& error) {
        // The change is the cause here; in the commit's failure its message
        // says it already.
        const bool changed = error.cause().reason == FailureReason::ChangedMeanwhile;
        throwException(message::openEntryForWrite, changed
                                                       ? FailureCause{FailureReason::ChangedMeanwhile, 0,
                                                                      "the package file changed since it was opened"}
                                                       : error.cause());
    }
}

} // namespace detail
} // namespace zippackage
} // namespace opc
