/*
 * Deletes and moves parts in two steps: a plan function works out the consequences and throws
 * PlanRefusal if the request cannot be met, then applyPlan carries the plan out on the package. A
 * delete plan lists the parts to go, the relationships left dangling and, when pruning, the source
 * parts whose references need editing. A move plan lists the new target for each relationship that
 * would otherwise lead astray. The plan describes the package as it was when planned, so it should
 * be applied before anything else changes the package.
 */
#include <opc/package/Plans.h>

#include <opc/core/Exception.h>
#include <opc/package/PartName.h>
#include <opc/package/Xml.h>

#include <map>
#include <set>

namespace opc {
namespace package {

namespace {

// Runs work; a failure to read or parse a part becomes a refusal about it.
template <typename Work> auto about(const std::string& part, Work work) -> decltype(work()) {
    // Both handlers keep the error's own text and add the part; other kinds of exception pass
    // through. The decltype return type lets work hand back a reference, as the content-types
    // lambdas below do.
    try {
        return work();
    } catch (const XmlError& error) {
        throw PlanRefusal(part, error.what());
    } catch (const opc::Exception& error) {
        throw PlanRefusal(part, error.what());
    }
}

// A part whose references to its relationships can be edited as XML.
bool isXmlPart(Package& package, const std::string& name) {
    // A declared content type decides; the extension is the fallback for a part without one.
    const std::optional<std::string> type = package.contentTypeOf(name);
    if (type) {
        return isXmlContentType(*type);
    }
    return lowerAscii(extensionOf(name)) == "xml";
}

std::optional<std::string> relationshipsPartOf(Package& package, const std::string& source) {
    const std::optional<std::string> holder = package.findPart(relationshipsPartName(source));
    return holder && sourceOfRelationships(*holder) ? holder : std::nullopt;
}

} // namespace

DeletePlan planDelete(Package& package, const std::vector<std::string>& parts, bool prune) {
    DeletePlan plan;
    plan.prune = prune;
    std::set<std::string> removing; // lower case
    // The set holds lower-case names while plan.parts keeps the spelling first given: "/A.xml"
    // followed by "/a.xml" adds one entry.
    const auto remove = [&](const std::string& name) {
        if (removing.insert(lowerAscii(name)).second) {
            plan.parts.push_back(name);
        }
    };
    for (const std::string& name : parts) {
        if (name == contentTypesPartName) {
            throw PlanRefusal(name, "a package must keep its content-types item; replace it with put instead");
        }
        if (!package.hasPart(name)) {
            throw PlanRefusal(name, "Part does not exist");
        }
        remove(name);
    }
    if (prune) {
        // A removed part's own relationships go with it.
        const std::vector<std::string> named = plan.parts;
        for (const std::string& name : named) {
            if (const std::optional<std::string> own = relationshipsPartOf(package, name)) {
                remove(*own);
            }
        }
    }

    // The relationships that would be left pointing at nothing, and the
    // relationships parts that do not parse, which may target them too.
    for (const std::string& holder : package.relationshipsPartNames()) {
        // Asked first, so that relationshipsIn is not called on a holder with a known problem. A
        // holder that is itself being removed needs neither a warning nor a look at its targets.
        const std::string problem = about(holder, [&] { return package.relationshipsProblem(holder); });
        const bool goes = removing.count(lowerAscii(holder)) != 0;
        if (!problem.empty()) {
            if (!goes) {
                plan.warnings.push_back(
                    {Severity::Warning, holder, problem + "; its relationships could not be checked"});
            }
            continue;
        }
        if (goes) {
            continue;
        }
        for (const RelationshipEntry& entry : about(holder, [&] { return package.relationshipsIn(holder); })) {
            if (entry.targetPart && removing.count(lowerAscii(*entry.targetPart)) != 0) {
                plan.dangling.push_back(entry);
            }
        }
    }

    if (prune) {
        std::set<std::string> sources;
        for (const RelationshipEntry& entry : plan.dangling) {
            const std::string& source = entry.source;
            // The package, "/", is no part to edit, and a source being removed needs no edit. The
            // insert stands last so that a source is recorded just when it is listed, once however
            // many of its relationships dangle.
            if (source != "/" && package.hasPart(source) && removing.count(lowerAscii(source)) == 0 &&
                isXmlPart(package, source) && sources.insert(source).second) {
                plan.sourcesEdited.push_back(source);
            }
        }
        const ContentTypes& types =
            about(contentTypesPartName, [&]() -> const ContentTypes& { return package.contentTypes(); });
        for (const std::string& name : plan.parts) {
            if (types.hasOverride(name)) {
                plan.overridesRemoved.push_back(name);
            }
        }
    }
    return plan;
}

// The plan is not const because a source whose XML does not parse adds a warning to it here.
void applyPlan(Package& package, DeletePlan& plan) {
    if (plan.prune) {
        // Ids are gathered by holder so that each relationships part and its source are edited
        // once: dangling rId2 and rId5 of one holder form one set.
        std::map<std::string, std::set<std::string>> idsByHolder;
        std::map<std::string, std::string> sourceOf;
        for (const RelationshipEntry& entry : plan.dangling) {
            idsByHolder[entry.relationshipsPart].insert(entry.relationship.id);
            sourceOf[entry.relationshipsPart] = entry.source;
        }
        const std::set<std::string> edited(plan.sourcesEdited.begin(), plan.sourcesEdited.end());
        for (const auto& holder : idsByHolder) {
            const std::string& source = sourceOf[holder.first];
            about(holder.first, [&] { return package.editRelationships(source).remove(holder.second); });
            // The source part's own references to those relationships.
            if (edited.count(source) == 0) {
                continue;
            }
            const std::string bytes = about(source, [&] { return package.read(source); });
            // The relationships are already removed here, so a source that does not parse gets a
            // warning, not a refusal. When it holds no reference to the ids, withoutReferences
            // returns nothing and the source is not rewritten.
            try {
                if (const std::optional<std::string> pruned = withoutReferences(bytes, holder.second)) {
                    package.write(source, *pruned);
                }
            } catch (const XmlError& error) {
                plan.warnings.push_back(
                    {Severity::Warning, source, std::string("its references were left as they are: ") + error.what()});
            }
        }
    }
    for (const std::string& name : plan.parts) {
        // Without pruning the content-types part stays as it is, Overrides
        // and all.
        package.deletePart(name, !plan.prune);
    }
}

MovePlan planMove(Package& package, const std::string& from, const std::string& to) {
    if (!package.hasPart(from)) {
        throw PlanRefusal(from, "Part does not exist");
    }
    if (from == contentTypesPartName || to == contentTypesPartName) {
        throw PlanRefusal(contentTypesPartName, "the content-types item keeps its name");
    }
    if (sourceOfRelationships(from)) {
        throw PlanRefusal(from, "a relationships part moves with its source part; move the source part instead");
    }
    if (sourceOfRelationships(to)) {
        throw PlanRefusal(to, "this name is a relationships part's");
    }
    const std::optional<std::string> existing = package.findPart(to);
    // If the new name leads back to the part being moved, the two are spellings of one name and do
    // not clash.
    if (existing && *existing != from) {
        throw PlanRefusal(*existing, "a part of this name exists already");
    }

    MovePlan plan;
    plan.from = from;
    plan.to = to;
    const ContentTypes& types =
        about(contentTypesPartName, [&]() -> const ContentTypes& { return package.contentTypes(); });
    const std::optional<std::string> type = types.contentTypeOf(from);
    // The part must keep its content type under the new name. An Override is tied to the old name,
    // so its type is carried over; a type that came from a Default needs an Override if the new
    // name's Default differs.
    if (types.hasOverride(from)) {
        plan.overrideRemoved = true;
        plan.overrideType = type;
    } else if (type && types.defaultTypeOf(to) != type) {
        plan.overrideType = type;
    }

    // An absolute target stays absolute; a relative one is made relative
    // to its source.
    const auto movedTarget = [&](const std::string& source, const Relationship& relationship) {
        return !relationship.target.empty() && relationship.target.front() == '/' ? percentEncoded(to)
                                                                                  : relativeReference(source, to);
    };

    // The part's own relationships: relative targets are rewritten when
    // they would lead elsewhere from the new folder.
    plan.ownRelationshipsFrom = relationshipsPartOf(package, from);
    plan.ownRelationshipsTo = relationshipsPartName(to);
    if (plan.ownRelationshipsFrom) {
        const std::string& own = *plan.ownRelationshipsFrom;
        const std::optional<std::string> taken = package.findPart(plan.ownRelationshipsTo);
        // The name may be taken by the relationships part itself, as when the move changes no more
        // than letter case.
        if (taken && !equalIgnoringAsciiCase(*taken, own)) {
            throw PlanRefusal(*taken, "a part of this name exists already");
        }
        for (const RelationshipEntry& entry : about(own, [&] { return package.relationshipsIn(own); })) {
            const Relationship& relationship = entry.relationship;
            if (!entry.targetPart) {
                continue;
            }
            // A part that targets itself must follow its own move, even where the target was
            // absolute.
            if (equalIgnoringAsciiCase(*entry.targetPart, from)) {
                plan.retargets.push_back({entry, movedTarget(to, relationship)});
            } else if (relationship.target.front() != '/' &&
                       resolveTarget(to, relationship.target) != entry.targetPart) {
                // Moving "/word/a.xml" to "/b/a.xml" would make "media/i.png" lead to
                // "/b/media/i.png", so it becomes "../word/media/i.png". A move within one folder
                // leaves such targets as they are.
                plan.retargets.push_back({entry, relativeReference(to, *entry.targetPart)});
            }
        }
    }

    // Every other relationship that targets the part.
    for (const RelationshipEntry& entry : package.relationshipsTo(from)) {
        // These were settled above; taking them again would list them twice.
        if (plan.ownRelationshipsFrom && entry.relationshipsPart == *plan.ownRelationshipsFrom) {
            continue;
        }
        plan.retargets.push_back({entry, movedTarget(entry.source, entry.relationship)});
    }
    return plan;
}

void applyPlan(Package& package, const MovePlan& plan) {
    package.movePart(plan.from, plan.to);
    // The part has its new name by now, but its relationships part still has the old one, so its
    // edits go through plan.from. They must be finished before that part is given its new name
    // below.
    if (plan.ownRelationshipsFrom) {
        const std::string& own = *plan.ownRelationshipsFrom;
        bool ownChanged = false;
        for (const Retarget& retarget : plan.retargets) {
            if (retarget.entry.relationshipsPart == own) {
                package.editRelationships(plan.from).setTarget(retarget.entry.relationship.id, retarget.newTarget);
                ownChanged = true;
            }
        }
        if (ownChanged) {
            // Written anew under the new name: its old item cannot be copied.
            const std::string bytes = package.editRelationships(plan.from).xml();
            package.deletePart(own, true);
            package.addPart(plan.ownRelationshipsTo, "", bytes);
        } else if (own != plan.ownRelationshipsTo) {
            package.movePart(own, plan.ownRelationshipsTo);
        }
    }
    // What remains belongs to other sources, whose names the move leaves alone, so each is edited
    // through its own source.
    for (const Retarget& retarget : plan.retargets) {
        if (!plan.ownRelationshipsFrom || retarget.entry.relationshipsPart != *plan.ownRelationshipsFrom) {
            package.editRelationships(retarget.entry.source)
                .setTarget(retarget.entry.relationship.id, retarget.newTarget);
        }
    }
}

} // namespace package
} // namespace opc
