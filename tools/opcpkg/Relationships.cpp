#include "Relationships.h"

#include "PartNames.h"

#include <cstring>

namespace opcpkg {

Relationships::Relationships(const std::string& xml) {
    prolog = parseXml(document, xml);
    root = document.document_element();
    if (localName(root) != "Relationships") {
        throw XmlError(std::string("the root element is <") + root.name() + ">, not <Relationships>");
    }
}

std::vector<Relationship> Relationships::list() const {
    std::vector<Relationship> entries;
    for (const pugi::xml_node& node : root.children()) {
        if (node.type() == pugi::node_element && localName(node) == "Relationship") {
            const pugi::xml_attribute mode = node.attribute("TargetMode");
            entries.push_back({node.attribute("Id").value(), node.attribute("Type").value(),
                               node.attribute("Target").value(), mode ? mode.value() : "Internal"});
        }
    }
    return entries;
}

std::size_t Relationships::remove(const std::set<std::string>& ids) {
    std::size_t removed = 0;
    for (pugi::xml_node node = root.first_child(); node;) {
        const pugi::xml_node next = node.next_sibling();
        if (node.type() == pugi::node_element && localName(node) == "Relationship" &&
            ids.count(node.attribute("Id").value()) != 0) {
            removeNode(node);
            ++removed;
        }
        node = next;
    }
    return removed;
}

void Relationships::setTarget(const std::string& id, const std::string& target) {
    for (pugi::xml_node& node : root.children()) {
        if (node.type() == pugi::node_element && localName(node) == "Relationship" &&
            id == node.attribute("Id").value()) {
            node.attribute("Target").set_value(target.c_str());
        }
    }
}

std::string Relationships::xml() const {
    return writeXml(document, prolog);
}

namespace {

bool isRelationshipsNamespace(const char* uri) {
    return std::strcmp(uri, "http://schemas.openxmlformats.org/officeDocument/2006/relationships") == 0 ||
           std::strcmp(uri, "http://purl.oclc.org/ooxml/officeDocument/relationships") == 0;
}

// The namespace that prefix stands for at node.
const char* namespaceOf(pugi::xml_node node, const std::string& prefix) {
    const std::string declaration = "xmlns:" + prefix;
    for (; node; node = node.parent()) {
        if (const pugi::xml_attribute found = node.attribute(declaration.c_str())) {
            return found.value();
        }
    }
    return "";
}

// Removes the references below node, depth first; true when any went.
bool removeReferences(pugi::xml_node node, const std::set<std::string>& ids) {
    bool changed = false;
    for (pugi::xml_node child = node.first_child(); child;) {
        const pugi::xml_node next = child.next_sibling();
        if (child.type() == pugi::node_element) {
            changed = removeReferences(child, ids) || changed;
            std::vector<pugi::xml_attribute> references;
            for (const pugi::xml_attribute& attribute : child.attributes()) {
                const std::string name = attribute.name();
                const std::size_t colon = name.find(':');
                if (colon != std::string::npos && name.compare(0, colon, "xmlns") != 0 &&
                    ids.count(attribute.value()) != 0 &&
                    isRelationshipsNamespace(namespaceOf(child, name.substr(0, colon)))) {
                    references.push_back(attribute);
                }
            }
            if (!references.empty()) {
                changed = true;
                if (!child.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; })) {
                    removeNode(child);
                } else {
                    for (const pugi::xml_attribute& attribute : references) {
                        child.remove_attribute(attribute);
                    }
                }
            }
        }
        child = next;
    }
    return changed;
}

} // namespace

std::optional<std::string> withoutReferences(const std::string& xml, const std::set<std::string>& ids) {
    pugi::xml_document document;
    const std::string prolog = parseXml(document, xml);
    if (!removeReferences(document, ids)) {
        return std::nullopt;
    }
    return writeXml(document, prolog);
}

std::optional<std::string> targetPartOf(const std::string& source, const Relationship& relationship) {
    if (relationship.external()) {
        return std::nullopt;
    }
    return resolveTarget(source, relationship.target);
}

} // namespace opcpkg
