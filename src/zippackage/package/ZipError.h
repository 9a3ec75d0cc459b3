// The package's one way of raising its own failures.
#pragma once

namespace opc {
namespace zippackage {

// Throws opc::Exception with message and error code 0 of the system category
// when condition holds.
void throwExceptionIf(bool condition, const char* message);

// Throws opc::Exception with message and error code 0 of the system category.
[[noreturn]] void throwException(const char* message);

} // namespace zippackage
} // namespace opc
