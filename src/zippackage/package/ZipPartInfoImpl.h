// The zipinfo record: every ZIP fact of one item, read-only once built.
#pragma once

#include "format/ZipRecords.h"

#include <opc/zippackage/ZipPartInfo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace opc {
namespace zippackage {

// The item's time and attributes as its headers carry them.
struct ItemFileInfo {
    detail::format::DosTime time;  // field by field
    std::uint32_t dosDateTime = 0; // packed: the MS-DOS date in the high word
    unsigned long internalAttributes = 0;
    unsigned long externalAttributes = 0;
};

class ZipPartInfoImpl {
public:
    ZipPartInfoImpl(int method, int level, unsigned long internalAttributes, unsigned long externalAttributes, bool raw,
                    unsigned long crc, const detail::format::DosTime& date, std::uint64_t uncompressedSize, bool zip64,
                    bool spareFlag, std::u16string spareText1, std::u16string spareText2,
                    unsigned long versionMadeBy = 0);
    ZipPartInfoImpl(const ZipPartInfoImpl& other) = default;
    ZipPartInfoImpl& operator=(const ZipPartInfoImpl&) = delete;
    virtual ~ZipPartInfoImpl();

    const ItemFileInfo& getFileInfo() const { return fileInfo; }
    int getMethod() const { return method; }
    int getLevel() const { return level; }
    bool isRaw() const { return raw; }
    bool isZip64() const { return zip64; }
    unsigned long getCrc() const { return crc; }
    std::uint64_t getUncompressedSize() const { return uncompressedSize; }
    bool getSpareFlag() const { return spareFlag; }
    const std::u16string& getSpareText1() const { return spareTexts ? spareTexts->first : noText(); }
    const std::u16string& getSpareText2() const { return spareTexts ? spareTexts->second : noText(); }
    // The host system (upper byte) that the external attributes belong to,
    // and the version byte: 0 (MS-DOS) unless read from an archive.
    unsigned long getVersionMadeBy() const { return versionMadeBy; }

private:
    static const std::u16string& noText();

    // A package keeps one record per part: the small fields go together.
    int method;
    int level;
    std::uint32_t crc;
    std::uint16_t versionMadeBy;
    bool raw;
    bool zip64;
    bool spareFlag;
    std::uint64_t uncompressedSize;
    // Both spare texts, or null when both are empty (as they nearly always
    // are).
    std::shared_ptr<const std::pair<std::u16string, std::u16string>> spareTexts;
    ItemFileInfo fileInfo;
};

// The facts that ZipPartInfo::getDetails() gives of a record.
ZipPartDetails detailsOf(const ZipPartInfoImpl& record);

} // namespace zippackage
} // namespace opc
