/// @file
/// The caller's byte streams.
#pragma once

#include <opc/core/Export.h>

#include <cstddef>
#include <iosfwd>

namespace opc {

/// A source of bytes that a package can be read from.
///
/// A stream-based package reads its InputStream whole when it opens (into a
/// temporary file) and never again. Implement it for your own source, or use
/// StdInputStream. A stream is used from one thread at a time.
class OPC_CORE_API InputStream {
public:
    /// Releases the stream.
    virtual ~InputStream();
    /// Reads up to count bytes into buffer.
    /// @return how many bytes were read; 0 only at the end of the stream.
    /// @throws opc::Exception when the source fails; no error is swallowed.
    virtual std::size_t read(char* buffer, std::size_t count) = 0;
};

/// A sink of bytes that a package can be written to.
///
/// A stream-based package writes the whole new package into its OutputStream
/// when it commits (or, reverting in ReadWrite mode, the unchanged input).
/// Implement it for your own sink, or use StdOutputStream.
class OPC_CORE_API OutputStream {
public:
    /// Releases the stream.
    virtual ~OutputStream();
    /// Writes all count bytes of buffer.
    /// @throws opc::Exception when not all of them can be written.
    virtual void write(const char* buffer, std::size_t count) = 0;
};

/// An InputStream that reads a std::istream, which must outlive the adapter.
///
/// @code
/// std::ifstream file("report.docx", std::ios::binary);
/// opc::StdInputStream in(file);
/// opc::zippackage::ZipPhysicalPackage package(in);
/// @endcode
class OPC_CORE_API StdInputStream : public InputStream {
public:
    /// Reads stream; the adapter keeps a reference to it.
    explicit StdInputStream(std::istream& stream);
    /// Reads up to count bytes; 0 at the stream's end (also when its exception
    /// mask makes the end throw).
    /// @throws opc::Exception "Could not read from input stream" (code `EIO`)
    ///         when the stream has failed or goes bad.
    std::size_t read(char* buffer, std::size_t count) override;

private:
    std::istream& stream;
};

/// An OutputStream that writes a std::ostream, which must outlive the adapter.
class OPC_CORE_API StdOutputStream : public OutputStream {
public:
    /// Writes stream; the adapter keeps a reference to it.
    explicit StdOutputStream(std::ostream& stream);
    /// Writes count bytes; each write is checked.
    /// @throws opc::Exception "Could not write to output stream" (code `EIO`)
    ///         when the stream goes bad.
    void write(const char* buffer, std::size_t count) override;

private:
    std::ostream& stream;
};

} // namespace opc
