/*
 * Holds a package's content types as a live XML document of Default and Override entries and tells
 * which type a part name has. Edits change the document at once and drop the lookup tables, which
 * the next type lookup rebuilds; hasOverride() and the edits search the document itself. Part
 * names are passed in without percent-encoding, compared without regard to case, and encoded when
 * written into an Override. An Override decides first, then the Default for the name's extension.
 */
#include <opc/package/ContentTypes.h>

#include "Xml.h"

#include <opc/package/PartName.h>

#include <map>
#include <set>
#include <string_view>

namespace opc {
namespace package {

namespace {

const char* const emptyDocument = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                                  "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>";

bool hasUpperCase(std::string_view text) {
    for (const char c : text) {
        if (c >= 'A' && c <= 'Z') {
            return true;
        }
    }
    return false;
}

// Folds both sides byte by byte: 'P' - 'A' + 'a' gives 'p'. The length check comes first because
// the loop indexes b by the length of a.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

// Finds text in a map of lower-case keys, copying it only when it has
// upper-case letters.
const std::string* lookUp(const std::map<std::string, std::string, std::less<>>& map, std::string_view text) {
    const auto found = hasUpperCase(text) ? map.find(lowerAscii(std::string(text))) : map.find(text);
    return found == map.end() ? nullptr : &found->second;
}

// The key an Override's part name is looked up by.
std::string overrideKey(const std::string& partName) {
    // Decoding comes before lower-casing: an escaped capital such as %41 first becomes A and then
    // a, so it matches a plainly written name.
    return lowerAscii(percentDecoded(partName));
}

} // namespace

struct ContentTypes::Impl {
    explicit Impl(const std::string& xml) {
        prolog = parseXml(document, xml);
        types = document.document_element();
        if (localName(types) != "Types") {
            throw XmlError(std::string("the root element is <") + types.name() + ">, not <Types>");
        }
    }

    bool isEntry(const pugi::xml_node& node, const char* kind) const {
        return node.type() == pugi::node_element && localName(node) == kind;
    }

    // Expects name without percent-encoding, since the stored side is decoded and this side is
    // just lower-cased: "/My Part.xml" finds an entry written "/my%20part.xml". With duplicates
    // the first entry is returned, the same one the index keeps; without a match the null node
    // tests as false.
    pugi::xml_node overrideOf(const std::string& name) const {
        const std::string wanted = lowerAscii(name);
        for (const pugi::xml_node& node : types.children()) {
            if (isEntry(node, "Override") && overrideKey(node.attribute("PartName").value()) == wanted) {
                return node;
            }
        }
        return pugi::xml_node();
    }

    pugi::xml_node defaultOf(const std::string& extension) const {
        const std::string wanted = lowerAscii(extension);
        for (const pugi::xml_node& node : types.children()) {
            if (isEntry(node, "Default") && lowerAscii(node.attribute("Extension").value()) == wanted) {
                return node;
            }
        }
        return pugi::xml_node();
    }

    // A new entry written as its neighbours are, with their namespace prefix
    // if any.
    pugi::xml_node appendEntry(const char* kind, const char* first, const char* second) {
        indexed = false;
        const std::string element = types.name();
        // For a root named ct:Types the colon is at 2 and the prefix is "ct:", giving ct:Override;
        // for a plain Types the prefix is empty.
        const std::size_t colon = element.rfind(':');
        const std::string prefix = colon == std::string::npos ? std::string() : element.substr(0, colon + 1);
        pugi::xml_node entry = types.append_child((prefix + kind).c_str());
        // The attributes must exist before the callers set them: set_value() on a missing pugixml
        // attribute does nothing.
        entry.append_attribute(first);
        entry.append_attribute(second);
        return entry;
    }

    // The lookups of contentTypeOf, built on first use and dropped by edits:
    // a package of many parts asks once per part.
    void index() {
        if (indexed) {
            return;
        }
        overrideTypes.clear();
        defaultTypes.clear();
        for (const pugi::xml_node& node : types.children()) {
            if (isEntry(node, "Override")) {
                // emplace() leaves an existing key alone, which is what makes the first of several
                // entries win.
                overrideTypes.emplace(overrideKey(node.attribute("PartName").value()),
                                      node.attribute("ContentType").value());
            } else if (isEntry(node, "Default")) {
                defaultTypes.emplace_back(node.attribute("Extension").value(), node.attribute("ContentType").value());
            }
        }
        // Set last, so that an exception while filling leaves the tables marked as unbuilt and the
        // next call starts over.
        indexed = true;
    }

    pugi::xml_document document;
    std::string prolog;
    pugi::xml_node types;
    bool indexed = false;
    // Looked up by views: a name without upper-case letters is its own key.
    std::map<std::string, std::string, std::less<>> overrideTypes; // lower-case, percent-decoded name; the first wins
    // Few Defaults, looked up once a part: a list compared without regard to
    // case beats a tree of lower-case copies.
    std::vector<std::pair<std::string, std::string>> defaultTypes; // extension as written; the first wins
};

ContentTypes::ContentTypes() : impl(std::make_unique<Impl>(emptyDocument)) {}

ContentTypes::ContentTypes(const std::string& xml) : impl(std::make_unique<Impl>(xml)) {}

ContentTypes::~ContentTypes() = default;
// Moving hands over the Impl pointer, so the document and the types handle into it stay where they
// are. The moved-from object has no Impl, and its other methods would dereference null.
ContentTypes::ContentTypes(ContentTypes&& other) noexcept = default;
ContentTypes& ContentTypes::operator=(ContentTypes&& other) noexcept = default;

std::vector<ContentTypes::Default> ContentTypes::defaults() const {
    std::vector<Default> entries;
    for (const pugi::xml_node& node : impl->types.children()) {
        if (impl->isEntry(node, "Default")) {
            entries.push_back({node.attribute("Extension").value(), node.attribute("ContentType").value()});
        }
    }
    return entries;
}

std::vector<ContentTypes::Override> ContentTypes::overrides() const {
    std::vector<Override> entries;
    for (const pugi::xml_node& node : impl->types.children()) {
        if (impl->isEntry(node, "Override")) {
            entries.push_back({node.attribute("PartName").value(), node.attribute("ContentType").value()});
        }
    }
    return entries;
}

// The pointer returned leads into defaultTypes and holds until the index is rebuilt after an edit;
// defaultTypeOf() gives a copy instead.
const std::string* ContentTypes::findDefaultType(const std::string& name) const {
    // The extension: after the last '.' of the last segment.
    const std::size_t slash = name.rfind('/');
    // In "/word/document.xml" the slash is at 5 and the dot at 14, so the extension is "xml".
    // "/a.b/c" has its dot before the last slash and "/a." has nothing after it, so neither has an
    // extension.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == name.size()) {
        return nullptr;
    }
    impl->index();
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    for (const auto& entry : impl->defaultTypes) {
        if (equalIgnoringCase(entry.first, extension)) {
            return &entry.second;
        }
    }
    return nullptr;
}

std::optional<std::string> ContentTypes::defaultTypeOf(const std::string& name) const {
    const std::string* type = findDefaultType(name);
    return type ? std::optional<std::string>(*type) : std::nullopt;
}

const std::string* ContentTypes::findContentType(const std::string& name) const {
    impl->index();
    if (!impl->overrideTypes.empty()) {
        if (const std::string* type = lookUp(impl->overrideTypes, name)) {
            return type;
        }
    }
    return findDefaultType(name);
}

std::optional<std::string> ContentTypes::contentTypeOf(const std::string& name) const {
    const std::string* type = findContentType(name);
    return type ? std::optional<std::string>(*type) : std::nullopt;
}

bool ContentTypes::hasOverride(const std::string& name) const {
    return static_cast<bool>(impl->overrideOf(name));
}

// Two entries "/a.xml" and "/A.xml" share the key "/a.xml"; the count reaches 2 and the name is
// reported once, spelled as in the first entry. The separate order list keeps document order,
// which the sorted map loses.
std::vector<std::string> ContentTypes::partsWithSeveralOverrides() const {
    std::map<std::string, std::pair<std::string, int>> counts; // key -> first name, count
    std::vector<std::string> order;
    for (const Override& entry : overrides()) {
        const std::string key = overrideKey(entry.partName);
        auto& count = counts[key];
        if (count.second++ == 0) {
            count.first = percentDecoded(entry.partName);
            order.push_back(key);
        }
    }
    std::vector<std::string> several;
    for (const std::string& key : order) {
        if (counts[key].second > 1) {
            several.push_back(counts[key].first);
        }
    }
    return several;
}

// Rewrites PartName of an existing entry too, so the spelling follows name. With several entries
// for the part just the first changes, which is the one lookups use.
void ContentTypes::setOverride(const std::string& name, const std::string& contentType) {
    impl->indexed = false;
    pugi::xml_node entry = impl->overrideOf(name);
    if (!entry) {
        entry = impl->appendEntry("Override", "PartName", "ContentType");
    }
    entry.attribute("PartName").set_value(percentEncoded(name).c_str());
    entry.attribute("ContentType").set_value(contentType.c_str());
}

// Tells whether an entry was removed. The search starts again from the first child after each
// removal, because the handle of a removed node cannot be followed further.
bool ContentTypes::removeOverride(const std::string& name) {
    impl->indexed = false;
    bool removed = false;
    // Every entry for the part goes: one left behind would still count.
    while (const pugi::xml_node entry = impl->overrideOf(name)) {
        removeNode(entry);
        removed = true;
    }
    return removed;
}

void ContentTypes::setDefault(const std::string& extension, const std::string& contentType) {
    impl->indexed = false;
    pugi::xml_node entry = impl->defaultOf(extension);
    if (!entry) {
        entry = impl->appendEntry("Default", "Extension", "ContentType");
        entry.attribute("Extension").set_value(extension.c_str());
    }
    entry.attribute("ContentType").set_value(contentType.c_str());
}

void ContentTypes::registerPart(const std::string& name, const std::string& contentType) {
    // An Override is written just when the Default does not already give this type. A name without
    // a Default yields nullopt, which is unequal to any string, so it gets an Override.
    if (defaultTypeOf(name) == contentType) {
        removeOverride(name);
    } else {
        setOverride(name, contentType);
    }
}

std::string ContentTypes::xml() const {
    return writeXml(impl->document, impl->prolog);
}

} // namespace package
} // namespace opc
