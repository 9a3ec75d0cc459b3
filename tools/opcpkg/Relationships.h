// A relationships part (".../_rels/NAME.rels"): the links from one source
// part, or from the package, to other parts and to outside resources.
#pragma once

#include "Xml.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace opcpkg {

struct Relationship {
    std::string id;
    std::string type;
    std::string target;     // as written
    std::string targetMode; // "Internal" unless the part says otherwise
    bool external() const { return targetMode == "External"; }
};

class Relationships {
public:
    // Throws XmlError when xml is not well-formed or its root is not
    // Relationships.
    explicit Relationships(const std::string& xml);
    Relationships(const Relationships&) = delete;
    Relationships& operator=(const Relationships&) = delete;

    std::vector<Relationship> list() const;

    // Removes the relationships of these Ids; returns how many went.
    std::size_t remove(const std::set<std::string>& ids);
    // Points the relationship of this Id elsewhere.
    void setTarget(const std::string& id, const std::string& target);

    // The document as bytes, unchanged but for the edits.
    std::string xml() const;

private:
    pugi::xml_document document;
    std::string prolog;
    pugi::xml_node root;
};

// The part that an internal relationship of source targets; nothing for an
// external one or a target that names no part.
std::optional<std::string> targetPartOf(const std::string& source, const Relationship& relationship);

// The XML of a source part without its references to the relationships of
// these Ids (attributes in the relationships namespace, such as r:id or
// r:embed, whose value is one of them): an element that holds no other
// element goes whole (a slide list entry), from any other element just the
// attribute. Nothing when the part refers to none of them. Throws XmlError
// when xml is not well-formed.
std::optional<std::string> withoutReferences(const std::string& xml, const std::set<std::string>& ids);

} // namespace opcpkg
