#include "PackageView.h"

#include "PartNames.h"

#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalPart.h>

#include <algorithm>
#include <set>

namespace opcpkg {

std::string bytesOf(const std::u16string& name) {
    return opc::toASCIIString(name);
}

std::u16string wideOf(const std::string& name) {
    return opc::toString(name, true);
}

PackageView::PackageView(Session& session) : session_(session) {
    const std::vector<opc::interfaces::IPhysicalPart*> parts = session.package().getParts();
    parts_.reserve(parts.size() + 1);
    names_.reserve(parts.size() + 1);
    parts_.push_back(nullptr);
    names_.push_back(bytesOf(contentTypesPartName()));
    for (opc::interfaces::IPhysicalPart* part : parts) {
        parts_.push_back(part);
        names_.push_back(bytesOf(part->getName()));
    }
    known.reserve(names_.size());
    for (const std::string& name : names_) {
        known.insert(name);
    }
}

std::u16string PackageView::wideName(std::size_t index) const {
    return parts_[index] == nullptr ? contentTypesPartName() : parts_[index]->getName();
}

namespace {

bool hasUpperCase(const std::string& name) {
    return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

} // namespace

void PackageView::foldNames() const {
    if (namesFolded) {
        return;
    }
    namesFolded = true;
    const auto collide = [this](const std::string& key, const std::string& first, const std::string& other) {
        std::vector<std::string>& group = collisions[key];
        if (group.empty()) {
            group.push_back(first);
        }
        group.push_back(other);
    };
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (!hasUpperCase(names_[i])) {
            continue;
        }
        const std::string lower = lowerAscii(names_[i]);
        const auto placed = folded.emplace(lower, i);
        if (!placed.second) {
            collide(lower, names_[placed.first->second], names_[i]);
        } else if (known.count(lower) != 0) {
            collide(lower, lower, names_[i]);
        }
    }
    for (auto& entry : collisions) {
        std::sort(entry.second.begin(), entry.second.end());
        entry.second.erase(std::unique(entry.second.begin(), entry.second.end()), entry.second.end());
    }
}

const std::map<std::string, std::vector<std::string>>& PackageView::namesEqualApartFromCase() const {
    foldNames();
    return collisions;
}

std::optional<std::string> PackageView::findIgnoringCase(const std::string& name) const {
    if (exists(name)) {
        return name;
    }
    const std::string lower = lowerAscii(name);
    if (exists(lower)) {
        return lower;
    }
    foldNames();
    const auto found = folded.find(lower);
    return found == folded.end() ? std::nullopt : std::optional<std::string>(names_[found->second]);
}

void PackageView::loadContentTypes() {
    if (contentTypesLoaded) {
        return;
    }
    contentTypesLoaded = true;
    try {
        types = std::make_unique<ContentTypes>(session_.read(contentTypesPartName()));
    } catch (const Failure& failure) {
        typesError = failure.what();
    } catch (const XmlError& error) {
        typesError = error.what();
    }
}

const ContentTypes* PackageView::contentTypes() {
    loadContentTypes();
    return types.get();
}

const std::string& PackageView::contentTypesError() {
    loadContentTypes();
    return typesError;
}

std::optional<std::string> PackageView::contentTypeOf(const std::string& name) {
    const ContentTypes* known = contentTypes();
    return known == nullptr ? std::nullopt : known->contentTypeOf(name);
}

const std::vector<PackageView::RelationshipsPart>& PackageView::relationshipsParts() {
    if (relationshipsLoaded) {
        return rels;
    }
    relationshipsLoaded = true;
    for (const std::string& name : names_) {
        const std::optional<std::string> source = sourceOfRelationships(name);
        if (!source) {
            continue;
        }
        RelationshipsPart part{name, *source, nullptr, std::string()};
        const std::string bytes = session_.read(wideOf(name));
        try {
            part.rels = std::make_unique<Relationships>(bytes);
        } catch (const XmlError& error) {
            part.error = error.what();
        }
        // The package's own relationships come first.
        rels.insert(*source == "/" ? rels.begin() : rels.end(), std::move(part));
    }
    return rels;
}

const PackageView::RelationshipsPart* PackageView::relationshipsOf(const std::string& source) {
    const std::string wanted = lowerAscii(relationshipsPartName(source));
    for (const RelationshipsPart& part : relationshipsParts()) {
        if (lowerAscii(part.name) == wanted) {
            return &part;
        }
    }
    return nullptr;
}

std::vector<PackageView::Reference> PackageView::referencesTo(const std::vector<std::string>& parts) {
    std::set<std::string> wanted;
    for (const std::string& part : parts) {
        wanted.insert(lowerAscii(part));
    }
    std::vector<Reference> references;
    for (const RelationshipsPart& holder : relationshipsParts()) {
        if (!holder.rels) {
            continue;
        }
        for (const Relationship& relationship : holder.rels->list()) {
            const std::optional<std::string> target = targetPartOf(holder.source, relationship);
            if (target && wanted.count(lowerAscii(*target)) != 0) {
                references.push_back({&holder, relationship, *target});
            }
        }
    }
    return references;
}

std::vector<std::string> PackageView::select(const std::string& operand) const {
    const std::string name = bytesOf(partNameOf(operand));
    if (exists(name)) {
        return {name};
    }
    if (!isPattern(operand)) {
        throw Failure(session_.partLabel(wideOf(name)), "Part does not exist");
    }
    std::vector<std::string> matches;
    for (const std::string& candidate : names_) {
        if (matchesPattern(operand, candidate)) {
            matches.push_back(candidate);
        }
    }
    if (matches.empty()) {
        throw Failure(session_.label() + ": " + operand, "no part matches this pattern");
    }
    return matches;
}

} // namespace opcpkg
