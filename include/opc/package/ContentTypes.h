/// @file
/// The content-types part, [Content_Types].xml: Default entries give a
/// content type to every part with an extension, Override entries to one
/// part each.
#pragma once

#include <opc/package/Export.h>
#include <opc/package/Xml.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace opc {
namespace package {

/// A content-types document, parsed once and edited in place: writing it
/// back changes only what was edited (comments, whitespace and unknown
/// entries stay).
///
/// Part names are given with their leading "/" and compare without regard
/// to ASCII letter case and percent-encoding; extensions compare without
/// regard to ASCII letter case.
class OPC_PACKAGE_API ContentTypes {
public:
    /// A Default entry as written.
    struct Default {
        std::string extension;   ///< the Extension attribute, without a "."
        std::string contentType; ///< the ContentType attribute
    };
    /// An Override entry as written.
    struct Override {
        std::string partName;    ///< the PartName attribute as written, possibly percent-encoded
        std::string contentType; ///< the ContentType attribute
    };

    /// An empty document: a Types element with no entries, in the usual
    /// namespace, with an XML declaration.
    ContentTypes();
    /// Parses a content-types document.
    /// @throws XmlError when xml is not well-formed or its root is not Types.
    explicit ContentTypes(const std::string& xml);
    /// Releases the document.
    ~ContentTypes();
    /// Takes other's document; other may then only be destroyed or assigned to.
    ContentTypes(ContentTypes&& other) noexcept;
    /// Takes other's document; other may then only be destroyed or assigned to.
    ContentTypes& operator=(ContentTypes&& other) noexcept;
    ContentTypes(const ContentTypes&) = delete;
    ContentTypes& operator=(const ContentTypes&) = delete;

    /// Every Default entry, in document order.
    std::vector<Default> defaults() const;
    /// Every Override entry, in document order.
    std::vector<Override> overrides() const;

    /// The content type of the part named name: its Override, else the
    /// Default of its extension; nothing when neither exists. When several
    /// entries match, the first one counts.
    std::optional<std::string> contentTypeOf(const std::string& name) const;
    /// contentTypeOf() without a copy: the text of the entry that gives name
    /// its type, valid until the entries change; null when none does. A
    /// listing of many parts asks this once a part.
    const std::string* findContentType(const std::string& name) const;
    /// The content type that the Default entries alone give name.
    std::optional<std::string> defaultTypeOf(const std::string& name) const;
    /// Whether name has an Override entry.
    bool hasOverride(const std::string& name) const;
    /// The part names (percent-decoded, as first written) that more than one
    /// Override entry names.
    std::vector<std::string> partsWithSeveralOverrides() const;

    /// Gives the part its own Override, or changes the one it has.
    void setOverride(const std::string& name, const std::string& contentType);
    /// Removes the part's Override entries; false when it had none.
    bool removeOverride(const std::string& name);
    /// Gives an extension a Default entry, or changes the one it has.
    void setDefault(const std::string& extension, const std::string& contentType);
    /// Registers a new part's content type as a package writer should: no
    /// Override when the Default of its extension gives the type already
    /// (one it had goes), else an Override.
    void registerPart(const std::string& name, const std::string& contentType);

    /// The document as bytes, unchanged but for the edits.
    std::string xml() const;

private:
    // defaultTypeOf() as a view of the entry's text.
    const std::string* findDefaultType(const std::string& name) const;

    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace package
} // namespace opc
