// Inside the library: what the content-types and relationships units share: parsing a small
// XML document whole with pugixml, and writing it back.
//
// pugixml rather than expat: these documents are edited (entries removed,
// targets rewritten) and written back, and `diff --xml` prints them
// indented; a DOM with a writer does all three, where expat would need a
// tree and a serializer of our own.
#pragma once

#include <opc/package/Xml.h>

#include <pugixml.hpp>

#include <string>

namespace opc {
namespace package {

// Parses bytes, keeping comments and whitespace so that writing the
// document back changes only what was edited. Returns the bytes before the
// root element (the declaration and what surrounds it), which the parser
// does not keep. Throws XmlError "not well-formed XML: <reason> at byte N".
std::string parseXml(pugi::xml_document& document, const std::string& bytes);

// The document as bytes: prolog, then the root element without indentation
// of its own.
std::string writeXml(const pugi::xml_document& document, const std::string& prolog);

// Removes node along with the whitespace that indents it, so that the
// lines around it stay as they were.
void removeNode(pugi::xml_node node);

// An element's name without its namespace prefix.
std::string localName(const pugi::xml_node& node);

} // namespace package
} // namespace opc
