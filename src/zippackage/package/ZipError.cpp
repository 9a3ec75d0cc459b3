/*
 * Raises the package's failures as opc::Exception; the conditional form returns normally when its
 * condition is false and otherwise delegates.
 */
#include "package/ZipError.h"

#include <opc/core/Exception.h>

namespace opc {
namespace zippackage {

void throwException(const char* message) {
    throw opc::Exception(message, boost::system::error_code(0, boost::system::system_category()));
}

void throwExceptionIf(bool condition, const char* message) {
    if (condition) {
        throwException(message);
    }
}

} // namespace zippackage
} // namespace opc
