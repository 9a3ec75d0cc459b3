/*
 * Builds the value that carries one item's ZIP facts: a compression type held directly, and a
 * shared pointer to a ZipPartInfoImpl record with the rest. Construction ends with a newly made
 * record, either from the caller's settings or copied from an existing record, and the code here
 * only reads it afterwards. Copies of the value share that record. getDetails flattens it into
 * plain fields, while getExtraInfo hands out the record itself under one key.
 */
#include <opc/zippackage/ZipPartInfo.h>

#include "base/ZipError.h"
#include "package/ZipPartInfoImpl.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

namespace opc {
namespace zippackage {

using opc::interfaces::CompressionType;

static_assert(ZipPartInfo::zip64Threshold == detail::format::saturated32,
              "the public ZIP64 threshold is the archive's saturated 32-bit mark");

namespace {
const std::u16string zipInfoKey = u"zipinfo";

detail::format::DosTime toZipTime(const boost::posix_time::ptime& time) {
    // date() and time_of_day() throw for special values, before anything is built.
    const boost::gregorian::date day = time.date();
    const boost::posix_time::time_duration clock = time.time_of_day();
    // Only whole seconds are taken over: a time of 10:20:30.9 gives second 30.
    detail::format::DosTime result;
    result.year = static_cast<unsigned>(day.year());
    result.month = static_cast<unsigned>(day.month());
    result.day = static_cast<unsigned>(day.day());
    result.hour = static_cast<unsigned>(clock.hours());
    result.minute = static_cast<unsigned>(clock.minutes());
    result.second = static_cast<unsigned>(clock.seconds());
    return result;
}
// The compression type of a zlib level, checked before anything is built.
CompressionType compressionTypeOf(int level) {
    throwExceptionIf(level < 0 || level > 9, message::compressionLevelOutOfRange);
    // Levels 1 to 9 all collapse into DefaultCompression, so the exact level is lost here and the
    // calling constructor has to put it back.
    return level == 0 ? CompressionType::NoCompression : CompressionType::DefaultCompression;
}

} // namespace

ZipPartInfo::ZipPartInfo(CompressionType compressionType, boost::posix_time::ptime lastModified,
                         unsigned long internalAttributes, unsigned long externalAttributes, bool zip64, bool spareFlag,
                         std::u16string spareText1, std::u16string spareText2)
    : compressionType(compressionType) {
    if (lastModified.is_special()) {
        // The date library has no date for these; make it say so itself.
        throw boost::gregorian::bad_year();
    }
    const detail::format::DosTime date = toZipTime(lastModified);
    // -1 is zlib's mark for its default level. The method stays deflated even at level 0, so
    // NoCompression is expressed by the level alone.
    const int level = compressionType == CompressionType::NoCompression ? 0 : -1;
    impl = boost::shared_ptr<ZipPartInfoImpl>(
        new ZipPartInfoImpl(detail::format::method::deflated, level, internalAttributes, externalAttributes, false, 0,
                            date, 0, zip64, spareFlag, std::move(spareText1), std::move(spareText2)));
}

ZipPartInfo::ZipPartInfo(int compressionLevel, boost::posix_time::ptime lastModified, unsigned long internalAttributes,
                         unsigned long externalAttributes, bool zip64)
    : ZipPartInfo(compressionTypeOf(compressionLevel), lastModified, internalAttributes, externalAttributes, zip64,
                  false, u"", u"") {
    // The delegated constructor knows only the type, so for level 6 it has stored -1; the record
    // is replaced by one holding 6. Level 0 needs no second record, because NoCompression already
    // gave 0. The date is taken from the first record, which spares a second conversion.
    if (compressionLevel != 0) {
        const detail::format::DosTime date = impl->getFileInfo().time;
        impl = boost::shared_ptr<ZipPartInfoImpl>(
            new ZipPartInfoImpl(detail::format::method::deflated, compressionLevel, internalAttributes,
                                externalAttributes, false, 0, date, 0, zip64, false, u"", u""));
    }
}

// The record is copied, so the caller may pass one that lives on the stack. A level of -1 counts
// as compressed, since only 0 means NoCompression.
ZipPartInfo::ZipPartInfo(ZipPartInfoImpl& record)
    : compressionType(record.getLevel() != 0 ? CompressionType::DefaultCompression : CompressionType::NoCompression),
      // One allocation for the record and its count: a package keeps one per part.
      impl(boost::make_shared<ZipPartInfoImpl>(record)) {}

// Copying shares the record instead of duplicating it, so changing a record in place would show in
// every copy.
ZipPartInfo::ZipPartInfo(const ZipPartInfo& other) = default;
ZipPartInfo& ZipPartInfo::operator=(const ZipPartInfo& other) = default;
ZipPartInfo::~ZipPartInfo() = default;

CompressionType ZipPartInfo::getCompressionType() const {
    return compressionType;
}

std::size_t ZipPartInfo::getGrowthHint() const {
    return 0;
}

void* ZipPartInfo::getExtraInfo(const std::u16string& key) const {
    // The pointer is borrowed: it stays valid only while some ZipPartInfo still holds this record.
    // Any other key gives null.
    return key == zipInfoKey ? impl.get() : nullptr;
}

ZipPartDetails ZipPartInfo::getDetails() const {
    return detailsOf(*impl);
}

ZipPartDetails detailsOf(const ZipPartInfoImpl& record) {
    const ItemFileInfo& fileInfo = record.getFileInfo();
    ZipPartDetails details;
    details.method = record.getMethod();
    details.level = record.getLevel();
    // The record already stores the checksum in 32 bits, so this narrowing loses nothing.
    details.crc32 = static_cast<std::uint32_t>(record.getCrc());
    details.uncompressedSize = record.getUncompressedSize();
    details.zip64 = record.isZip64();
    details.year = fileInfo.time.year;
    details.month = fileInfo.time.month;
    details.day = fileInfo.time.day;
    details.hour = fileInfo.time.hour;
    details.minute = fileInfo.time.minute;
    details.second = fileInfo.time.second;
    details.dosDateTime = fileInfo.dosDateTime;
    details.internalAttributes = fileInfo.internalAttributes;
    details.externalAttributes = fileInfo.externalAttributes;
    return details;
}

} // namespace zippackage
} // namespace opc
