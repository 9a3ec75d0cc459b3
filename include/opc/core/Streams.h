/// @file
/// The caller's byte streams.
#pragma once

#include <opc/core/Export.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace opc {

/// A source of bytes that a package can be read from.
///
/// A stream-based package reads its input stream whole when it opens (into a
/// temporary file) and never again; only where the caller asks for it
/// (opc::zippackage::StreamUse) does it read a stream that can seek
/// (seekable()) where it is, at any offset, for as long as the package is
/// open. Implement it for your own source, or use StdInputStream. A stream is
/// used from one thread at a time.
class OPC_CORE_API InputStream {
public:
    /// Releases the stream.
    virtual ~InputStream();
    /// Reads up to count bytes into buffer.
    /// @return how many bytes were read; 0 only at the end of the stream.
    /// @throws opc::Exception when the source fails; no error is swallowed.
    virtual std::size_t read(char* buffer, std::size_t count) = 0;
    /// Whether the stream can be read at any offset with readAt(); asked once,
    /// when a package that may read it in place opens. The offsets count from the stream's position at
    /// this call, and size is set to the number of bytes from there to the
    /// stream's end. The default: false (read() only).
    virtual bool seekable(std::uint64_t& size);
    /// Up to count bytes at offset (see seekable()); fewer only at the end.
    /// Called only after seekable() returned true. The default throws.
    /// @throws opc::Exception when the source fails.
    virtual std::size_t readAt(std::uint64_t offset, char* buffer, std::size_t count);
};

/// A sink of bytes that a package can be written to.
///
/// A stream-based package writes the whole new package into its OutputStream
/// once its commit has succeeded (or, reverting in ReadWrite mode, the
/// unchanged input). Only where the caller asks for it
/// (opc::zippackage::StreamUse) does a stream that can seek (seekable())
/// receive the new archive while it is built instead. Implement it for your
/// own sink, or use StdOutputStream.
class OPC_CORE_API OutputStream {
public:
    /// Releases the stream.
    virtual ~OutputStream();
    /// Writes all count bytes of buffer.
    /// @throws opc::Exception when not all of them can be written.
    virtual void write(const char* buffer, std::size_t count) = 0;
    /// Whether the stream can be written at earlier offsets with writeAt();
    /// asked once, when a package that may write it in place opens for
    /// writing. The offsets count from
    /// the stream's position at this call. The default: false (write() only).
    virtual bool seekable();
    /// Writes all count bytes of buffer at offset (see seekable()), which
    /// never lies past the bytes written so far. Called only after
    /// seekable() returned true. The default throws.
    /// @throws opc::Exception when not all of them can be written.
    virtual void writeAt(std::uint64_t offset, const char* buffer, std::size_t count);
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
    /// True when the stream's buffer can seek (a string stream, a file);
    /// false for a pipe or a terminal (std::cin on one).
    bool seekable(std::uint64_t& size) override;
    /// Seeks the stream's buffer and reads it, past the stream's state flags.
    /// @throws opc::Exception "Could not read from input stream" (code `EIO`)
    ///         when the buffer cannot seek there or fails.
    std::size_t readAt(std::uint64_t offset, char* buffer, std::size_t count) override;

private:
    std::istream& stream;
    std::int64_t base = 0; // where seekable() found the stream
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
    /// True when the stream's buffer can seek (a string stream, a file).
    bool seekable() override;
    /// Seeks the stream's buffer and writes it, past the stream's state flags.
    /// @throws opc::Exception "Could not write to output stream" (code `EIO`)
    ///         when the buffer cannot seek there or takes fewer bytes.
    void writeAt(std::uint64_t offset, const char* buffer, std::size_t count) override;

private:
    std::ostream& stream;
    std::int64_t base = 0; // where seekable() found the stream
};

} // namespace opc
