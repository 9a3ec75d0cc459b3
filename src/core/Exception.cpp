#include <opc/core/Exception.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace opc {

Exception::Exception(const std::string& message, boost::system::error_code code)
    : std::runtime_error(message), errorCode(code) {}

Exception::Exception(const std::string& message, boost::system::error_code code, FailureCause cause)
    : std::runtime_error(message), errorCode(code), failureCause(std::move(cause)) {}

const boost::system::error_code& Exception::code() const noexcept {
    return errorCode;
}

const FailureCause& Exception::cause() const noexcept {
    return failureCause;
}

std::string withReason(const std::string& message, const std::string& reason) {
    const bool alreadySaid =
        message.size() >= reason.size() && message.compare(message.size() - reason.size(), reason.size(), reason) == 0;
    if (reason.empty() || alreadySaid) {
        return message;
    }
    return message + ": " + reason;
}

std::string Exception::describe() const {
    return withReason(what(), failureCause.text);
}

FailureCause systemCause(int errorNumber) {
    // An exhausted quota counts as lack of space, just like a full disk.
    const bool full = errorNumber == ENOSPC || errorNumber == EDQUOT;
    return FailureCause{full ? FailureReason::NoSpace : FailureReason::SystemCall, errorNumber,
                        boost::system::error_code(errorNumber, boost::system::generic_category()).message()};
}

Exception systemError(const std::string& what, const std::string& path, int errorNumber) {
    boost::system::error_code code(errorNumber, boost::system::generic_category());
    return Exception(withReason(what + " '" + path + "'", code.message()), code, systemCause(errorNumber));
}

} // namespace opc
