// The package's part catalogue: its part records, the two part maps, the
// parts displaced from them, and the lookups over them.
#pragma once

#include "package/PartRecords.h"
#include "package/ZipPart.h"

#include <opc/interfaces/IPhysicalPartInfo.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace opc {
namespace zippackage {

class ZipPhysicalPackage;

namespace detail {

class SourceCatalogue;

// Owner only, like the package it belongs to. The package declares it after
// the reader of the source archive, whose names and items the records of
// originalParts view, and after the cache-on-write streams' turns, which
// the parts' streams clear as they go: it goes before both.
struct PartCatalogue {
    // std::u16string's own order (by code unit), compared eight code units
    // at a time where SSE2 is there: opening, listing and looking up many
    // parts compare names that share long prefixes, so the loop over the
    // shared part is what a lookup costs.
    struct NameOrder {
        bool operator()(std::u16string_view a, std::u16string_view b) const noexcept {
            const std::size_t common = a.size() < b.size() ? a.size() : b.size();
            const char16_t* left = a.data();
            const char16_t* right = b.data();
            std::size_t i = 0;
#if defined(__SSE2__) && defined(__GNUC__)
            for (; i + 8 <= common; i += 8) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(left + i));
                const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(right + i));
                const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(x, y)));
                if (same != 0xFFFFu) {
                    // Two mask bits a code unit; the lowest clear one marks
                    // the first that differs.
                    const std::size_t unit = i + static_cast<std::size_t>(__builtin_ctz(~same)) / 2;
                    return left[unit] < right[unit];
                }
            }
#endif
            for (; i < common; ++i) {
                if (left[i] != right[i]) {
                    return left[i] < right[i];
                }
            }
            return a.size() < b.size();
        }
    };
    // Keyed by a view of the part's own name, which lives as long as the
    // entry does: a package of many parts keeps each name once. place() is
    // the one way in. Its nodes, like its parts, come from partRecords.
    using PartMap = std::pmr::map<std::u16string_view, PartPtr, NameOrder>;
    // Puts part into map under its name; returns the part of that name that
    // it displaces, if any.
    static PartPtr place(PartMap& map, PartPtr part);
    // The part named name: the one in originalParts, else the one in
    // newParts; null when neither has it. inOriginal, when given, says
    // whether it came from originalParts.
    ZipPart* findPart(std::u16string_view name, bool* inOriginal = nullptr) const;
    // Drops every part, then gives their memory back.
    void clear();

    // One record of owner per file item of source in originalParts: a later
    // item of a name takes the place of the earlier one, whose name goes
    // into duplicateItemNames.
    void readOriginalParts(ZipPhysicalPackage* owner, const SourceCatalogue& source);
    // The parts of both maps, originalParts first, but the one named
    // leftOut.
    std::vector<opc::interfaces::IPhysicalPart*> list(std::u16string_view leftOut) const;
    // The part named name; throws "Part does not exist" when there is none.
    ZipPart& existingPart(std::u16string_view name) const;
    // A new part of owner in newParts, and the part of its name that it
    // displaces (null when none). Throws "Invalid part name" for a name the
    // package cannot write (std::out_of_range for the empty name).
    std::pair<ZipPart*, PartPtr> create(ZipPhysicalPackage* owner, const std::u16string& name,
                                        const std::u16string& contentType,
                                        const opc::interfaces::IPhysicalPartInfo& info);
    // Takes the part named name out of originalParts; throws "Part does not
    // exist" when it has none.
    PartPtr takeOriginal(const std::u16string& name);
    // Puts a record of owner named to in place of the part named from in
    // originalParts, for the same stored item, and returns the record named
    // from. Throws, with nothing changed, when to cannot be written or is
    // taken, or when originalParts has no part named from.
    PartPtr rename(ZipPhysicalPackage* owner, const std::u16string& from, const std::u16string& to);
    // Moves part, a part of the archive to be written anew, from
    // originalParts to newParts, and returns the record that leaves the maps:
    // the one that part displaces in newParts, or, when part already sits
    // there, the source record of its name, which is no longer copied at the
    // commit. Null when originalParts has no part of its name.
    PartPtr rewrite(ZipPart* part);
    // The stored size of the part named name: its source item's when it is
    // in originalParts, 0 otherwise. Throws "Part does not exist".
    std::uint64_t compressedSize(std::u16string_view name) const;

    // The memory of the parts and of the part maps' nodes: declared before
    // them, it goes after them.
    PartRecordPool partRecords;
    // Parts created since the package was opened, and source parts being
    // rewritten.
    PartMap newParts{&partRecords};
    // Parts read from the source archive and not rewritten.
    PartMap originalParts{&partRecords};
    // Parts displaced from the maps (the package's retirePart), kept until
    // the package closes, so that they stay valid for their callers.
    std::vector<PartPtr> retiredParts;
    // Part names that more than one item of the source archive carries, in
    // directory order, each once.
    std::vector<std::u16string> duplicateItemNames;
};

} // namespace detail
} // namespace zippackage
} // namespace opc
