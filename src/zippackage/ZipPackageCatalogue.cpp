// The part catalogue: the directory read into part records, the two part
// maps and the queries over them, creating and deleting parts.
#include "ZipPhysicalPackageImpl.h"

#include "ZipDirectoryExtent.h"
#include "ZipError.h"
#include "ZipInputStream.h"
#include "ZipPart.h"
#include "ZipPartInfoImpl.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/core/TempfileGuard.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <optional>

namespace opc {
namespace zippackage {

using opc::interfaces::IPhysicalInputStream;
using opc::interfaces::IPhysicalOutputStream;
using opc::interfaces::IPhysicalPart;
using opc::interfaces::IPhysicalPartInfo;

namespace {

constexpr std::size_t nameBufferSize = 1024;
constexpr std::uint64_t centralHeaderSize = 46;
constexpr unsigned long msDosHost = 0;
constexpr unsigned long skippedMsDosAttributes = 0x1A; // directory, volume label, hidden

const std::u16string zipInfoKey = u"zipinfo";

tm_zip toZipTime(const tm_unz& date) {
    tm_zip result{};
    result.tm_sec = date.tm_sec;
    result.tm_min = date.tm_min;
    result.tm_hour = date.tm_hour;
    result.tm_mday = date.tm_mday;
    result.tm_mon = date.tm_mon;
    result.tm_year = date.tm_year;
    return result;
}

} // namespace

void ZipPhysicalPackage::readOriginalParts() {
    std::vector<char> nameBuffer(nameBufferSize);
    // minizip walks the directory by the end record's count of items, a
    // 16-bit field that wraps in archives of more than 65,535 items written
    // without ZIP64 records: the walk follows the directory's own size
    // instead, so that no item is left out (and then lost by a save).
    const std::u16string archive = streamBased ? sourceTempFile->getFileName() : packagePath;
    const std::optional<detail::DirectoryExtent> extent =
        detail::readDirectoryExtent(opc::detail::makeNativePath(archive));
    const bool walkBySize = extent && extent->end > extent->start;
    std::uint64_t nextEntry = walkBySize ? extent->start : 0;
    int result = unzGoToFirstFile(impl->sourceZip);
    for (;;) {
        throwExceptionIf(result != UNZ_OK, "Could not seek to zip entry");
        unz_file_info64 info{};
        throwExceptionIf(unzGetCurrentFileInfo64(impl->sourceZip, &info, nameBuffer.data(), nameBuffer.size(), nullptr,
                                                 0, nullptr, 0) != UNZ_OK,
                         "Could not get zip entry information");
        if (info.size_filename >= nameBuffer.size()) {
            // The directory entry knows the whole length: read long names whole.
            nameBuffer.resize(info.size_filename + 1);
            throwExceptionIf(unzGetCurrentFileInfo64(impl->sourceZip, &info, nameBuffer.data(), nameBuffer.size(),
                                                     nullptr, 0, nullptr, 0) != UNZ_OK,
                             "Could not get zip entry information");
        }
        const std::string itemName(nameBuffer.data()); // up to the terminator
        throwExceptionIf((info.compression_method & ~8ul) != 0, "Unsupported compression method");
        throwExceptionIf(!itemName.empty() && itemName.front() == '/',
                         "Zip entry names should not begin with a forward slash [M3.4]");

        const unsigned long host = (info.version >> 8) & 0xFF;
        // The name ends where the part name and every copy of the item end:
        // at its first NUL byte. Judged by the bytes after it, "a/\0x" would
        // be a part here and a folder once copied under the name "a/".
        const bool isFolder = host != msDosHost ? !itemName.empty() && itemName.back() == '/'
                                                : (info.external_fa & skippedMsDosAttributes) != 0;
        if (!isFolder) {
            int method = 0;
            int level = 0;
            // The probe checks the local header and gives the level. Opened
            // raw, the reader sets up no inflate state for an item that is
            // closed at once; the one check that a decompressing open and
            // close would add, an empty item's CRC-32, is made here.
            ZipPart::SourceItem sourceItem{};
            bool probed = unzOpenCurrentFile2(impl->sourceZip, &method, &level, 1) == UNZ_OK;
            if (probed) {
                // Where the data starts, past the local header just checked:
                // the commit copies untouched items from there.
                sourceItem.dataStart = static_cast<std::uint64_t>(unzGetCurrentFileZStreamPos64(impl->sourceZip));
                probed = unzCloseCurrentFile(impl->sourceZip) == UNZ_OK;
            }
            throwExceptionIf(unzGetFilePos64(impl->sourceZip, &sourceItem.position) != UNZ_OK,
                             "Could not get zip entry information");
            sourceItem.flags = static_cast<std::uint16_t>(info.flag);
            sourceItem.versionMadeBy = static_cast<std::uint16_t>(info.version);
            sourceItem.compressedSize = info.compressed_size;
            std::uint64_t uncompressedSize = info.uncompressed_size;
            // Sizes and offsets too large for the directory's 32-bit fields
            // (which then hold their largest value) are in the item's ZIP64
            // extra field; an offset there makes the probe fail.
            bool located = probed;
            if (!probed || info.uncompressed_size == ZipPartInfoImpl::zip64Threshold ||
                info.compressed_size == ZipPartInfoImpl::zip64Threshold) {
                located =
                    ZipInputStream::takeZip64Facts(impl->sourceZip, info, opc::detail::makeNativePath(archive),
                                                   &impl->faultHook, probed, sourceItem, uncompressedSize, level) ||
                    probed;
            }
            throwExceptionIf(!located || (info.uncompressed_size == 0 && info.crc != 0),
                             "Could not get compression level");
            // An item that needed ZIP64 records is copied with them.
            const bool zip64 = uncompressedSize >= ZipPartInfoImpl::zip64Threshold ||
                               sourceItem.compressedSize >= ZipPartInfoImpl::zip64Threshold;

            ZipPartInfoImpl record(static_cast<int>(info.compression_method), level, info.internal_fa, info.external_fa,
                                   false, info.crc, toZipTime(info.tmu_date), uncompressedSize, zip64, false, u"", u"",
                                   info.version);
            std::u16string partName = opc::toStringFromASCIIStringLiteral("/") + opc::toString(itemName, true);
            auto part = std::make_unique<ZipPart>(this, std::move(partName), u"", ZipPartInfo(record));
            part->setSourceItem(sourceItem);
            // A later item of the same name takes the place of the earlier
            // one; the displaced record has no streams yet.
            Impl::place(impl->originalParts, std::move(part));
        }
        nextEntry += centralHeaderSize + info.size_filename + info.size_file_extra + info.size_file_comment;
        if (walkBySize && nextEntry >= extent->end) {
            return;
        }
        result = unzGoToNextFile(impl->sourceZip);
        if (result == UNZ_END_OF_LIST_OF_FILE) {
            if (!walkBySize) {
                return;
            }
            result = unzSetOffset64(impl->sourceZip, nextEntry);
        }
    }
}

std::vector<IPhysicalPart*> ZipPhysicalPackage::getParts() {
    std::vector<IPhysicalPart*> parts;
    parts.reserve(impl->originalParts.size() + impl->newParts.size());
    for (const Impl::PartMap* map : {&impl->originalParts, &impl->newParts}) {
        for (const auto& entry : *map) {
            if (entry.first != contentTypesPartName) {
                parts.push_back(entry.second.get());
            }
        }
    }
    return parts;
}

ZipPart* ZipPhysicalPackage::getContentTypesPart() const {
    for (const Impl::PartMap* map : {&impl->originalParts, &impl->newParts}) {
        const auto found = map->find(contentTypesPartName);
        if (found != map->end()) {
            return found->second.get();
        }
    }
    throwException("Content types stream does not exist");
}

IPhysicalPart* ZipPhysicalPackage::getPart(const std::u16string& name) {
    for (const Impl::PartMap* map : {&impl->originalParts, &impl->newParts}) {
        const auto found = map->find(name);
        if (found != map->end()) {
            return found->second.get();
        }
    }
    return nullptr;
}

ZipPartInfo ZipPhysicalPackage::getPartInfo(const std::u16string& name) const {
    for (const Impl::PartMap* map : {&impl->originalParts, &impl->newParts}) {
        const auto found = map->find(name);
        if (found != map->end()) {
            return found->second->getPartInfo();
        }
    }
    throwException("Part does not exist");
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
    std::unique_ptr<ZipPart> part;
    if (auto* record = static_cast<ZipPartInfoImpl*>(info.getExtraInfo(zipInfoKey))) {
        part = std::make_unique<ZipPart>(this, name, contentType, ZipPartInfo(*record));
    } else {
        const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
        const ZipPartInfo newInfo(info.getCompressionType(), now, 0, 0, false, false, u"", u"");
        part = std::make_unique<ZipPart>(this, name, contentType, newInfo);
    }
    ZipPart* created = part.get();
    impl->retirePart(Impl::place(impl->newParts, std::move(part)));
    dirty = true;
    return created;
}

void ZipPhysicalPackage::deletePart(std::u16string const& name) {
    const auto found = impl->originalParts.find(name);
    throwExceptionIf(found == impl->originalParts.end(), "Part does not exist");
    std::unique_ptr<ZipPart> part = std::move(found->second);
    impl->originalParts.erase(found);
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

std::unique_ptr<ZipPart> ZipPhysicalPackage::Impl::place(PartMap& map, std::unique_ptr<ZipPart> part) {
    std::unique_ptr<ZipPart> displaced;
    const std::u16string_view key = part->nameView();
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

void ZipPhysicalPackage::Impl::retirePart(std::unique_ptr<ZipPart> part) {
    if (!part) {
        return;
    }
    if (package.currentInputStream != nullptr && package.currentInputStream == part->heldInputStream()) {
        package.closeCurrentInputStream(true);
    }
    if (package.currentOutputStream != nullptr && package.currentOutputStream == part->heldOutputStream()) {
        package.closeCurrentOutputStream(true);
    }
}

} // namespace zippackage
} // namespace opc
