/// @file
/// The one exception type of the OPC libraries.
#pragma once

#include <opc/core/Export.h>

#include <boost/system/error_code.hpp>

#include <stdexcept>
#include <string>

/// The OPC libraries. The core layer (`libqxopccore`: opc::Exception, file
/// access, temporary files, streams, string conversion) lives here; the
/// physical-package interfaces in opc::interfaces, their ZIP implementation in
/// opc::zippackage.
namespace opc {

/// A failure of the OPC libraries: a fixed English message plus an error code.
///
/// Every failure that the core layer and the ZIP package raise is an
/// opc::Exception. The message (what()) says what failed; the error code says
/// which kind of failure it was:
/// - value 0 of `boost::system::system_category()` for the package's own
///   checks (a damaged archive, a closed stream, a missing part ...);
/// - value 2 (`ENOENT`) of `boost::system::generic_category()` for
///   "Package does not exist";
/// - value 13 (`EACCES`) of the generic category when the permission bits of
///   a package file cannot be read or set during a commit;
/// - the system's `errno`, in the generic category, for file operations of
///   the core layer (see systemError()).
///
/// @code
/// try {
///     package.open(opc::interfaces::OpenMode::Read);
/// } catch (const opc::Exception& error) {
///     std::cerr << path << ": " << error.what() << " (" << error.code().message() << ")\n";
/// }
/// @endcode
class OPC_CORE_API Exception : public std::runtime_error {
public:
    /// An exception with the text what() returns and its error code.
    /// @param message the text that what() returns.
    /// @param code the value and category of the failure.
    Exception(const std::string& message, boost::system::error_code code);

    /// The error code given at construction (value and category).
    const boost::system::error_code& code() const noexcept;

private:
    boost::system::error_code errorCode;
};

/// Builds (does not throw) an opc::Exception for a failed system call.
///
/// The message reads "<what> '<path>': <strerror>", for example
/// "Could not open for reading '/tmp/a.docx': No such file or directory"; the
/// error code is errorNumber in `boost::system::generic_category()`.
/// @param what the operation that failed, for example "Could not remove".
/// @param path the file it failed on.
/// @param errorNumber the `errno` value the call left.
OPC_CORE_API Exception systemError(const std::string& what, const std::string& path, int errorNumber);

} // namespace opc
