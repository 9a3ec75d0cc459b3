// The physical information of a part.
#pragma once

#include <opc/interfaces/CompressionType.h>

#include <cstddef>
#include <string>

namespace opc {
namespace interfaces {

class IPhysicalPartInfo {
public:
    virtual CompressionType getCompressionType() const = 0;
    // A hint of how much the part will grow; 0 for none.
    virtual std::size_t getGrowthHint() const = 0;
    // Implementation-specific information under a key, or null.
    virtual void* getExtraInfo(const std::u16string& key) const = 0;
    virtual ~IPhysicalPartInfo() {}
};

} // namespace interfaces
} // namespace opc
