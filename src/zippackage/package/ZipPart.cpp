#include "package/ZipPart.h"

#include <utility>

#include "base/ZipError.h"
#include "format/ItemNames.h"
#include "package/ZipPartInfoImpl.h"
#include "read/ZipInputStream.h"
#include "write/ZipOutputStream.h"

#include <opc/core/StringConversion.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <algorithm>
#include <memory_resource>
#include <new>
#include <optional>

namespace opc {
namespace zippackage {

struct ZipPart::Streams {
    explicit Streams(std::pmr::memory_resource* records) : records(records) {}
    std::pmr::memory_resource* records; // the memory this record came from
    std::unique_ptr<ZipInputStream> input;
    std::unique_ptr<ZipOutputStream> output;
    bool written = false; // an output stream has been asked for
};

struct ZipPart::Extras {
    explicit Extras(std::pmr::memory_resource* records)
        : records(records), ownName(records), contentType(records), streams(records) {}
    std::pmr::memory_resource* records; // the memory this record, and its texts, came from
    std::pmr::u16string ownName;
    std::pmr::u16string contentType;
    std::optional<ZipPartInfo> partInfo;
    // The streams of a part that has its extras before it has streams (a
    // part made by the package, which is nearly always written): one
    // record less per part.
    Streams streams;
};

namespace {

// A record of the part (Extras, Streams) made in records.
template <typename Record> Record* makeRecord(std::pmr::memory_resource* records) {
    void* room = records->allocate(sizeof(Record), alignof(Record));
    try {
        return new (room) Record(records);
    } catch (...) {
        records->deallocate(room, sizeof(Record), alignof(Record));
        throw;
    }
}

template <typename Record> void dropRecord(Record* record) noexcept {
    std::pmr::memory_resource* records = record->records;
    record->~Record();
    records->deallocate(record, sizeof(Record), alignof(Record));
}

} // namespace

void ZipPart::RecordDeleter::operator()(Extras* record) const noexcept {
    dropRecord(record);
}

void ZipPart::RecordDeleter::operator()(Streams* record) const noexcept {
    dropRecord(record);
}

namespace {

// The record of a source item's facts, which its part information shares.
ZipPartInfoImpl recordOf(const detail::SourceItem& item) {
    return ZipPartInfoImpl(item.method, item.level(), item.internalAttributes, item.externalAttributes, false, item.crc,
                           detail::format::unpackDosDateTime(detail::format::dosDateTime(item.dosDate, item.dosTime)),
                           item.uncompressedSize, item.zip64(), false, u"", u"", item.versionMadeBy);
}

} // namespace

ZipPartInfo partInfoOf(const detail::SourceItem& item) {
    ZipPartInfoImpl record = recordOf(item);
    return ZipPartInfo(record);
}

ZipPart::ZipPart(ZipPhysicalPackage* package, const std::u16string& name, const std::u16string& contentType,
                 const ZipPartInfo& partInfo, std::pmr::memory_resource* records)
    : package(package), records(records) {
    static_cast<void>(name.at(0));
    more.reset(makeRecord<Extras>(records));
    more->ownName = name;
    more->contentType = contentType;
    more->partInfo = partInfo;
    this->name = more->ownName;
}

ZipPart::ZipPart(ZipPhysicalPackage* package, std::u16string_view name, const SourceItem& item,
                 std::pmr::memory_resource* records)
    : name(name), package(package), sourceItem(&item), records(records) {}

ZipPart::ZipPart(ZipPhysicalPackage* package, const std::u16string& name, const std::u16string& contentType,
                 const SourceItem& item, std::pmr::memory_resource* records)
    : package(package), sourceItem(&item), records(records) {
    static_cast<void>(name.at(0));
    more.reset(makeRecord<Extras>(records));
    more->ownName = name;
    more->contentType = contentType;
    this->name = more->ownName;
}

// The streams are deleted without being closed: owners close them first, and
// closing touches the archive, which a destructor must not.
ZipPart::~ZipPart() = default;

ZipPart::Extras& ZipPart::extras() {
    if (!more) {
        more.reset(makeRecord<Extras>(records));
    }
    return *more;
}

ZipPart::Streams& ZipPart::streams() {
    if (Streams* own = heldStreams()) {
        return *own;
    }
    held.reset(makeRecord<Streams>(records));
    return *held;
}

ZipPart::Streams* ZipPart::heldStreams() const {
    // Streams made before the extras stay where they were made.
    if (held) {
        return held.get();
    }
    return more ? &more->streams : nullptr;
}

std::u16string ZipPart::getName() {
    return std::u16string(name);
}

std::u16string ZipPart::getContentType() {
    return more ? std::u16string(more->contentType.data(), more->contentType.size()) : std::u16string();
}

opc::interfaces::IPhysicalInputStream* ZipPart::getInputStream() {
    throwExceptionIf(retired, message::partReplaced, FailureDetail::PartReplaced);
    Streams& own = streams();
    if (!own.input) {
        own.input = package->createZipInputStream(this);
    }
    return own.input.get();
}

opc::interfaces::IPhysicalOutputStream* ZipPart::getOutputStream() {
    throwExceptionIf(retired, message::partReplaced, FailureDetail::PartReplaced);
    Streams& own = streams();
    if (!own.output) {
        own.output = package->createZipOutputStream(this);
    }
    own.written = true;
    return own.output.get();
}

namespace {

bool isAscii(std::u16string_view text) {
    return std::all_of(text.begin(), text.end(), [](char16_t unit) { return unit < 0x80; });
}

} // namespace

std::string ZipPart::getZipItemName() const {
    std::string item;
    zipItemName(item);
    return item;
}

void ZipPart::zipItemName(std::string& out) const {
    zipItemNameOf(name, out);
}

void ZipPart::zipItemNameOf(std::u16string_view partName, std::string& out) {
    const std::u16string_view item = partName.substr(1);
    if (isAscii(item)) {
        // An ASCII name is its own bytes. Copied in place: assigning the
        // wide units would build a temporary string first, and out's room
        // is reused.
        out.resize(item.size());
        std::transform(item.begin(), item.end(), out.begin(), [](char16_t unit) { return static_cast<char>(unit); });
    } else {
        out = opc::toASCIIString(std::u16string(item));
    }
}

std::size_t ZipPart::zipItemNameLength() const {
    const std::u16string_view item = name.substr(1);
    if (isAscii(item)) {
        return detail::format::itemNameOf(item).size();
    }
    const std::string bytes = getZipItemName();
    return detail::format::itemNameOf(bytes).size();
}

ZipPartInfo& ZipPart::getPartInfo() {
    Extras& own = extras();
    if (!own.partInfo) {
        own.partInfo = partInfoOf(*sourceItem);
    }
    return *own.partInfo;
}

detail::ItemToWrite ZipPart::itemToWrite() {
    detail::ItemToWrite item;
    zipItemName(item.name);
    item.source = sourceItem;
    const ZipPartInfo& info = getPartInfo();
    const auto* record = static_cast<const ZipPartInfoImpl*>(info.getExtraInfo(u"zipinfo"));
    if (record == nullptr) {
        return item;
    }
    const ItemFileInfo& fileInfo = record->getFileInfo();
    item.described = true;
    item.facts.method = static_cast<std::uint16_t>(record->getMethod());
    item.facts.level = record->getLevel();
    item.facts.dosDateTime = fileInfo.dosDateTime;
    item.facts.internalAttributes = static_cast<std::uint16_t>(fileInfo.internalAttributes);
    item.facts.externalAttributes = static_cast<std::uint32_t>(fileInfo.externalAttributes);
    item.facts.versionMadeBy = record->getVersionMadeBy();
    item.raw = record->isRaw();
    item.zip64 = record->isZip64();
    item.crc = static_cast<std::uint32_t>(record->getCrc());
    item.uncompressedSize = record->getUncompressedSize();
    return item;
}

ZipPartInfo ZipPart::partInfoValue() const {
    if (more && more->partInfo) {
        return *more->partInfo;
    }
    return partInfoOf(*sourceItem);
}

ZipPartDetails ZipPart::detailsValue() const {
    if (more && more->partInfo) {
        return more->partInfo->getDetails();
    }
    // Made on the stack: a listing of every part shares no record.
    return detailsOf(recordOf(*sourceItem));
}

bool ZipPart::isUnwritten() const {
    const Streams* own = heldStreams();
    return own == nullptr || !own->written;
}

const ZipInputStream* ZipPart::heldInputStream() const {
    const Streams* own = heldStreams();
    return own != nullptr ? own->input.get() : nullptr;
}

const ZipOutputStream* ZipPart::heldOutputStream() const {
    const Streams* own = heldStreams();
    return own != nullptr ? own->output.get() : nullptr;
}

void ZipPart::retire() noexcept {
    retired = true;
    if (Streams* own = heldStreams()) {
        if (own->input) {
            own->input->replace();
        }
        if (own->output) {
            own->output->withdraw();
        }
    }
}

void ZipPart::closeStreams() {
    Streams* own = heldStreams();
    if (own == nullptr) {
        return;
    }
    if (own->input) {
        own->input->close(false);
        package->destroyZipInputStream(std::move(own->input));
    }
    if (own->output) {
        own->output->close(false);
        package->destroyZipOutputStream(std::move(own->output));
    }
}

} // namespace zippackage
} // namespace opc
