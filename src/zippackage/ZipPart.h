// The package's record of one part, that is of one ZIP item.
#pragma once

#include <opc/interfaces/IPhysicalPart.h>
#include <opc/zippackage/ZipPartInfo.h>

#include <boost/noncopyable.hpp>
#include <unzip.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace opc {
namespace zippackage {

class ZipPhysicalPackage;
class ZipInputStream;
class ZipOutputStream;

class ZipPart : public opc::interfaces::IPhysicalPart, private boost::noncopyable {
public:
    // Where a record read from the archive finds its item, and the item facts
    // that its raw copy must keep.
    struct SourceItem {
        // Kept small: a package holds one for every item it lists.
        unz64_file_pos position;
        std::uint16_t flags;         // general-purpose bits of the item
        std::uint16_t versionMadeBy; // host system (upper byte) and version
        // minizip's reader takes an item's sizes from the directory's 32-bit
        // fields only. An item whose sizes are held in a ZIP64 extra field
        // is read by its streams straight from the package's source archive
        // instead.
        bool readDirectly = false;
        std::uint64_t compressedSize; // stored bytes
        // Where the item's data starts, past its local header (a raw copy
        // starts there too).
        std::uint64_t dataStart = 0;
    };

    // Throws std::out_of_range for an empty name.
    ZipPart(ZipPhysicalPackage* package, std::u16string name, const std::u16string& contentType,
            const ZipPartInfo& partInfo);
    ~ZipPart() override;

    std::u16string getName() override;
    std::u16string getContentType() override;
    opc::interfaces::IPhysicalInputStream* getInputStream() override;
    opc::interfaces::IPhysicalOutputStream* getOutputStream() override;

    std::string getZipItemName() const;
    // The name, which never changes: the package's maps key parts by it.
    std::u16string_view nameView() const { return name; }
    ZipPartInfo& getPartInfo();
    bool isUnwritten() const;
    // Closes both streams with errors reported, hands them back to the
    // package and deletes them.
    void closeStreams();

    ZipPhysicalPackage* getPackage() const { return package; }
    void setSourceItem(const SourceItem& item) { sourceItem = item; }
    const std::optional<SourceItem>& getSourceItem() const { return sourceItem; }
    const ZipInputStream* heldInputStream() const { return zipInputStream.get(); }
    const ZipOutputStream* heldOutputStream() const { return zipOutputStream.get(); }

private:
    std::u16string name;
    std::u16string contentType;
    ZipPartInfo partInfo;
    ZipPhysicalPackage* package;
    bool unwritten;
    std::unique_ptr<ZipInputStream> zipInputStream;
    std::unique_ptr<ZipOutputStream> zipOutputStream;
    std::optional<SourceItem> sourceItem;
};

} // namespace zippackage
} // namespace opc
