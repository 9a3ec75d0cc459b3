/*
 * Builds the record of one ZIP item's facts, such as its method, CRC, date and uncompressed size.
 * The constructor stores these values and fills minizip's file info from them, with
 * packDosDateTime turning the broken-down date into the packed form.
 */
#include "ZipPartInfoImpl.h"

namespace opc {
namespace zippackage {

ZipPartInfoImpl::ZipPartInfoImpl(int method, int level, unsigned long internalAttributes,
                                 unsigned long externalAttributes, bool raw, unsigned long crc, const tm_zip& date,
                                 std::uint64_t uncompressedSize, bool zip64, bool spareFlag, std::u16string spareText1,
                                 std::u16string spareText2, unsigned long versionMadeBy)
    : method(method), level(level), crc(static_cast<std::uint32_t>(crc)),
      versionMadeBy(static_cast<std::uint16_t>(versionMadeBy)), raw(raw),
      zip64(zip64 || uncompressedSize >= zip64Threshold), spareFlag(spareFlag), uncompressedSize(uncompressedSize),
      spareTexts(spareText1.empty() && spareText2.empty()
                     ? nullptr
                     : std::make_shared<const std::pair<std::u16string, std::u16string>>(std::move(spareText1),
                                                                                         std::move(spareText2))),
      fileInfo() {
    fileInfo.tmz_date = date;
    // minizip uses dosDate when it is not zero and otherwise packs tmz_date itself, so both fields
    // must describe the same moment.
    fileInfo.dosDate = packDosDateTime(date);
    fileInfo.internal_fa = internalAttributes;
    fileInfo.external_fa = externalAttributes;
}

ZipPartInfoImpl::~ZipPartInfoImpl() = default;

const std::u16string& ZipPartInfoImpl::noText() {
    static const std::u16string empty;
    return empty;
}

std::uint64_t ZipPartInfoImpl::packDosDateTime(const tm_zip& date) {
    std::uint64_t year = date.tm_year;
    // Years may come in full or counted from 1900: 2024 and 124 both give 44.
    if (year >= 1980) {
        year -= 1980;
    } else if (year >= 80) {
        year -= 80;
    }
    const std::uint32_t month = static_cast<std::uint32_t>(date.tm_mon) + 1u;
    // For 15 March 2024, 10:30:20, tm_mon is 2 and the words are 15+96+22528=22639 and
    // 10+960+20480=21450, packed as 0x586F53CA. Seconds are halved, so an odd second is rounded
    // down.
    const std::uint64_t dateWord = date.tm_mday + 32ull * month + 512ull * year;
    const std::uint64_t timeWord = date.tm_sec / 2 + 32ull * date.tm_min + 2048ull * date.tm_hour;
    return (dateWord << 16) | timeWord;
}

} // namespace zippackage
} // namespace opc
