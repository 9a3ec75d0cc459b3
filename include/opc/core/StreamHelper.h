/// @file
/// Copying between the caller's streams and the standard ones.
#pragma once

#include <opc/core/Export.h>

#include <iosfwd>

namespace opc {

class InputStream;
class OutputStream;

/// Copies whole streams between opc's stream types and the standard ones.
class OPC_CORE_API StreamHelper {
public:
    /// Copies every remaining byte of in to out, then flushes out.
    /// @throws opc::Exception "Could not write the copy of the input stream"
    ///         (code `EIO`) when out fails; failures of in.read() pass through.
    static void copyStreamToStream(InputStream& in, std::ostream& out);
    /// Copies every remaining byte of in to out.
    /// @throws opc::Exception "Could not read the stream to copy" (code `EIO`)
    ///         when in goes bad; failures of out.write() pass through.
    static void copyStreamToStream(std::istream& in, OutputStream& out);
};

} // namespace opc
