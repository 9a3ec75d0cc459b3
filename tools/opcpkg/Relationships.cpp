#include "Relationships.h"

#include "PartNames.h"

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

std::optional<std::string> targetPartOf(const std::string& source, const Relationship& relationship) {
    if (relationship.external()) {
        return std::nullopt;
    }
    return resolveTarget(source, relationship.target);
}

} // namespace opcpkg
