// Part names and the references between parts.
//
// Every name here is a part name as bytes: "/" followed by the ZIP item
// name, UTF-8 in the common case. Relationship targets are URI references;
// they resolve against the part that holds the relationship the way a
// relative link in a web page resolves against the page.
#pragma once

#include <optional>
#include <string>

namespace opcpkg {

// The relationships part of a source part: "/word/document.xml" gives
// "/word/_rels/document.xml.rels", and the package itself ("/") gives
// "/_rels/.rels".
std::string relationshipsPartName(const std::string& source);

// The source part whose relationships a part holds ("/" for the package's
// own), or nothing when name is not a relationships part name.
std::optional<std::string> sourceOfRelationships(const std::string& name);

// "%41b%20c" gives "Ab c"; a '%' not followed by two hex digits stays.
std::string percentDecoded(const std::string& text);

// Escapes every byte that may not appear as is in the path of a URI
// (space, '%', '#', '?', bytes beyond ASCII ...); '/' stays.
std::string percentEncoded(const std::string& path);

// The part that a relationship target of source refers to, with its dot
// segments removed and percent-encoding undone; nothing for a target that
// is an absolute URI ("http://...", "mailto:..."), a network path or
// that leaves the package root.
std::optional<std::string> resolveTarget(const std::string& source, const std::string& target);

// A relative reference from source to part, percent-encoded, such that
// resolveTarget(source, result) gives part back.
std::string relativeReference(const std::string& source, const std::string& part);

// ASCII letters in lower case: part names compare without regard to them.
std::string lowerAscii(std::string text);
bool equalIgnoringAsciiCase(const std::string& a, const std::string& b);

// The extension of a part name (after the last '.' of its last segment),
// empty when there is none.
std::string extensionOf(const std::string& name);

// True when text holds a shell pattern character ('*', '?' or '[').
bool isPattern(const std::string& text);

// Whether a shell pattern matches a part name; both are taken with a
// leading "/". '*' and '?' do not match '/', as in the shell.
bool matchesPattern(const std::string& pattern, const std::string& name);

} // namespace opcpkg
