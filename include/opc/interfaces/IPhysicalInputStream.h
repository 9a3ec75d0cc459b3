// Reads the data of one part.
#pragma once

#include <cstddef>
#include <cstdint>

namespace opc {
namespace interfaces {

class IPhysicalInputStream {
public:
    // Reads up to count bytes into buffer; returns how many were placed there,
    // 0 at the end of the part. Throws opc::Exception on failure.
    virtual std::int64_t read(char* buffer, std::size_t count) = 0;
    // True once a read has returned 0.
    virtual bool isEOF() = 0;
    virtual ~IPhysicalInputStream() {}
};

} // namespace interfaces
} // namespace opc
