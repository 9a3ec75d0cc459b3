/// @file
/// Physical information of a part of a ZIP package.
#pragma once

#include <opc/interfaces/IPhysicalPartInfo.h>
#include <opc/zippackage/Export.h>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace opc {
/// The ZIP implementation of the physical-package interfaces:
/// ZipPhysicalPackage and ZipPartInfo.
namespace zippackage {

class ZipPartInfoImpl;

/// The ZIP facts of a part as plain values, from ZipPartInfo::getDetails().
/// An extension of this library.
///
/// For a part of an existing archive they are the facts of its item as the
/// archive stores them; for a new part, what its item will be written with
/// (CRC-32 and size 0 until the commit writes it).
struct OPC_ZIPPACKAGE_API ZipPartDetails {
    int method = 0;                     ///< ZIP compression method: 0 stored, 8 deflated
    int level = 0;                      ///< zlib level: -1 default, 0 none, 1..9
    std::uint32_t crc32 = 0;            ///< CRC-32 of the uncompressed data (0 before it is written)
    std::uint64_t uncompressedSize = 0; ///< size of the uncompressed data in bytes (0 before it is written)
    bool zip64 = false;                 ///< written with ZIP64 extensions
    unsigned year = 0;                  ///< modification time, local time as stored: year, for example 2026
    unsigned month = 0;                 ///< month of the modification time, 1..12
    unsigned day = 0;                   ///< day of the month, 1..31
    unsigned hour = 0;                  ///< hour, 0..23
    unsigned minute = 0;                ///< minute, 0..59
    unsigned second = 0;                ///< second, 0..59 (the ZIP format keeps even seconds only)
    std::uint32_t dosDateTime = 0;      ///< the same time packed as the archive stores it: MS-DOS date in the high word
    unsigned long internalAttributes = 0; ///< the item's internal file attributes (bit 0: text)
    unsigned long externalAttributes =
        0; ///< the item's external file attributes (for Unix: mode bits in the high word)
};

/// The physical information of a part of a ZIP package.
///
/// Give one to ZipPhysicalPackage::createPart() to choose a new part's
/// compression, time, attributes and ZIP64 flag; read one with
/// ZipPhysicalPackage::getPartInfo() to see an item's facts. A ZipPartInfo is
/// a value: copies share one read-only record of the item's ZIP facts, which
/// getExtraInfo() hands out under the key "zipinfo". Copies may be made and
/// destroyed on different threads (see @ref threads).
///
/// @code
/// const opc::zippackage::ZipPartInfo info(opc::interfaces::CompressionType::DefaultCompression,
///                                         boost::posix_time::second_clock::local_time(), 0, 0,
///                                         false, false, u"", u"");
/// package.createPart(u"/word/media/image1.png", u"image/png", info);
/// @endcode
///
/// @nosubgrouping
class OPC_ZIPPACKAGE_API ZipPartInfo : public opc::interfaces::IPhysicalPartInfo {
public:
    /// @name Stable interface
    /// The constructor of new information, the constructor from a record,
    /// copying, and the IPhysicalPartInfo operations, with these signatures
    /// and this behaviour (see @ref stability).
    ///@{

    /// Information for a new part.
    /// @param compressionType deflate at level 0 (NoCompression) or at zlib's
    ///        default level (DefaultCompression).
    /// @param lastModified the item's modification time, local time; fractions
    ///        of a second are dropped (and the ZIP format keeps even seconds).
    /// @param internalAttributes the item's internal file attributes, usually 0.
    /// @param externalAttributes the item's external file attributes, usually 0.
    /// @param zip64 write the item with ZIP64 records: needed for a part of
    ///        4294967295 bytes or more.
    /// @param spareFlag kept with the information; not used by the package.
    /// @param spareText1 kept with the information; not used by the package.
    /// @param spareText2 kept with the information; not used by the package.
    /// @throws boost::gregorian::bad_year "Year is out of valid range:
    ///         1400..10000" (or the date library's other exceptions) when
    ///         lastModified is no real instant (not-a-date-time, an
    ///         infinity); nothing is built then.
    ZipPartInfo(opc::interfaces::CompressionType compressionType, boost::posix_time::ptime lastModified,
                unsigned long internalAttributes, unsigned long externalAttributes, bool zip64, bool spareFlag,
                std::u16string spareText1, std::u16string spareText2);
    /// Information with its own copy of record, for the package's own use;
    /// the caller keeps record.
    explicit ZipPartInfo(ZipPartInfoImpl& record);
    /// A copy that shares other's record.
    ZipPartInfo(const ZipPartInfo& other);
    /// Releases this object's share of the record.
    ~ZipPartInfo() override;

    /// NoCompression for level 0, DefaultCompression for every other level.
    opc::interfaces::CompressionType getCompressionType() const override;
    /// Always 0.
    std::size_t getGrowthHint() const override;
    /// The zipinfo record for the key "zipinfo" (exactly), null for any other.
    /// It stays valid as long as this object or a copy of it lives.
    void* getExtraInfo(const std::u16string& key) const override;
    ///@}

    /// @name Extensions of this library
    /// Additions to the stable interface: a chosen zlib level, assignment
    /// and the ZIP facts as plain values (with zip64Threshold). None of them
    /// is virtual.
    ///@{

    /// New information as the constructor from a compression type makes it, deflated at zlib
    /// level compressionLevel, 0 (no compression, as NoCompression) to 9 (the
    /// smallest output). Throws opc::Exception "Compression level out of
    /// range" for any other level, and the date library's exceptions for a
    /// lastModified that is no real instant; nothing is built then.
    ZipPartInfo(int compressionLevel, boost::posix_time::ptime lastModified, unsigned long internalAttributes,
                unsigned long externalAttributes, bool zip64);
    /// Shares other's record from now on.
    ZipPartInfo& operator=(const ZipPartInfo& other);

    /// The record's facts as plain values.
    ZipPartDetails getDetails() const;
    ///@}

    /// The size in bytes from which a part needs zip64 set: a plain item's
    /// 32-bit size fields hold only smaller sizes. An extension of this
    /// library.
    static constexpr std::uint64_t zip64Threshold = 0xFFFFFFFFull;

private:
    opc::interfaces::CompressionType compressionType;
    boost::shared_ptr<ZipPartInfoImpl> impl;
};

} // namespace zippackage
} // namespace opc
