/*
 * Fills the record of one item's ZIP facts, deriving what the caller does not pass: the packed
 * form of the date and the final ZIP64 mark.
 */
#include "package/ZipPartInfoImpl.h"

namespace opc {
namespace zippackage {

// An item is marked ZIP64 when the caller asks for it or when its uncompressed size needs it, so
// passing false cannot suppress the mark. The spare texts get an allocation only if at least one
// is non-empty.
ZipPartInfoImpl::ZipPartInfoImpl(int method, int level, unsigned long internalAttributes,
                                 unsigned long externalAttributes, bool raw, unsigned long crc,
                                 const detail::format::DosTime& date, std::uint64_t uncompressedSize, bool zip64,
                                 bool spareFlag, std::u16string spareText1, std::u16string spareText2,
                                 unsigned long versionMadeBy)
    : method(method), level(level), crc(static_cast<std::uint32_t>(crc)),
      versionMadeBy(static_cast<std::uint16_t>(versionMadeBy)), raw(raw),
      zip64(zip64 || detail::format::needsZip64(uncompressedSize)), spareFlag(spareFlag),
      uncompressedSize(uncompressedSize),
      spareTexts(spareText1.empty() && spareText2.empty()
                     ? nullptr
                     : std::make_shared<const std::pair<std::u16string, std::u16string>>(std::move(spareText1),
                                                                                         std::move(spareText2))),
      fileInfo() {
    fileInfo.time = date;
    // Both forms come from the same date, so they must be set together to stay in agreement.
    fileInfo.dosDateTime = detail::format::packDosDateTime(date);
    fileInfo.internalAttributes = internalAttributes;
    fileInfo.externalAttributes = externalAttributes;
}

ZipPartInfoImpl::~ZipPartInfoImpl() = default;

const std::u16string& ZipPartInfoImpl::noText() {
    // The getters return references, so the empty text needs static storage to outlive the call.
    static const std::u16string empty;
    return empty;
}

} // namespace zippackage
} // namespace opc
