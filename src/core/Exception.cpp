#include <opc/core/Exception.h>

#include <cstring>

namespace opc {

Exception::Exception(const std::string& message, boost::system::error_code code)
    : std::runtime_error(message), errorCode(code) {}

const boost::system::error_code& Exception::code() const noexcept {
    return errorCode;
}

Exception systemError(const std::string& what, const std::string& path, int errorNumber) {
    boost::system::error_code code(errorNumber, boost::system::generic_category());
    return Exception(what + " '" + path + "': " + code.message(), code);
}

} // namespace opc
