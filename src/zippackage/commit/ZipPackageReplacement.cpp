#include "commit/ZipPackageReplacement.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>

namespace opc {
namespace zippackage {
namespace detail {

namespace {

opc::Exception commitFailure(const opc::Exception& error) {
    return opc::Exception(std::string("Could not commit changes:  ") + error.what() + " " + error.code().message(),
                          error.code());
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

} // namespace detail
} // namespace zippackage
} // namespace opc
