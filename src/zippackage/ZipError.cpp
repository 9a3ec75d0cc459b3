#include "ZipError.h"

#include <opc/core/Exception.h>

namespace opc {
namespace zippackage {

void throwExceptionIf(bool condition, const char* message) {
    if (condition) {
        throw opc::Exception(message, boost::system::error_code(0, boost::system::system_category()));
    }
}

} // namespace zippackage
} // namespace opc
