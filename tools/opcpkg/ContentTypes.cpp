/*
 * Reads the content type list of a package from XML, answers which type a part has, and edits the
 * per-part entries. The parsed document is the single source of truth: edits change its nodes, and
 * xml() writes it back out with the prolog kept from parsing. Type lookups go through two maps
 * built from the document on first use, and each edit marks them stale. Part names are passed in
 * decoded form and compared without regard to ASCII case.
 */
#include "ContentTypes.h"

#include "PartNames.h"

namespace opcpkg {

ContentTypes::ContentTypes(const std::string& xml) {
    prolog = parseXml(document, xml);
    types = document.document_element();
    // Compared by local name, so a root such as <ct:Types> is accepted too.
    if (localName(types) != "Types") {
        throw XmlError(std::string("the root element is <") + types.name() + ">, not <Types>");
    }
}

std::vector<ContentTypes::Default> ContentTypes::defaults() const {
    std::vector<Default> entries;
    for (const pugi::xml_node& node : types.children()) {
        if (node.type() == pugi::node_element && localName(node) == "Default") {
            entries.push_back({node.attribute("Extension").value(), node.attribute("ContentType").value()});
        }
    }
    return entries;
}

std::vector<ContentTypes::Override> ContentTypes::overrides() const {
    std::vector<Override> entries;
    for (const pugi::xml_node& node : types.children()) {
        if (node.type() == pugi::node_element && localName(node) == "Override") {
            entries.push_back({node.attribute("PartName").value(), node.attribute("ContentType").value()});
        }
    }
    return entries;
}

// Searches the document rather than the maps, because callers need the node itself to edit it.
// Returns an empty node, which tests as false, when nothing matches.
pugi::xml_node ContentTypes::overrideOf(const std::string& name) const {
    const std::string wanted = lowerAscii(name);
    for (const pugi::xml_node& node : types.children()) {
        if (node.type() == pugi::node_element && localName(node) == "Override" &&
            lowerAscii(percentDecoded(node.attribute("PartName").value())) == wanted) {
            return node;
        }
    }
    return pugi::xml_node();
}

void ContentTypes::index() const {
    if (indexed) {
        return;
    }
    overrideTypes.clear();
    defaultTypes.clear();
    for (const Override& entry : overrides()) {
        // The stored name is decoded before lowering, so an entry for /A%20b.xml is found under
        // "/a b.xml".
        overrideTypes.emplace(lowerAscii(percentDecoded(entry.partName)), entry.contentType);
    }
    for (const Default& entry : defaults()) {
        defaultTypes.emplace(lowerAscii(entry.extension), entry.contentType);
    }
    indexed = true;
}

// Ignores overrides, and gives nullopt for a name without an extension.
std::optional<std::string> ContentTypes::defaultTypeOf(const std::string& name) const {
    const std::string extension = extensionOf(name);
    if (extension.empty()) {
        return std::nullopt;
    }
    index();
    const auto found = defaultTypes.find(lowerAscii(extension));
    return found == defaultTypes.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::optional<std::string> ContentTypes::contentTypeOf(const std::string& name) const {
    index();
    const auto found = overrideTypes.find(lowerAscii(name));
    // An override for the exact part wins over the default for its extension.
    if (found != overrideTypes.end()) {
        return found->second;
    }
    return defaultTypeOf(name);
}

bool ContentTypes::hasOverride(const std::string& name) const {
    return static_cast<bool>(overrideOf(name));
}

void ContentTypes::setOverride(const std::string& name, const std::string& contentType) {
    // Makes the next lookup rebuild the maps; without this it would answer from the state before
    // the edit.
    indexed = false;
    pugi::xml_node entry = overrideOf(name);
    if (!entry) {
        // Written as its neighbours are, with their namespace prefix if any.
        const std::string element = types.name();
        const std::size_t colon = element.rfind(':');
        // For a root named ct:Types the colon is at 2, so the prefix is "ct:" and the new element
        // ct:Override.
        const std::string prefix = colon == std::string::npos ? std::string() : element.substr(0, colon + 1);
        entry = types.append_child((prefix + "Override").c_str());
        entry.append_attribute("PartName");
        entry.append_attribute("ContentType");
    }
    entry.attribute("PartName").set_value(percentEncoded(name).c_str());
    entry.attribute("ContentType").set_value(contentType.c_str());
}

bool ContentTypes::removeOverride(const std::string& name) {
    indexed = false;
    const pugi::xml_node entry = overrideOf(name);
    if (!entry) {
        return false;
    }
    removeNode(entry);
    return true;
}

std::string ContentTypes::xml() const {
    return writeXml(document, prolog);
}

} // namespace opcpkg
