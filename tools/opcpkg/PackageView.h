// What the commands see of a package beyond its items: the part names in
// listing order and the relationships parts, read through the package
// layer of a Session.
#pragma once

#include "Session.h"

#include <opc/package/ContentTypes.h>
#include <opc/package/Package.h>
#include <opc/package/PartName.h>
#include <opc/package/Relationships.h>
#include <opc/package/Xml.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace opcpkg {

using opc::package::ContentTypes;
using opc::package::Relationship;
using opc::package::RelationshipEntry;
using opc::package::XmlError;

// The part name bytes of a UTF-16 part name, and back.
std::string bytesOf(const std::u16string& name);
std::u16string wideOf(const std::string& name);

class PackageView {
public:
    // A relationships part with its source and its relationships; error
    // says why it cannot be read as one (empty when it can).
    struct RelationshipsPart {
        std::string name;
        std::string source; // "/" for the package's own
        std::vector<RelationshipEntry> entries;
        std::string error;
        bool usable() const { return error.empty(); }
    };

    // Every part name, the content-types part first: the layer's own list
    // of names behind the content-types part's, so that a view holds no
    // copy of them.
    class Names {
    public:
        class Iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = std::string;
            using difference_type = std::ptrdiff_t;
            using pointer = const std::string*;
            using reference = const std::string&;
            Iterator(const Names* names, std::size_t at) : names(names), at(at) {}
            const std::string& operator*() const { return (*names)[at]; }
            Iterator& operator++() {
                ++at;
                return *this;
            }
            bool operator==(const Iterator& other) const { return at == other.at; }
            bool operator!=(const Iterator& other) const { return at != other.at; }

        private:
            const Names* names;
            std::size_t at;
        };

        explicit Names(const std::vector<std::string>* rest = nullptr) : rest(rest) {}
        std::size_t size() const { return rest->size() + 1; }
        const std::string& operator[](std::size_t index) const;
        Iterator begin() const { return Iterator(this, 0); }
        Iterator end() const { return Iterator(this, size()); }

    private:
        const std::vector<std::string>* rest;
    };

    // Valid while no part is created, deleted or moved.
    explicit PackageView(Session& session);

    Session& session() { return session_; }
    // Every part name, the content-types part first; the same names in
    // UTF-16, and the parts (null for the content-types part). Gathered on
    // first use: a command that walks the package's parts itself needs none.
    const Names& names() const;
    std::u16string wideName(std::size_t index) const;
    opc::interfaces::IPhysicalPart* part(std::size_t index) const;
    bool exists(const std::string& name) const;
    // The part whose name equals name apart from ASCII case, if any.
    std::optional<std::string> findIgnoringCase(const std::string& name) const;

    // Null when [Content_Types].xml cannot be read or parsed; then
    // contentTypesError() says why.
    const ContentTypes* contentTypes();
    const std::string& contentTypesError();
    std::optional<std::string> contentTypeOf(const std::string& name);

    // Every relationships part, the package's own first. Reading one that
    // is damaged throws Failure.
    const std::vector<RelationshipsPart>& relationshipsParts();
    const RelationshipsPart* relationshipsOf(const std::string& source);

    // The parts an operand names: the part of that name when there is one,
    // else, for a shell pattern, every part it matches. Throws Failure when
    // it names none.
    std::vector<std::string> select(const std::string& operand) const;

private:
    void loadContentTypes();
    void loadNames() const;

    Session& session_;
    mutable bool namesLoaded = false;
    mutable Names names_;
    // In the order of the layer's names, which it takes from the package.
    mutable std::vector<opc::interfaces::IPhysicalPart*> parts_;
    bool contentTypesLoaded = false;
    const ContentTypes* types = nullptr;
    std::string typesError;
    bool relationshipsLoaded = false;
    std::vector<RelationshipsPart> rels;
};

} // namespace opcpkg
