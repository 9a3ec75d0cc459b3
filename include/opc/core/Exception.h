// The one exception type of the OPC libraries.
//
// Every failure that the core layer and the ZIP package raise is an
// opc::Exception: a fixed English message plus a Boost.System error code that
// says which kind of failure it was (the system's errno for file operations,
// value 0 of the system category for the library's own checks).
#pragma once

#include <opc/core/Export.h>

#include <boost/system/error_code.hpp>

#include <stdexcept>
#include <string>

namespace opc {

class OPC_CORE_API Exception : public std::runtime_error {
public:
    Exception(const std::string& message, boost::system::error_code code);

    // The error code given at construction (value and category).
    const boost::system::error_code& code() const noexcept;

private:
    boost::system::error_code errorCode;
};

// Builds an opc::Exception from the current errno, naming the operation and
// the path: "<what> '<path>': <strerror>".
OPC_CORE_API Exception systemError(const std::string& what, const std::string& path, int errorNumber);

} // namespace opc
