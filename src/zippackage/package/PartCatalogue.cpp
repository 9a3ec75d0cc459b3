#include "package/PartCatalogue.h"

#include <utility>

namespace opc {
namespace zippackage {
namespace detail {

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

} // namespace detail
} // namespace zippackage
} // namespace opc
