/// @file
/// The physical information of a part.
#pragma once

#include <opc/interfaces/CompressionType.h>

#include <cstddef>
#include <string>

namespace opc {
namespace interfaces {

/// The physical information of a part, given to IPhysicalPackage::createPart().
///
/// opc::zippackage::ZipPartInfo is the ZIP package's implementation; with it a
/// new part also gets its time, attributes and ZIP64 flag.
class IPhysicalPartInfo {
public:
    /// How the part's data is to be compressed.
    virtual CompressionType getCompressionType() const = 0;
    /// A hint of how much the part will grow; 0 for none.
    virtual std::size_t getGrowthHint() const = 0;
    /// Implementation-specific information under a key, or null when there is
    /// none under that key. The pointer stays valid as long as this object.
    virtual void* getExtraInfo(const std::u16string& key) const = 0;
    /// Releases the information.
    virtual ~IPhysicalPartInfo() {}
};

} // namespace interfaces
} // namespace opc
