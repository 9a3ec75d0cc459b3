// Keeps a part's bytes in memory and writes its whole item when closed, so
// that parts can be written in any interleaving (cache-on-write mode).
#pragma once

#include "ZipOutputStream.h"

#include <boost/shared_ptr.hpp>

#include <list>
#include <vector>

namespace opc {
namespace zippackage {

class CachedOutputStream : public ZipOutputStream {
public:
    CachedOutputStream(detail::ArchiveWriter* writer, ZipPart* part);
    // Drops the kept bytes unwritten.
    ~CachedOutputStream() override;

    std::size_t write(const char* buffer, std::size_t count) override;
    bool isClosed() override;
    void flush() override;
    // Writes the whole item; a second close does nothing.
    void close(bool ignoreErrors) override;

private:
    std::list<boost::shared_ptr<std::vector<unsigned char>>> chunks;
    bool closed;
};

} // namespace zippackage
} // namespace opc
