/*
 * Raises the package's failures as one exception type; the conditional form goes through the plain
 * throw, while system failures throw separately to attach a cause.
 */
#include "ZipError.h"

#include <opc/core/Exception.h>

namespace opc {
namespace zippackage {

void throwException(const char* message) {
    throw opc::Exception(message, boost::system::error_code(0, boost::system::system_category()));
}

void throwSystemFailure(const char* message, int systemError) {
    // The error code stays 0 even for a nonzero systemError, so a handler can tell a full disk
    // only from the cause.
    throw opc::Exception(message, boost::system::error_code(0, boost::system::system_category()),
                         systemError != 0 ? opc::systemCause(systemError) : opc::FailureCause{});
}

void throwExceptionIf(bool condition, const char* message) {
    if (condition) {
        throwException(message);
    }
}

} // namespace zippackage
} // namespace opc
