/// @file
/// The XML errors of the package layer, and the checks and the indentation
/// that do not need the documents themselves.
#pragma once

#include <opc/package/Export.h>

#include <stdexcept>
#include <string>

namespace opc {
namespace package {

/// A document that is not well-formed XML, or not the document expected
/// (a content-types part whose root is not Types, a relationships part whose
/// root is not Relationships). what() says why, for example "not well-formed
/// XML: Start-end tags mismatch at byte 42".
class OPC_PACKAGE_API XmlError : public std::runtime_error {
public:
    /// An error that says why.
    using std::runtime_error::runtime_error;
};

/// Checks that bytes are a well-formed XML document with a root element.
/// @throws XmlError "not well-formed XML: <reason> at byte N" when they are not.
OPC_PACKAGE_API void checkWellFormedXml(const std::string& bytes);

/// The document in bytes indented by two spaces a level, one element a
/// line, for comparing two versions line by line.
/// @throws XmlError as checkWellFormedXml() does, and when the document
///         nests more than 256 elements deep.
OPC_PACKAGE_API std::string indentedXml(const std::string& bytes);

/// Whether a part of this content type holds XML: the type ends in "xml"
/// ("application/xml", "text/xml", "...+xml").
OPC_PACKAGE_API bool isXmlContentType(const std::string& contentType);

} // namespace package
} // namespace opc
