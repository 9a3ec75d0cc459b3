// Copying between the caller's streams and the standard ones.
#pragma once

#include <opc/core/Export.h>

#include <iosfwd>

namespace opc {

class InputStream;
class OutputStream;

class OPC_CORE_API StreamHelper {
public:
    // Copies every remaining byte of in to out. Throws opc::Exception when
    // either side fails or out takes fewer bytes than it was given.
    static void copyStreamToStream(InputStream& in, std::ostream& out);
    static void copyStreamToStream(std::istream& in, OutputStream& out);
};

} // namespace opc
