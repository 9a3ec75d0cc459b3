// What the commands see of a package beyond its items: the part names,
// the content types and the relationships, read through a Session.
#pragma once

#include "ContentTypes.h"
#include "Relationships.h"
#include "Session.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace opcpkg {

// The part name bytes of a UTF-16 part name, and back.
std::string bytesOf(const std::u16string& name);
std::u16string wideOf(const std::string& name);

class PackageView {
public:
    // A relationships part with its source; rels is null when the part is
    // not well-formed, and error then says why.
    struct RelationshipsPart {
        std::string name;
        std::string source; // "/" for the package's own
        std::unique_ptr<Relationships> rels;
        std::string error;
    };

    // A relationship that targets a part, with where it is written.
    struct Reference {
        const RelationshipsPart* holder;
        Relationship relationship;
        std::string part; // the part it resolves to
    };

    explicit PackageView(Session& session);

    Session& session() { return session_; }
    // Every part name, the content-types part first; the same names in
    // UTF-16, and the parts (null for the content-types part).
    const std::vector<std::string>& names() const { return names_; }
    std::u16string wideName(std::size_t index) const;
    opc::interfaces::IPhysicalPart* part(std::size_t index) const { return parts_[index]; }
    bool exists(const std::string& name) const { return known.count(name) != 0; }
    // The groups of part names that are equal apart from ASCII case.
    const std::map<std::string, std::vector<std::string>>& namesEqualApartFromCase() const;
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
    // Every internal relationship whose target is one of parts (compared
    // without regard to ASCII case).
    std::vector<Reference> referencesTo(const std::vector<std::string>& parts);

    // The parts an operand names: the part of that name when there is one,
    // else, for a shell pattern, every part it matches. Throws Failure when
    // it names none.
    std::vector<std::string> select(const std::string& operand) const;

private:
    void loadContentTypes();

    Session& session_;
    std::vector<std::string> names_;
    std::vector<opc::interfaces::IPhysicalPart*> parts_;
    void foldNames() const;

    // Views of names_, which is not changed once they are taken.
    std::unordered_set<std::string_view> known;
    // Built on first use, from the names with an upper-case ASCII letter
    // only (a name without one is its own lower-case form, found in known):
    // lower-case name -> index of the first such name.
    mutable bool namesFolded = false;
    mutable std::unordered_map<std::string, std::size_t> folded;
    mutable std::map<std::string, std::vector<std::string>> collisions;
    bool contentTypesLoaded = false;
    std::unique_ptr<ContentTypes> types;
    std::string typesError;
    bool relationshipsLoaded = false;
    std::vector<RelationshipsPart> rels;
};

} // namespace opcpkg
