// The part catalogue: the directory read into part records, the two part
// maps and the lookups over them, creating, deleting and renaming parts.
#include "package/PartCatalogue.h"

#include "base/ZipError.h"
#include "package/ZipPartInfoImpl.h"
#include "read/SourceCatalogue.h"

#include <opc/zippackage/ItemNames.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <utility>

namespace opc {
namespace zippackage {
namespace detail {

namespace {

const std::u16string zipInfoKey = u"zipinfo";

// Why a part of this name cannot be written; null when it can. The item is
// the name without its first character, so a name must begin with "/" (or
// "word/x" would give the item "ord/x"); the item's name then follows the
// one rule of what the package writes.
const char* writablePartNameProblem(std::u16string_view name) {
    if (name.empty() || name.front() != u'/') {
        return "it does not begin with '/'";
    }
    std::string item;
    ZipPart::zipItemNameOf(name, item);
    return itemNameProblem(item);
}

void refuseUnwritablePartName(std::u16string_view name) {
    const char* problem = writablePartNameProblem(name);
    throwExceptionIf(problem != nullptr, message::invalidPartName, opc::FailureReason::Unknown, problem);
}

} // namespace

PartPtr PartCatalogue::place(PartMap& map, PartPtr part) {
    PartPtr displaced;
    const std::u16string_view key = part->nameView();
    // Archives mostly list their items by name: a part that sorts after
    // every part so far goes to the end without a search.
    if (map.empty() || map.key_comp()(map.rbegin()->first, key)) {
        map.emplace_hint(map.end(), key, std::move(part));
        return displaced;
    }
    auto at = map.lower_bound(key);
    if (at != map.end() && !map.key_comp()(key, at->first)) {
        // The entry's key views the displaced part's name: the entry goes
        // first, then the new part comes in under its own name.
        displaced = std::move(at->second);
        at = map.erase(at);
    }
    map.emplace_hint(at, key, std::move(part));
    return displaced;
}

ZipPart* PartCatalogue::findPart(std::u16string_view name, bool* inOriginal) const {
    for (const PartMap* map : {&originalParts, &newParts}) {
        const auto found = map->find(name);
        if (found != map->end()) {
            if (inOriginal != nullptr) {
                *inOriginal = map == &originalParts;
            }
            return found->second.get();
        }
    }
    return nullptr;
}

void PartCatalogue::clear() {
    originalParts.clear();
    duplicateItemNames.clear();
    newParts.clear();
    retiredParts.clear();
    // No part is left: their memory goes back.
    partRecords.release();
}

void PartCatalogue::readOriginalParts(ZipPhysicalPackage* owner, const SourceCatalogue& source) {
    source.forEach([this, owner](std::u16string_view name, const ZipPart::SourceItem& item) {
        // A later item of the same name takes the place of the earlier one;
        // the displaced record has no streams yet.
        const PartPtr displaced = place(originalParts, makePart(partRecords, owner, name, item));
        if (displaced) {
            auto& names = duplicateItemNames;
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                names.emplace_back(name);
            }
        }
    });
}

std::vector<opc::interfaces::IPhysicalPart*> PartCatalogue::list(std::u16string_view leftOut) const {
    std::vector<opc::interfaces::IPhysicalPart*> parts;
    parts.reserve(originalParts.size() + newParts.size());
    for (const PartMap* map : {&originalParts, &newParts}) {
        for (const auto& entry : *map) {
            if (entry.first != leftOut) {
                parts.push_back(entry.second.get());
            }
        }
    }
    return parts;
}

ZipPart& PartCatalogue::existingPart(std::u16string_view name) const {
    ZipPart* part = findPart(name);
    throwExceptionIf(part == nullptr, message::partDoesNotExist);
    return *part;
}

std::pair<ZipPart*, PartPtr> PartCatalogue::create(ZipPhysicalPackage* owner, const std::u16string& name,
                                                   const std::u16string& contentType,
                                                   const opc::interfaces::IPhysicalPartInfo& info) {
    // The empty name keeps the std::out_of_range that ZipPart gives it.
    if (!name.empty()) {
        refuseUnwritablePartName(name);
    }
    PartPtr part;
    if (auto* record = static_cast<ZipPartInfoImpl*>(info.getExtraInfo(zipInfoKey))) {
        part = makePart(partRecords, owner, name, contentType, ZipPartInfo(*record));
    } else {
        const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
        const ZipPartInfo newInfo(info.getCompressionType(), now, 0, 0, false, false, u"", u"");
        part = makePart(partRecords, owner, name, contentType, newInfo);
    }
    ZipPart* created = part.get();
    return {created, place(newParts, std::move(part))};
}

PartPtr PartCatalogue::takeOriginal(const std::u16string& name) {
    const auto found = originalParts.find(name);
    throwExceptionIf(found == originalParts.end(), message::partDoesNotExist);
    PartPtr part = std::move(found->second);
    originalParts.erase(found);
    return part;
}

PartPtr PartCatalogue::rename(ZipPhysicalPackage* owner, const std::u16string& from, const std::u16string& to) {
    refuseUnwritablePartName(to);
    const auto found = originalParts.find(from);
    throwExceptionIf(found == originalParts.end(), message::partDoesNotExist);
    throwExceptionIf(findPart(to) != nullptr, message::partAlreadyExists);
    ZipPart& source = *found->second;
    // The new record points at the same stored item; the commit copies that
    // item raw under the new name.
    throwExceptionIf(source.getSourceItem() == nullptr, message::partDoesNotExist);
    auto renamed = makePart(partRecords, owner, to, source.getContentType(), *source.getSourceItem());
    PartPtr part = std::move(found->second);
    originalParts.erase(found);
    place(originalParts, std::move(renamed));
    return part;
}

PartPtr PartCatalogue::rewrite(ZipPart* part) {
    const std::u16string name = part->getName();
    const auto found = originalParts.find(name);
    if (found == originalParts.end()) {
        return nullptr;
    }
    PartPtr source = std::move(found->second);
    originalParts.erase(found);
    if (source.get() == part) {
        return place(newParts, std::move(source));
    }
    // part already sits in newParts; the source record of its name is no
    // longer copied at commit.
    return source;
}

std::uint64_t PartCatalogue::compressedSize(std::u16string_view name) const {
    bool inOriginal = false;
    const ZipPart* part = findPart(name, &inOriginal);
    throwExceptionIf(part == nullptr, message::partDoesNotExist);
    const auto& source = part->getSourceItem();
    return inOriginal && source ? source->compressedSize : 0;
}

} // namespace detail
} // namespace zippackage
} // namespace opc
