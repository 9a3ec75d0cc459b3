/// @file
/// Edits that change more than one part, as plans: a call works out what
/// would change and says so, and applying the plan makes the changes.
#pragma once

#include <opc/package/Export.h>
#include <opc/package/Package.h>
#include <opc/package/Relationships.h>
#include <opc/package/Validation.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace opc {
namespace package {

/// An edit that a plan refuses, with the part it is about.
class OPC_PACKAGE_API PlanRefusal : public std::runtime_error {
public:
    /// A refusal about part that says why.
    PlanRefusal(std::string part, const std::string& why) : std::runtime_error(why), partName(std::move(part)) {}
    /// The part the refusal is about.
    const std::string& part() const { return partName; }

private:
    std::string partName;
};

/// What deleting parts changes.
struct OPC_PACKAGE_API DeletePlan {
    bool prune = false;             ///< planned with pruning (see planDelete())
    std::vector<std::string> parts; ///< the parts deleted, those named first, then their own relationships parts
    std::vector<RelationshipEntry> dangling;   ///< relationships outside the deleted parts that target one of them
    std::vector<std::string> overridesRemoved; ///< the deleted parts that have an Override, which goes with prune
    std::vector<std::string> sourcesEdited;    ///< XML source parts whose references to removed relationships go
    std::vector<Finding> warnings;             ///< relationships parts that could not be checked
};

/// Works out what deleting these parts changes.
///
/// Without prune only the named parts go and every relationship in dangling
/// stays, pointing at nothing. With prune the named parts' own relationships
/// parts go too, the relationships in dangling are removed, so are the
/// Overrides of the deleted parts, and the source parts of the removed
/// relationships lose their references to them (attributes such as r:id,
/// or an element such as a slide's sldId that holds nothing else).
/// @param package the package to delete from.
/// @param parts part names that exist; each is deleted once.
/// @param prune also remove what would be left pointing at the deleted parts.
/// @throws PlanRefusal for the content-types part, or a part that does not
///         exist.
OPC_PACKAGE_API DeletePlan planDelete(Package& package, const std::vector<std::string>& parts, bool prune);

/// Makes the changes of a plan made by planDelete() on this package.
/// Warnings found on the way (a source part whose references cannot be
/// removed because it is not well-formed) are added to the plan's.
/// @throws opc::Exception or XmlError as the package's calls throw them.
OPC_PACKAGE_API void applyPlan(Package& package, DeletePlan& plan);

/// A relationship whose target a move rewrites.
struct OPC_PACKAGE_API Retarget {
    RelationshipEntry entry; ///< the relationship as it is
    std::string newTarget;   ///< its target as it will be written
};

/// What moving a part changes.
struct OPC_PACKAGE_API MovePlan {
    std::string from;                        ///< the part moved
    std::string to;                          ///< its new name
    std::optional<std::string> overrideType; ///< the content type of the Override that the part will have, if any
    bool overrideRemoved = false;            ///< whether its old Override goes
    std::optional<std::string> ownRelationshipsFrom; ///< its relationships part, if it has one
    std::string ownRelationshipsTo;                  ///< where that relationships part moves
    std::vector<Retarget> retargets; ///< every relationship whose target is rewritten, its own ones first
};

/// Works out what moving a part changes: its Override follows it (or one is
/// added when the Default of the new extension gives another type), every
/// relationship that targets it is rewritten (an absolute target stays
/// absolute, a relative one is made relative to its source), and its own
/// relationships part moves with it, with each relative target rewritten
/// that would lead elsewhere from the new folder.
/// @throws PlanRefusal "Part does not exist", "the content-types item keeps
///         its name", "a relationships part moves with its source part; move
///         the source part instead", "this name is a relationships part's",
///         "a part of this name exists already"; XmlError when the
///         content-types part or a relationships part to edit is not
///         well-formed.
OPC_PACKAGE_API MovePlan planMove(Package& package, const std::string& from, const std::string& to);

/// Makes the changes of a plan made by planMove() on this package.
/// @throws opc::Exception or XmlError as the package's calls throw them.
OPC_PACKAGE_API void applyPlan(Package& package, const MovePlan& plan);

} // namespace package
} // namespace opc
