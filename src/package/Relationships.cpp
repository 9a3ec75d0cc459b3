/*
 * Reads and edits a relationships part as an XML tree, and strips references to removed
 * relationships from other XML parts. A Relationships object parses its text once, keeps the tree
 * and its prolog, and has its methods work directly on the children of the root, so that xml()
 * writes back whatever the edits have left. withoutReferences works on a tree of its own: a walker
 * collects the referring elements first, and they are removed after the walk, since changing the
 * tree during it would disturb the traversal.
 */
#include <opc/package/Relationships.h>

#include "Xml.h"

#include <opc/package/PartName.h>

#include <cstring>
#include <map>
#include <vector>

namespace opc {
namespace package {

namespace {

const char* const emptyDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>";

bool isRelationship(const pugi::xml_node& node) {
    return node.type() == pugi::node_element && localName(node) == "Relationship";
}

Relationship relationshipOf(const pugi::xml_node& node) {
    // An absent TargetMode reads as "Internal". The other attributes have no default: pugixml
    // gives an empty string for a missing one, so a relationship without an Id has the id "".
    const pugi::xml_attribute mode = node.attribute("TargetMode");
    return {node.attribute("Id").value(), node.attribute("Type").value(), node.attribute("Target").value(),
            mode ? mode.value() : "Internal"};
}

} // namespace

struct Relationships::Impl {
    explicit Impl(const std::string& xml) {
        prolog = parseXml(document, xml);
        root = document.document_element();
        if (localName(root) != "Relationships") {
            throw XmlError(std::string("the root element is <") + root.name() + ">, not <Relationships>");
        }
    }

    pugi::xml_document document;
    std::string prolog;
    // A handle into document. Moving a Relationships passes on the pointer to this Impl, so the
    // document stays where it is and root stays valid.
    pugi::xml_node root;
};

Relationships::Relationships() : impl(std::make_unique<Impl>(emptyDocument)) {}

Relationships::Relationships(const std::string& xml) : impl(std::make_unique<Impl>(xml)) {}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
Relationships::~Relationships() = default;
Relationships::Relationships(Relationships&& other) noexcept = default;
Relationships& Relationships::operator=(Relationships&& other) noexcept = default;

std::vector<Relationship> Relationships::list() const {
    std::vector<Relationship> entries;
    for (const pugi::xml_node& node : impl->root.children()) {
        if (isRelationship(node)) {
            entries.push_back(relationshipOf(node));
        }
    }
    return entries;
}

std::optional<Relationship> Relationships::find(const std::string& id) const {
    for (const pugi::xml_node& node : impl->root.children()) {
        if (isRelationship(node) && id == node.attribute("Id").value()) {
            return relationshipOf(node);
        }
    }
    return std::nullopt;
}

std::vector<std::string> Relationships::duplicateIds() const {
    std::map<std::string, int> counts;
    std::vector<std::string> duplicates;
    for (const Relationship& relationship : list()) {
        // Testing for exactly 2 reports an id once, however often it recurs, in the order of
        // second appearances: a, b, b, a, a gives b, a.
        if (++counts[relationship.id] == 2) {
            duplicates.push_back(relationship.id);
        }
    }
    return duplicates;
}

std::string Relationships::freshId() const {
    std::set<std::string> taken;
    for (const Relationship& relationship : list()) {
        taken.insert(relationship.id);
    }
    // At most taken.size() numbers are taken, so one of the first
    // taken.size() + 1 is free.
    for (std::size_t number = 1;; ++number) {
        std::string id = "rId" + std::to_string(number);
        // Gaps are filled: with rId1 and rId3 taken, the result is rId2.
        if (taken.count(id) == 0) {
            return id;
        }
    }
}

std::string Relationships::add(const std::string& type, const std::string& target, bool external) {
    const std::string id = freshId();
    // The new element takes the root's prefix, so that it lands in the same namespace: under
    // "pr:Relationships" it is named "pr:Relationship". The target is stored as given, so a part
    // name must already be a percent-encoded reference.
    const std::string element = impl->root.name();
    const std::size_t colon = element.rfind(':');
    const std::string prefix = colon == std::string::npos ? std::string() : element.substr(0, colon + 1);
    pugi::xml_node node = impl->root.append_child((prefix + "Relationship").c_str());
    node.append_attribute("Id").set_value(id.c_str());
    node.append_attribute("Type").set_value(type.c_str());
    node.append_attribute("Target").set_value(target.c_str());
    if (external) {
        node.append_attribute("TargetMode").set_value("External");
    }
    return id;
}

std::size_t Relationships::remove(const std::set<std::string>& ids) {
    std::size_t removed = 0;
    for (pugi::xml_node node = impl->root.first_child(); node;) {
        // Fetched before the removal, after which node can no longer lead to its sibling.
        const pugi::xml_node next = node.next_sibling();
        if (isRelationship(node) && ids.count(node.attribute("Id").value()) != 0) {
            removeNode(node);
            ++removed;
        }
        node = next;
    }
    return removed;
}

bool Relationships::setTarget(const std::string& id, const std::string& target) {
    bool found = false;
    // Goes on after a match, so each relationship that shares a duplicated id gets the new target.
    for (pugi::xml_node& node : impl->root.children()) {
        if (isRelationship(node) && id == node.attribute("Id").value()) {
            node.attribute("Target").set_value(target.c_str());
            found = true;
        }
    }
    return found;
}

std::string Relationships::xml() const {
    return writeXml(impl->document, impl->prolog);
}

namespace {

// The transitional and strict forms of Office Open XML use different URIs for the same attributes.
bool isRelationshipsNamespace(const std::string& uri) {
    return uri == "http://schemas.openxmlformats.org/officeDocument/2006/relationships" ||
           uri == "http://purl.oclc.org/ooxml/officeDocument/relationships";
}

// Finds the elements that refer to the ids, in document order. A walker,
// not recursion: a hostile part may nest elements as deep as it likes.
class ReferenceFinder : public pugi::xml_tree_walker {
public:
    explicit ReferenceFinder(const std::set<std::string>& ids) : ids(ids) {}

    bool for_each(pugi::xml_node& node) override {
        // The declarations of the elements that this node is not inside go.
        const int level = depth();
        // Declarations are stacked by depth. With r declared at depths 0 and 2, arriving at a node
        // of depth 1 pops the inner one and leaves the outer in force. A sibling at the same depth
        // pops too, hence >= and not >.
        while (!declared.empty() && declared.back().first >= level) {
            inScope[declared.back().second].pop_back();
            declared.pop_back();
        }
        if (node.type() != pugi::node_element) {
            return true;
        }
        // A pass of its own, because an attribute may use a prefix that is declared later in the
        // same element.
        for (const pugi::xml_attribute& attribute : node.attributes()) {
            const std::string name = attribute.name();
            if (name.compare(0, 6, "xmlns:") == 0) {
                inScope[name.substr(6)].push_back(attribute.value());
                declared.emplace_back(level, name.substr(6));
            }
        }
        std::vector<pugi::xml_attribute> references;
        for (const pugi::xml_attribute& attribute : node.attributes()) {
            const std::string name = attribute.name();
            const std::size_t colon = name.find(':');
            // An attribute without a prefix is in no namespace and cannot be a reference, even if
            // its value equals an id. A declaration is skipped for the same reason. The id test is
            // made here to spare most attributes the scope lookup.
            if (colon == std::string::npos || name.compare(0, colon, "xmlns") == 0 ||
                ids.count(attribute.value()) == 0) {
                continue;
            }
            const auto scope = inScope.find(name.substr(0, colon));
            // The prefix is judged by its innermost URI, not by its spelling. Its stack may be
            // empty once the elements that declared it are behind the walk.
            if (scope != inScope.end() && !scope->second.empty() && isRelationshipsNamespace(scope->second.back())) {
                references.push_back(attribute);
            }
        }
        if (!references.empty()) {
            found.emplace_back(node, std::move(references));
        }
        return true;
    }

    std::vector<std::pair<pugi::xml_node, std::vector<pugi::xml_attribute>>> found;

private:
    const std::set<std::string>& ids;
    // What each prefix stands for where the walk is, innermost last, and
    // which element declared what, by depth. Looked up in constant time
    // however deep the elements nest.
    std::map<std::string, std::vector<std::string>> inScope;
    std::vector<std::pair<int, std::string>> declared;
};

// Removes the references, the deepest first (reverse document order puts
// every element after those inside it), so that an element whose children
// all went is a leaf by the time it is looked at.
bool removeReferences(pugi::xml_document& document, const std::set<std::string>& ids) {
    ReferenceFinder finder(ids);
    document.traverse(finder);
    for (auto entry = finder.found.rbegin(); entry != finder.found.rend(); ++entry) {
        pugi::xml_node node = entry->first;
        // An element with no child elements goes entirely, such as a picture reference. One that
        // still has some, such as a hyperlink around text runs, loses just the referring
        // attributes, so its content survives.
        if (!node.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; })) {
            removeNode(node);
        } else {
            for (const pugi::xml_attribute& attribute : entry->second) {
                node.remove_attribute(attribute);
            }
        }
    }
    return !finder.found.empty();
}

} // namespace

std::optional<std::string> withoutReferences(const std::string& xml, const std::set<std::string>& ids) {
    pugi::xml_document document;
    const std::string prolog = parseXml(document, xml);
    // Nothing tells the caller that the part can keep its original bytes.
    if (!removeReferences(document, ids)) {
        return std::nullopt;
    }
    return writeXml(document, prolog);
}

std::optional<std::string> targetPartOf(const std::string& source, const Relationship& relationship) {
    // An external target lies outside the package, so it is not resolved even if it looks like a
    // path.
    if (relationship.external()) {
        return std::nullopt;
    }
    return resolveTarget(source, relationship.target);
}

} // namespace package
} // namespace opc
