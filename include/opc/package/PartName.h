/// @file
/// Part names and the references between parts.
///
/// Every name here is a part name as UTF-8 bytes: "/" followed by the ZIP
/// item name, as ZipPhysicalPackage lists it (converted with
/// opc::toASCIIString()). Relationship targets are URI references; they
/// resolve against the part that holds the relationship the way a relative
/// link in a web page resolves against the page.
#pragma once

#include <opc/package/Export.h>

#include <optional>
#include <string>

namespace opc {
/// The package layer over ZipPhysicalPackage: part names, content types,
/// relationships, edits as plans and validation.
namespace package {

/// Why name is not a valid part name; empty when it is one. A part name is
/// "/" and then segments separated by "/", each non-empty, none "." or "..",
/// none ending in "."; a segment holds letters, digits, the characters
/// "-._~!$&'()*+,;=:@", characters beyond ASCII, and percent-encoded bytes
/// ("%" and two hex digits) that stand for none of "/", "\" or an unreserved
/// ASCII character (a letter, digit, "-", ".", "_" or "~").
/// @param name the part name, for example "/word/document.xml".
/// @return a reason such as "it has an empty segment", or "".
OPC_PACKAGE_API std::string partNameProblem(const std::string& name);

/// Why ZipPhysicalPackage::createPart() would refuse name, the looser rule
/// of what can be written safely; empty when it would write it. It refuses
/// a name that does not begin with "/" ("it does not begin with '/'"), and
/// one whose item name (the rest) opc::zippackage::itemNameProblem()
/// refuses: an empty segment ("//", a trailing "/"), a "." or ".." segment,
/// a NUL, more than 65535 bytes. The reasons are those of partNameProblem()
/// where both have them ("it has an empty segment", "it has a segment
/// '..'").
OPC_PACKAGE_API std::string writableNameProblem(const std::string& name);

/// Whether name is a valid part name: partNameProblem(name) is empty.
OPC_PACKAGE_API bool isValidPartName(const std::string& name);

/// Whether two part names name one part: equal once percent-encoding is
/// undone, without regard to ASCII letter case.
OPC_PACKAGE_API bool equivalentPartNames(const std::string& a, const std::string& b);

/// The relationships part of a source part: "/word/document.xml" gives
/// "/word/_rels/document.xml.rels", and the package itself ("/") gives
/// "/_rels/.rels".
OPC_PACKAGE_API std::string relationshipsPartName(const std::string& source);

/// The source part whose relationships a part holds ("/" for the package's
/// own), or nothing when name is not a relationships part name.
OPC_PACKAGE_API std::optional<std::string> sourceOfRelationships(const std::string& name);

/// Undoes percent-encoding: "%41b%20c" gives "Ab c"; a "%" not followed by
/// two hex digits stays.
OPC_PACKAGE_API std::string percentDecoded(const std::string& text);

/// Escapes every byte that may not appear as is in the path of a URI
/// (space, "%", "#", "?", bytes beyond ASCII ...); "/" stays.
OPC_PACKAGE_API std::string percentEncoded(const std::string& path);

/// The part that a relationship target of source refers to, with its dot
/// segments removed and percent-encoding undone (RFC 3986 reference
/// resolution); nothing for a target that is an absolute URI ("http://...",
/// "mailto:..."), a network path, or one that leaves the package root.
/// @param source the part that holds the relationship, "/" for the package.
/// @param target the relationship's Target as written.
OPC_PACKAGE_API std::optional<std::string> resolveTarget(const std::string& source, const std::string& target);

/// A relative reference from source to part, percent-encoded, such that
/// resolveTarget(source, result) gives part back.
OPC_PACKAGE_API std::string relativeReference(const std::string& source, const std::string& part);

/// text with its ASCII letters in lower case: part names compare without
/// regard to them.
OPC_PACKAGE_API std::string lowerAscii(std::string text);

/// Whether a and b are equal without regard to ASCII letter case.
OPC_PACKAGE_API bool equalIgnoringAsciiCase(const std::string& a, const std::string& b);

/// The extension of a part name (after the last "." of its last segment),
/// empty when there is none.
OPC_PACKAGE_API std::string extensionOf(const std::string& name);

/// Text from a package (a name, a content type, a relationship's attribute)
/// as it may be shown to a person: valid UTF-8 as it is, but each C0 control
/// character (tab and newline too), DEL and each byte that is not part of
/// valid UTF-8 written as \\xNN, and each C1 character (U+0080..U+009F) as
/// \\u00NN, so that a hostile text cannot move a terminal's cursor, send it a
/// command (ESC, or CSI as U+009B) or forge a line of output.
OPC_PACKAGE_API std::string printableName(const std::string& name);
/// The same, taking name's bytes for the text when there is nothing to
/// escape (nearly always), so that no copy is made.
OPC_PACKAGE_API std::string printableName(std::string&& name);

/// True when text holds a shell pattern character ("*", "?" or "[").
OPC_PACKAGE_API bool isPattern(const std::string& text);

/// Whether a shell pattern matches a part name; both are taken with a
/// leading "/". "*" and "?" do not match "/", as in the shell.
OPC_PACKAGE_API bool matchesPattern(const std::string& pattern, const std::string& name);

} // namespace package
} // namespace opc
