/// @file
/// A relationships part (".../_rels/NAME.rels"): the links from one source
/// part, or from the package, to other parts and to outside resources.
#pragma once

#include <opc/package/Export.h>
#include <opc/package/Xml.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace opc {
namespace package {

/// One relationship as its relationships part writes it.
struct OPC_PACKAGE_API Relationship {
    std::string id;         ///< the Id attribute, unique within its relationships part
    std::string type;       ///< the Type attribute, a URI naming the kind of link
    std::string target;     ///< the Target attribute as written (a URI reference)
    std::string targetMode; ///< "Internal" unless the part says otherwise ("External")
    /// Whether the target lies outside the package (TargetMode "External").
    bool external() const { return targetMode == "External"; }
};

/// A relationships document, parsed once and edited in place: writing it
/// back changes only what was edited.
class OPC_PACKAGE_API Relationships {
public:
    /// An empty document: a Relationships element with no entries, in the
    /// usual namespace, with an XML declaration.
    Relationships();
    /// Parses a relationships document.
    /// @throws XmlError when xml is not well-formed or its root is not
    ///         Relationships.
    explicit Relationships(const std::string& xml);
    /// Releases the document.
    ~Relationships();
    /// Takes other's document; other may then only be destroyed or assigned to.
    Relationships(Relationships&& other) noexcept;
    /// Takes other's document; other may then only be destroyed or assigned to.
    Relationships& operator=(Relationships&& other) noexcept;
    Relationships(const Relationships&) = delete;
    Relationships& operator=(const Relationships&) = delete;

    /// Every relationship, in document order.
    std::vector<Relationship> list() const;
    /// The relationship of this Id (compared exactly), if any.
    std::optional<Relationship> find(const std::string& id) const;
    /// The Ids that more than one relationship carries, each once.
    std::vector<std::string> duplicateIds() const;

    /// An Id that no relationship here carries: "rId" and the smallest
    /// number from 1 up that gives one.
    std::string freshId() const;
    /// Adds a relationship with a fresh Id and returns that Id.
    /// @param type the relationship type URI.
    /// @param target the target as it is to be written (see relativeReference()).
    /// @param external true for a target outside the package (TargetMode="External").
    std::string add(const std::string& type, const std::string& target, bool external = false);
    /// Removes the relationships of these Ids; returns how many went.
    std::size_t remove(const std::set<std::string>& ids);
    /// Points the relationship of this Id elsewhere; false when there is none.
    bool setTarget(const std::string& id, const std::string& target);

    /// The document as bytes, unchanged but for the edits.
    std::string xml() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

/// The part that an internal relationship of source targets; nothing for an
/// external one or a target that names no part (see resolveTarget()).
OPC_PACKAGE_API std::optional<std::string> targetPartOf(const std::string& source, const Relationship& relationship);

/// The XML of a source part without its references to the relationships of
/// these Ids (attributes in the relationships namespace, such as r:id or
/// r:embed, whose value is one of them): an element that holds no other
/// element goes whole (a slide list entry), from any other element just the
/// attribute. Nothing when the part refers to none of them.
/// @throws XmlError when xml is not well-formed.
OPC_PACKAGE_API std::optional<std::string> withoutReferences(const std::string& xml, const std::set<std::string>& ids);

} // namespace package
} // namespace opc
