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
    // Every part name, the content-types part first.
    const std::vector<std::string>& names() const { return names_; }
    bool exists(const std::string& name) const { return known.count(name) != 0; }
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
    std::map<std::string, std::string> known;  // name -> name
    std::map<std::string, std::string> folded; // lower-case name -> name
    bool contentTypesLoaded = false;
    std::unique_ptr<ContentTypes> types;
    std::string typesError;
    bool relationshipsLoaded = false;
    std::vector<RelationshipsPart> rels;
};

} // namespace opcpkg
