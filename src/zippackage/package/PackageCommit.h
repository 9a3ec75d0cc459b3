// The package's commit: every new part's item finished, every untouched item
// copied raw, the new archive completed and delivered.
#pragma once

#include <opc/zippackage/ZipPhysicalPackage.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace opc {
namespace zippackage {
namespace detail {

struct ItemHeader;
struct ItemSums;
struct PassedOverItem;
struct RawCopy;

// What only the commit holds: why the open package can no longer be
// committed, and the progress reports of its raw copies. It works on the
// machinery of its package (the parts, the archives, the files), which
// holds it.
class PackageCommitter {
public:
    explicit PackageCommitter(ZipPhysicalPackage& package) : package(package) {}
    PackageCommitter(const PackageCommitter&) = delete;
    PackageCommitter& operator=(const PackageCommitter&) = delete;

    // The commit (ZipPhysicalPackage::commitChanges); refused with the first
    // reason given since the package was opened.
    void commit();
    // The package can no longer be committed: the first reason stays.
    void refuse(const std::string& reason);
    // Kept across openings of the package.
    void setProgressHandler(ZipPhysicalPackage::ProgressHandler handler) { progressHandler = std::move(handler); }
    // A new opening of the package may be committed again.
    void reset() { refusal.clear(); }

private:
    // Every untouched item copied raw, in the room laid out for it
    // (write/RawCopyLayout).
    void copyOriginalPartsRaw();
    // The items the listing passed over that the commit carries over: all
    // but those whose name a part of the package now has.
    std::vector<const PassedOverItem*> carriedItems() const;
    void copyStoredItem(const RawCopy& copy, const ItemHeader& header, const ItemSums& sums);
    void reportProgress(std::uint64_t bytes);
    // The new archive to the caller's stream or in place of the package file.
    void deliver();

    ZipPhysicalPackage& package;
    // Empty while the package can be committed (a part that outgrew what
    // its item can hold says otherwise).
    std::string refusal;
    ZipPhysicalPackage::ProgressHandler progressHandler;
    std::uint64_t progressDone = 0;
    std::uint64_t progressTotal = 0;
};

} // namespace detail
} // namespace zippackage
} // namespace opc
