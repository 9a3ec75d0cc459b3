/*
 * Carries a failure as a message, an error code and a cause that callers can inspect. For a failed
 * system call, systemError builds all three from one errno value, so they agree. The message then
 * ends with the system's text, which describe takes into account when it joins message and cause.
 */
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

std::string Exception::describe() const {
    const std::string message = what();
    const std::string& because = failureCause.text;
    // Compares the tail of the message with the cause text, so "Could not read 'a': No such file
    // or directory" is not given the same ending twice.
    const bool alreadySaid = message.size() >= because.size() &&
                             message.compare(message.size() - because.size(), because.size(), because) == 0;
    if (because.empty() || alreadySaid) {
        return message;
    }
    return message + ": " + because;
}

FailureCause systemCause(int errorNumber) {
    // An exhausted quota counts as lack of space, just like a full disk.
    const bool full = errorNumber == ENOSPC || errorNumber == EDQUOT;
    return FailureCause{full ? FailureReason::NoSpace : FailureReason::SystemCall, errorNumber,
                        boost::system::error_code(errorNumber, boost::system::generic_category()).message()};
}

Exception systemError(const std::string& what, const std::string& path, int errorNumber) {
    boost::system::error_code code(errorNumber, boost::system::generic_category());
    return Exception(what + " '" + path + "': " + code.message(), code, systemCause(errorNumber));
}

} // namespace opc
