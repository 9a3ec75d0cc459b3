// Physical information of a part of a ZIP package.
//
// A ZipPartInfo is a value: copies share one read-only record of the item's
// ZIP facts (method, level, CRC-32, size, time, attributes), handed out by
// getExtraInfo under the key "zipinfo". Building one from a record always
// copies the record. Copies may be made and destroyed on different threads.
#pragma once

#include <opc/interfaces/IPhysicalPartInfo.h>
#include <opc/zippackage/Export.h>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace opc {
namespace zippackage {

class ZipPartInfoImpl;

// The ZIP facts of a part, as plain values: a read-only window for callers.
struct OPC_ZIPPACKAGE_API ZipPartDetails {
    int method = 0;          // ZIP compression method: 0 stored, 8 deflated
    int level = 0;           // zlib level: -1 default, 0 none, 1..9
    std::uint32_t crc32 = 0; // CRC-32 of the uncompressed data (0 before it is written)
    std::uint64_t uncompressedSize = 0;
    bool zip64 = false; // written with ZIP64 extensions
    // Modification time, local time as stored in the archive.
    unsigned year = 0, month = 0, day = 0; // month 1..12
    unsigned hour = 0, minute = 0, second = 0;
    std::uint32_t dosDateTime = 0; // the same time as the archive stores it
    unsigned long internalAttributes = 0;
    unsigned long externalAttributes = 0;
};

class OPC_ZIPPACKAGE_API ZipPartInfo : public opc::interfaces::IPhysicalPartInfo {
public:
    // New information: deflate at level 0 (NoCompression) or zlib's default
    // level (any other value), the given time (fractions of a second dropped)
    // and attributes. Throws the date library's exceptions for a lastModified
    // that is no real instant; nothing is built then.
    ZipPartInfo(opc::interfaces::CompressionType compressionType, boost::posix_time::ptime lastModified,
                unsigned long internalAttributes, unsigned long externalAttributes, bool zip64, bool spareFlag,
                std::u16string spareText1, std::u16string spareText2);
    /// New information as the constructor above makes it, deflated at zlib
    /// level compressionLevel, 0 (no compression, as NoCompression) to 9 (the
    /// smallest output). Throws opc::Exception "Compression level out of
    /// range" for any other level, and the date library's exceptions for a
    /// lastModified that is no real instant; nothing is built then.
    ZipPartInfo(int compressionLevel, boost::posix_time::ptime lastModified, unsigned long internalAttributes,
                unsigned long externalAttributes, bool zip64);
    // Information with its own copy of record; the caller keeps record.
    explicit ZipPartInfo(ZipPartInfoImpl& record);
    ZipPartInfo(const ZipPartInfo& other);
    ZipPartInfo& operator=(const ZipPartInfo& other);
    ~ZipPartInfo() override;

    opc::interfaces::CompressionType getCompressionType() const override;
    // Always 0.
    std::size_t getGrowthHint() const override;
    // The zipinfo record for the key "zipinfo" (exactly), null for any other.
    // It stays valid as long as this object or a copy of it lives.
    void* getExtraInfo(const std::u16string& key) const override;

    // The record's facts as plain values.
    ZipPartDetails getDetails() const;

private:
    opc::interfaces::CompressionType compressionType;
    boost::shared_ptr<ZipPartInfoImpl> impl;
};

} // namespace zippackage
} // namespace opc
