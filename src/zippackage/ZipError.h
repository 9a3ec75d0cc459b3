// The package's one way of raising its own failures.
#pragma once

namespace opc {
namespace zippackage {

// Throws opc::Exception with message and error code 0 of the system category
// when condition holds.
void throwExceptionIf(bool condition, const char* message);

// Throws opc::Exception with message and error code 0 of the system category.
[[noreturn]] void throwException(const char* message);

// Throws as throwException does, with the failed system call's errno as the
// cause (opc::systemCause: NoSpace for a full disk); no cause when
// systemError is 0.
[[noreturn]] void throwSystemFailure(const char* message, int systemError);

} // namespace zippackage
} // namespace opc
