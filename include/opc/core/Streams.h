// The caller's byte streams.
//
// A package can live in streams instead of a file: it reads an opc::InputStream
// whole when it opens and writes the new package into an opc::OutputStream when
// it commits. Both are minimal abstract sinks and sources; the adapters below
// wrap the standard streams. A stream that fails throws opc::Exception; no
// error is ever swallowed. Streams are used from one thread at a time.
#pragma once

#include <opc/core/Export.h>

#include <cstddef>
#include <iosfwd>

namespace opc {

class OPC_CORE_API InputStream {
public:
    virtual ~InputStream();
    // Reads up to count bytes into buffer; returns how many were read, 0 at the
    // end of the stream. Throws opc::Exception when the source fails.
    virtual std::size_t read(char* buffer, std::size_t count) = 0;
};

class OPC_CORE_API OutputStream {
public:
    virtual ~OutputStream();
    // Writes all count bytes or throws opc::Exception.
    virtual void write(const char* buffer, std::size_t count) = 0;
};

// Reads a std::istream; the istream must outlive the adapter.
class OPC_CORE_API StdInputStream : public InputStream {
public:
    explicit StdInputStream(std::istream& stream);
    std::size_t read(char* buffer, std::size_t count) override;

private:
    std::istream& stream;
};

// Writes a std::ostream; the ostream must outlive the adapter. Each write is
// checked: a stream that goes bad throws opc::Exception.
class OPC_CORE_API StdOutputStream : public OutputStream {
public:
    explicit StdOutputStream(std::ostream& stream);
    void write(const char* buffer, std::size_t count) override;

private:
    std::ostream& stream;
};

} // namespace opc
