// The content-types item, [Content_Types].xml: Default entries give a
// content type to every part with an extension, Override entries to one
// part each.
#pragma once

#include "Xml.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace opcpkg {

class ContentTypes {
public:
    struct Default {
        std::string extension;
        std::string contentType;
    };
    struct Override {
        std::string partName; // as written, possibly percent-encoded
        std::string contentType;
    };

    // Throws XmlError when xml is not well-formed or its root is not Types.
    explicit ContentTypes(const std::string& xml);
    ContentTypes(const ContentTypes&) = delete;
    ContentTypes& operator=(const ContentTypes&) = delete;

    std::vector<Default> defaults() const;
    std::vector<Override> overrides() const;

    // The content type of the part named name (with its leading "/"): its
    // Override, else the Default of its extension. Part names and
    // extensions compare without regard to ASCII letter case.
    std::optional<std::string> contentTypeOf(const std::string& name) const;
    // The content type that the Default entries alone give name.
    std::optional<std::string> defaultTypeOf(const std::string& name) const;
    bool hasOverride(const std::string& name) const;

    // Gives the part its own Override, or changes the one it has.
    void setOverride(const std::string& name, const std::string& contentType);
    // Removes the part's Override; false when it had none.
    bool removeOverride(const std::string& name);

    // The document as bytes, unchanged but for the edits.
    std::string xml() const;

private:
    pugi::xml_node overrideOf(const std::string& name) const;
    // The lookups of contentTypeOf, built on first use and dropped by edits:
    // a package of many parts asks once per part.
    void index() const;

    mutable bool indexed = false;
    mutable std::map<std::string, std::string> overrideTypes; // lower-case, percent-decoded name
    mutable std::map<std::string, std::string> defaultTypes;  // lower-case extension; the first wins

    pugi::xml_document document;
    std::string prolog;
    pugi::xml_node types;
};

} // namespace opcpkg
