/// @file
/// Checking a package for the faults that consumers reject.
#pragma once

#include <opc/package/Export.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace opc {
namespace package {

class Package;

/// How bad a finding is.
enum class Severity {
    Warning, ///< consumers may reject the package or misread it
    Error,   ///< the package cannot be read as a package at all
};

/// One fault that validate() found.
struct OPC_PACKAGE_API Finding {
    Severity severity = Severity::Warning; ///< how bad it is
    std::string part;                      ///< the part it is about; empty for the package as a whole
    std::string text;                      ///< what is wrong, for example "the part has no content type"
};

/// Why these bytes would make a part that consumers cannot read: for the
/// content-types part, bytes that are not a content-types document; for a
/// relationships part, bytes that are not a relationships document; for a
/// part of an XML content type (see isXmlContentType()), bytes that are not
/// well-formed XML. Empty when none of these holds.
/// @param name the part the bytes are for.
/// @param contentType the part's content type, if it has one.
/// @param bytes the bytes it would get.
OPC_PACKAGE_API std::string contentProblem(const std::string& name, const std::optional<std::string>& contentType,
                                           const std::string& bytes);

/// Where validate() gets the bytes of a part it parses: nothing for a part
/// that could not be read (it is then left out of the checks).
using PartBytes = std::function<std::optional<std::string>(const std::string& name)>;

/// Checks a package's structure and returns what it found, in this order:
/// part names equal apart from ASCII case; names carried by more than one
/// ZIP item; part names that break the part-name grammar; a content-types
/// part that is not well-formed or has the wrong root, parts it names twice
/// in Overrides, parts without a content type; then, for each relationships
/// part in name order, one that is not well-formed or has the wrong root,
/// whose source part is missing, an Id it uses twice, targets that name no
/// part or a missing one; last, a package relationship to a main part
/// (officeDocument, 3D model, ...) that is missing.
///
/// The bytes of the data are not checked here: reading each part to its end
/// does that (its CRC-32 is checked then).
/// @param package the package to check.
/// @param bytes where the content-types and relationships parts are read
///        from; by default Package::read(), with a part that cannot be read
///        left out.
OPC_PACKAGE_API std::vector<Finding> validate(Package& package, const PartBytes& bytes = PartBytes());

} // namespace package
} // namespace opc
