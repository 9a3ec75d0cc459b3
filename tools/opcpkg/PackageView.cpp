#include "PackageView.h"

#include "Support.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalPart.h>

namespace opcpkg {

using opc::package::isPattern;
using opc::package::lowerAscii;
using opc::package::matchesPattern;
using opc::package::sourceOfRelationships;

std::string bytesOf(const std::u16string& name) {
    return opc::toASCIIString(name);
}

std::u16string wideOf(const std::string& name) {
    return opc::toString(name, true);
}

PackageView::PackageView(Session& session) : session_(session) {}

const std::string& PackageView::Names::operator[](std::size_t index) const {
    static const std::string typesName = bytesOf(contentTypesPartName());
    return index == 0 ? typesName : (*rest)[index - 1];
}

void PackageView::loadNames() const {
    if (namesLoaded) {
        return;
    }
    namesLoaded = true;
    // The layer lists its names from these parts, in their order.
    names_ = Names(&session_.layer().partNames());
    parts_ = session_.package().getParts();
    parts_.insert(parts_.begin(), nullptr);
}

const PackageView::Names& PackageView::names() const {
    loadNames();
    return names_;
}

opc::interfaces::IPhysicalPart* PackageView::part(std::size_t index) const {
    loadNames();
    return parts_[index];
}

bool PackageView::exists(const std::string& name) const {
    return session_.layer().hasPart(name);
}

std::u16string PackageView::wideName(std::size_t index) const {
    loadNames();
    return parts_[index] == nullptr ? contentTypesPartName() : parts_[index]->getName();
}

std::optional<std::string> PackageView::findIgnoringCase(const std::string& name) const {
    return session_.layer().findPart(name);
}

void PackageView::loadContentTypes() {
    if (contentTypesLoaded) {
        return;
    }
    contentTypesLoaded = true;
    try {
        types = &session_.layer().contentTypes();
    } catch (const opc::Exception& error) {
        typesError = describeFailure(error);
    } catch (const XmlError& error) {
        typesError = error.what();
    }
}

const ContentTypes* PackageView::contentTypes() {
    loadContentTypes();
    return types;
}

const std::string& PackageView::contentTypesError() {
    loadContentTypes();
    return typesError;
}

std::optional<std::string> PackageView::contentTypeOf(const std::string& name) {
    return session_.layer().contentTypeOf(name);
}

const std::vector<PackageView::RelationshipsPart>& PackageView::relationshipsParts() {
    if (relationshipsLoaded) {
        return rels;
    }
    relationshipsLoaded = true;
    opc::package::Package& layer = session_.layer();
    for (const std::string& name : layer.relationshipsPartNames()) {
        RelationshipsPart part{name, *sourceOfRelationships(name), {}, std::string()};
        try {
            part.error = layer.relationshipsProblem(name);
            if (part.error.empty()) {
                part.entries = layer.relationshipsIn(name);
            }
        } catch (const opc::Exception& error) {
            throw Failure(session_.partLabel(wideOf(name)), describeFailure(error));
        }
        rels.push_back(std::move(part));
    }
    return rels;
}

const PackageView::RelationshipsPart* PackageView::relationshipsOf(const std::string& source) {
    const std::string wanted = lowerAscii(opc::package::relationshipsPartName(source));
    for (const RelationshipsPart& part : relationshipsParts()) {
        if (lowerAscii(part.name) == wanted) {
            return &part;
        }
    }
    return nullptr;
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
    for (const std::string& candidate : names()) {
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
