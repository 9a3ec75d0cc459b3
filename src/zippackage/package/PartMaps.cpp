// The part catalogue: the directory read into part records, the two part
// maps and the queries over them, creating and deleting parts.
#include "package/ZipPhysicalPackageImpl.h"

#include "base/ZipError.h"
#include "package/ZipPart.h"
#include "package/ZipPartInfoImpl.h"
#include "read/ZipInputStream.h"

#include <algorithm>
#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/core/TempfileGuard.h>
#include <opc/zippackage/ItemNames.h>
#include <typeinfo>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <optional>

namespace opc {
namespace zippackage {

using opc::interfaces::IPhysicalInputStream;
using opc::interfaces::IPhysicalOutputStream;
using opc::interfaces::IPhysicalPart;
using opc::interfaces::IPhysicalPartInfo;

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

void ZipPhysicalPackage::readOriginalParts() {
    // The catalogue read the directory and checked every item when the
    // source archive was opened; here each file item becomes a record.
    throwExceptionIf(impl->sourceZip == nullptr, message::seekToEntry);
    impl->sourceZip->catalogue().forEach([this](std::u16string_view name, const ZipPart::SourceItem& item) {
        // A later item of the same name takes the place of the earlier one;
        // the displaced record has no streams yet.
        const detail::PartPtr displaced = detail::PartCatalogue::place(
            impl->parts.originalParts, detail::makePart(impl->parts.partRecords, this, name, item));
        if (displaced) {
            auto& names = impl->parts.duplicateItemNames;
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                names.emplace_back(name);
            }
        }
    });
}

std::vector<IPhysicalPart*> ZipPhysicalPackage::getParts() {
    std::vector<IPhysicalPart*> parts;
    parts.reserve(impl->parts.originalParts.size() + impl->parts.newParts.size());
    for (const detail::PartCatalogue::PartMap* map : {&impl->parts.originalParts, &impl->parts.newParts}) {
        for (const auto& entry : *map) {
            if (entry.first != contentTypesPartName) {
                parts.push_back(entry.second.get());
            }
        }
    }
    return parts;
}

ZipPart* ZipPhysicalPackage::getContentTypesPart() const {
    ZipPart* part = impl->parts.findPart(contentTypesPartName);
    throwExceptionIf(part == nullptr, message::contentTypesMissing);
    return part;
}

IPhysicalPart* ZipPhysicalPackage::getPart(const std::u16string& name) {
    return impl->parts.findPart(name);
}

ZipPartInfo ZipPhysicalPackage::getPartInfo(const std::u16string& name) const {
    const ZipPart* part = impl->parts.findPart(name);
    throwExceptionIf(part == nullptr, message::partDoesNotExist);
    // A value made for the asking: listing many parts keeps no record for
    // each.
    return part->partInfoValue();
}

bool ZipPhysicalPackage::hasContentTypeStream() const {
    return true;
}

IPhysicalInputStream* ZipPhysicalPackage::getContentTypeInputStream() {
    return getContentTypesPart()->getInputStream();
}

IPhysicalOutputStream* ZipPhysicalPackage::getContentTypeOutputStream() {
    dirty = true;
    return getContentTypesPart()->getOutputStream();
}

IPhysicalPart* ZipPhysicalPackage::createPart(std::u16string const& name, std::u16string const& contentType,
                                              IPhysicalPartInfo const& info) {
    // The empty name keeps the std::out_of_range that ZipPart gives it.
    if (!name.empty()) {
        refuseUnwritablePartName(name);
    }
    detail::PartPtr part;
    if (auto* record = static_cast<ZipPartInfoImpl*>(info.getExtraInfo(zipInfoKey))) {
        part = detail::makePart(impl->parts.partRecords, this, name, contentType, ZipPartInfo(*record));
    } else {
        const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
        const ZipPartInfo newInfo(info.getCompressionType(), now, 0, 0, false, false, u"", u"");
        part = detail::makePart(impl->parts.partRecords, this, name, contentType, newInfo);
    }
    ZipPart* created = part.get();
    impl->retirePart(detail::PartCatalogue::place(impl->parts.newParts, std::move(part)));
    dirty = true;
    return created;
}

void ZipPhysicalPackage::deletePart(std::u16string const& name) {
    const auto found = impl->parts.originalParts.find(name);
    throwExceptionIf(found == impl->parts.originalParts.end(), message::partDoesNotExist);
    detail::PartPtr part = std::move(found->second);
    impl->parts.originalParts.erase(found);
    try {
        part->closeStreams();
    } catch (...) {
        // The part is gone from the package either way; it must not leave a
        // current-stream pointer behind when it is destroyed.
        impl->retirePart(std::move(part));
        throw;
    }
    part.reset();
    dirty = true;
}

void ZipPhysicalPackage::renamePart(const std::u16string& from, const std::u16string& to) {
    throwExceptionIf(from == contentTypesPartName || to == contentTypesPartName,
                     "The content types part cannot be renamed");
    refuseUnwritablePartName(to);
    const auto found = impl->parts.originalParts.find(from);
    throwExceptionIf(found == impl->parts.originalParts.end(), message::partDoesNotExist);
    throwExceptionIf(impl->parts.findPart(to) != nullptr, message::partAlreadyExists);
    ZipPart& source = *found->second;
    // The new record points at the same stored item; the commit copies that
    // item raw under the new name.
    throwExceptionIf(source.getSourceItem() == nullptr, message::partDoesNotExist);
    auto renamed =
        detail::makePart(impl->parts.partRecords, this, to, source.getContentType(), *source.getSourceItem());
    detail::PartPtr part = std::move(found->second);
    impl->parts.originalParts.erase(found);
    detail::PartCatalogue::place(impl->parts.originalParts, std::move(renamed));
    dirty = true;
    // The record under the old name stays valid for its caller until the
    // package closes, its streams (held by the caller, so kept) failing with
    // "Part was replaced".
    impl->retirePart(std::move(part));
}

std::uint64_t ZipPhysicalPackage::getCompressedSize(const std::u16string& name) const {
    bool inOriginal = false;
    const ZipPart* part = impl->parts.findPart(name, &inOriginal);
    throwExceptionIf(part == nullptr, message::partDoesNotExist);
    const auto& source = part->getSourceItem();
    return inOriginal && source ? source->compressedSize : 0;
}

namespace {

// The record behind a part that the caller says is this package's.
const ZipPart& recordOf(const ZipPhysicalPackage* package, const IPhysicalPart& part) {
    // Compared by its exact type, which is cheaper than a dynamic_cast once
    // a part; the package makes no other kind of part.
    throwExceptionIf(typeid(part) != typeid(ZipPart), message::partDoesNotExist);
    const auto& record = static_cast<const ZipPart&>(part);
    throwExceptionIf(record.getPackage() != package, message::partDoesNotExist);
    return record;
}

} // namespace

ZipPartDetails ZipPhysicalPackage::getPartDetails(const IPhysicalPart& part) const {
    return recordOf(this, part).detailsValue();
}

std::uint64_t ZipPhysicalPackage::getCompressedSize(const IPhysicalPart& part) const {
    // A created part has no item of the source archive; a part of the
    // archive keeps its item however it was renamed.
    const ZipPart::SourceItem* source = recordOf(this, part).getSourceItem();
    return source ? source->compressedSize : 0;
}

std::vector<std::u16string> ZipPhysicalPackage::getDuplicateItemNames() const {
    return impl->parts.duplicateItemNames;
}

void ZipPhysicalPackage::Impl::retirePart(detail::PartPtr part) {
    if (!part) {
        return;
    }
    // Kept first: the caller may hold the part and its streams until the
    // package closes.
    ZipPart& retired = *part;
    parts.retiredParts.push_back(std::move(part));
    if (package.currentInputStream != nullptr && package.currentInputStream == retired.heldInputStream()) {
        package.closeCurrentInputStream(true);
    }
    if (package.currentOutputStream != nullptr && package.currentOutputStream == retired.heldOutputStream()) {
        // Withdrawn, not finished: its item leaves the archive.
        package.currentOutputStream = nullptr;
    }
    retired.retire();
}

} // namespace zippackage
} // namespace opc
