// Writes the data of one part.
#pragma once

#include <cstddef>

namespace opc {
namespace interfaces {

class IPhysicalOutputStream {
public:
    // Writes all count bytes and returns count, or throws opc::Exception.
    virtual std::size_t write(const char* buffer, std::size_t count) = 0;
    // True when the stream no longer accepts bytes.
    virtual bool isClosed() = 0;
    // No effect: data reaches the package on every write.
    virtual void flush() = 0;
    virtual ~IPhysicalOutputStream() {}
};

} // namespace interfaces
} // namespace opc
