/*
 * Parses XML with pugixml and writes it back, either nearly byte for byte or indented for reading.
 * parseXml and writeXml are a pair: the first returns the text before the root element, and the
 * second needs it back as the prolog. indentedXml does its own parse with other options, because
 * it discards the whitespace that parseXml takes care to keep.
 */
#include "Xml.h"

#include <algorithm>
#include <cstring>

namespace opc {
namespace package {

namespace {

// Gathers the pieces pugixml hands over. Text set beforehand stays in front, which is how writeXml
// places the prolog.
class StringWriter : public pugi::xml_writer {
public:
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
    std::string text;
};

// Each level indents by two spaces, so a node at depth 256 already starts with 512 of them.
constexpr int maxIndentedDepth = 256;

class DepthGauge : public pugi::xml_tree_walker {
public:
    bool for_each(pugi::xml_node&) override {
        // depth() is 0 for the root element; returning true keeps the walk going.
        deepest = std::max(deepest, depth());
        return true;
    }
    int deepest = 0;
};

} // namespace

std::string parseXml(pugi::xml_document& document, const std::string& bytes) {
    const unsigned options =
        pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_ws_pcdata | pugi::parse_doctype;
    const pugi::xml_parse_result result = document.load_buffer(bytes.data(), bytes.size(), options);
    if (!result) {
        throw XmlError(std::string("not well-formed XML: ") + result.description() + " at byte " +
                       std::to_string(result.offset));
    }
    if (!document.document_element()) {
        throw XmlError("not well-formed XML: no root element");
    }
    // The offset of the root's name, just past its '<'.
    const std::ptrdiff_t name = document.document_element().offset_debug();
    // The name's offset less one is the position of '<', and so the prolog's length. After a
    // 21-byte declaration the name is at 22 and bytes 0 to 20 are returned; for "<a/>" it is at 1
    // and the prolog is empty.
    return name > 0 ? bytes.substr(0, static_cast<std::size_t>(name - 1)) : std::string();
}

std::string writeXml(const pugi::xml_document& document, const std::string& prolog) {
    StringWriter writer;
    writer.text = prolog;
    // Prints the root alone: comments and a doctype before it are also in the tree and would
    // appear a second time after the prolog.
    document.document_element().print(writer, "", pugi::format_raw, pugi::encoding_utf8);
    return writer.text;
}

void checkWellFormedXml(const std::string& bytes) {
    pugi::xml_document document;
    parseXml(document, bytes);
}

bool isXmlContentType(const std::string& contentType) {
    return contentType.size() >= 3 && contentType.compare(contentType.size() - 3, 3, "xml") == 0;
}

std::string indentedXml(const std::string& bytes) {
    // Parsed again without whitespace-only text, so that the indentation is
    // the same whatever the document had between its elements.
    pugi::xml_document document;
    const unsigned options = pugi::parse_default | pugi::parse_declaration | pugi::parse_comments | pugi::parse_pi;
    const pugi::xml_parse_result result = document.load_buffer(bytes.data(), bytes.size(), options);
    if (!result) {
        throw XmlError(std::string("not well-formed XML: ") + result.description() + " at byte " +
                       std::to_string(result.offset));
    }
    // Indentation grows with the depth: a document nested deeper than any
    // real one would print its square.
    DepthGauge gauge;
    document.traverse(gauge);
    if (gauge.deepest > maxIndentedDepth) {
        throw XmlError("nested more than " + std::to_string(maxIndentedDepth) + " elements deep, too deep to indent");
    }
    StringWriter writer;
    // format_no_declaration only stops pugixml from adding a declaration of its own; one that the
    // document had was parsed into the tree and is printed.
    document.save(writer, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
    return writer.text;
}

void removeNode(pugi::xml_node node) {
    const pugi::xml_node before = node.previous_sibling();
    // Only text that is whitespace throughout goes. Removing b from "\n  <a/>\n  <b/>\n" leaves
    // "\n  <a/>\n"; real text before the node stays.
    if (before.type() == pugi::node_pcdata && std::strspn(before.value(), " \t\r\n") == std::strlen(before.value())) {
        node.parent().remove_child(before);
    }
    node.parent().remove_child(node);
}

std::string localName(const pugi::xml_node& node) {
    const char* name = node.name();
    const char* colon = std::strrchr(name, ':');
    return colon == nullptr ? name : colon + 1;
}

} // namespace package
} // namespace opc
