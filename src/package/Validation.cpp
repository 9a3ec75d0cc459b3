/*
 * Checks a package's part names, content types and relationships and lists what it finds as
 * warnings; contentProblem separately tests whether one part's bytes parse as their kind of XML. A
 * Checker does one run, whose steps append to shared lists: names first, then content types, then
 * the relationships parts in sorted order. Two side lists hold findings back so that they come out
 * at a later place. A content-types or relationships part that does not parse becomes a finding
 * rather than an exception, and the checks that depend on it are skipped.
 */
#include <opc/package/Validation.h>

#include <opc/core/StringConversion.h>
#include <opc/package/ContentTypes.h>
#include <opc/package/Package.h>
#include <opc/package/PartName.h>
#include <opc/package/Relationships.h>
#include <opc/package/Xml.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

namespace opc {
namespace package {

namespace {

// The relationship types whose target is the package's main part, which a
// consumer opens first.
bool isMainPartType(const std::string& type) {
    for (const char* ending : {"/officeDocument", "/3dmodel", "/fixedrepresentation"}) {
        const std::string tail = ending;
        // Only the ending counts, whatever URI precedes it. The size test comes first because the
        // subtraction is unsigned: a 5-character type against the 15 characters of
        // "/officeDocument" would wrap to a huge position, and compare would throw.
        if (type.size() >= tail.size() && type.compare(type.size() - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
    }
    return false;
}

// Good for one run: findings pile up in the fields, so a second run would report them again. Both
// constructor arguments are kept as references and must outlive the object.
class Checker {
public:
    Checker(Package& package, const PartBytes& bytes) : package(package), bytes(bytes) {}

    std::vector<Finding> run() {
        checkNames();
        checkContentTypes();
        std::vector<std::string> holders = package.relationshipsPartNames();
        // Sorted so that the order of the findings does not depend on the order in which the
        // package lists these parts.
        std::sort(holders.begin(), holders.end());
        for (const std::string& holder : holders) {
            checkRelationships(holder);
        }
        // These concern the package as a whole and follow the findings of every relationships
        // part.
        for (const Finding& finding : mainPartFindings) {
            findings.push_back(finding);
        }
        return findings;
    }

private:
    void warn(const std::string& part, const std::string& text) { findings.push_back({Severity::Warning, part, text}); }

    // Takes the bytes from the caller's source when there is one, otherwise from the package. A
    // failed package read gives nullopt, and the callers then skip their checks without a finding;
    // an exception from the caller's own source passes through.
    std::optional<std::string> bytesOf(const std::string& name) {
        if (bytes) {
            return bytes(name);
        }
        try {
            return package.read(name);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    void checkNames() {
        for (const std::vector<std::string>& group : package.namesEqualApartFromCase()) {
            std::string names;
            for (const std::string& name : group) {
                names += (names.empty() ? "" : ", ") + printableName(name);
            }
            warn("", "part names equal apart from ASCII case: " + names);
        }
        for (const std::u16string& name : package.physical().getDuplicateItemNames()) {
            warn(opc::toASCIIString(name), "the archive holds more than one item of this name; only the last is read");
        }
        for (const std::string& name : package.partNames()) {
            // An item name is a part name with its percent-encoding undone
            // (a space in it stands for "%20"), as content types match it.
            const std::string problem = partNameProblem(percentEncoded(name));
            if (!problem.empty()) {
                // Held back here and appended by checkContentTypes, which therefore has to run
                // after checkNames.
                grammarFindings.push_back({Severity::Warning, name, "the part name is not a valid one: " + problem});
            }
        }
    }

    void checkContentTypes() {
        const std::optional<std::string> typesBytes = bytesOf(contentTypesPartName);
        std::unique_ptr<ContentTypes> types;
        if (typesBytes) {
            try {
                types = std::make_unique<ContentTypes>(*typesBytes);
            } catch (const XmlError& error) {
                warn(contentTypesPartName, error.what());
            }
        }
        // With no readable content types this loop is skipped; otherwise every part would be
        // reported as having none, burying the one real cause.
        if (types) {
            for (const std::string& name : package.partNames()) {
                if (!types->contentTypeOf(name)) {
                    warn(name, "the part has no content type");
                }
            }
        }
        // The new checks come after those that opcpkg verify has always
        // made, so that its first lines stay as they were.
        for (const Finding& finding : grammarFindings) {
            findings.push_back(finding);
        }
        if (types) {
            for (const std::string& name : types->partsWithSeveralOverrides()) {
                warn(contentTypesPartName, "more than one Override names the part " + printableName(name));
            }
        }
    }

    // Checks one relationships part: that it parses, that its internal targets exist, that its Ids
    // are unique and that its source part exists. A name from which no source can be derived is
    // passed over silently.
    void checkRelationships(const std::string& holder) {
        const std::optional<std::string> source = sourceOfRelationships(holder);
        const std::optional<std::string> holderBytes = source ? bytesOf(holder) : std::nullopt;
        if (!holderBytes) {
            return;
        }
        std::unique_ptr<Relationships> rels;
        try {
            rels = std::make_unique<Relationships>(*holderBytes);
        } catch (const XmlError& error) {
            warn(holder, error.what());
            return;
        }
        for (const Relationship& relationship : rels->list()) {
            // An external target lies outside the package, so there is no part to look up.
            if (relationship.external()) {
                continue;
            }
            const std::optional<std::string> target = targetPartOf(*source, relationship);
            if (!target) {
                warn(holder, "relationship " + relationship.id + " has the target '" + relationship.target +
                                 "', which names no part");
            } else if (!package.findPart(*target)) {
                warn(holder, "relationship " + relationship.id + " targets " + printableName(*target) +
                                 ", which does not exist");
                // The source "/" is the package itself. A broken main-part relationship there
                // gives two findings: the one just made for the holder, and this one, which run
                // puts at the end.
                if (*source == "/" && isMainPartType(relationship.type)) {
                    mainPartFindings.push_back({Severity::Warning, "",
                                                "the package has no main part: its relationship " + relationship.id +
                                                    " names " + printableName(*target)});
                }
            }
        }
        for (const std::string& id : rels->duplicateIds()) {
            warn(holder, "more than one relationship has the Id " + id);
        }
        // The package root is not a part, so looking up "/" would report a false finding.
        if (*source != "/" && !package.findPart(*source)) {
            warn(holder, "its source part " + printableName(*source) + " does not exist");
        }
    }

    Package& package;
    const PartBytes& bytes;
    std::vector<Finding> findings;
    std::vector<Finding> grammarFindings;
    std::vector<Finding> mainPartFindings;
};

} // namespace

// Parses the bytes as the kind that the name, or failing that the content type, calls for, and
// drops the result: only the XmlError matters. The two name tests come first, so those parts are
// checked even without a content type. Returns an empty string when parsing succeeds or the part
// is of no XML kind; exceptions other than XmlError reach the caller.
std::string contentProblem(const std::string& name, const std::optional<std::string>& contentType,
                           const std::string& bytes) {
    try {
        if (name == contentTypesPartName) {
            ContentTypes{bytes};
        } else if (sourceOfRelationships(name)) {
            Relationships{bytes};
        } else if (contentType && isXmlContentType(*contentType)) {
            checkWellFormedXml(bytes);
        }
    } catch (const XmlError& error) {
        return error.what();
    }
    return std::string();
}

std::vector<Finding> validate(Package& package, const PartBytes& bytes) {
    return Checker(package, bytes).run();
}

} // namespace package
} // namespace opc
