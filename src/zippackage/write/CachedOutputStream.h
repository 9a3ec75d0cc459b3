// Keeps a part's bytes in memory and writes its whole item when closed, so
// that parts can be written in any interleaving (cache-on-write mode).
#pragma once

#include "write/ParallelDeflate.h"
#include "write/ZipOutputStream.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

namespace opc {
namespace zippackage {

class CachedOutputStream : public ZipOutputStream {
public:
    // package as for ZipOutputStream.
    CachedOutputStream(detail::ArchiveWriter* writer, detail::PackageSink* package, ZipPart* part);
    // Drops the kept bytes unwritten.
    ~CachedOutputStream() override;

    std::size_t write(const char* buffer, std::size_t count) override;
    bool isClosed() override;
    void flush() override;
    // Writes the whole item; a second close does nothing.
    void close(bool ignoreErrors) override;

private:
    // A stream whose writer has gone on to another part's stream is most
    // likely done: with the package's threads on, its bytes start
    // deflating on them at once, so that the commit finds them deflated
    // and only writes them in order. A later write drops that deflate and
    // the commit deflates the bytes as they then are.
    void startEarlyDeflate();
    // The fewest bytes that deflate early: half a block, what the commit's
    // work hands a thread at a time anyway.
    static constexpr std::uint64_t earliestDeflate = detail::ParallelDeflate::blockSize / 2;
    // Marks this stream as the package's last written, and starts the
    // early deflate of the one written before.
    void becomeLastWritten();

    ZipPart* cachedPart;
    detail::PackageSink* package;
    std::list<boost::shared_ptr<std::vector<unsigned char>>> chunks;
    std::shared_ptr<detail::PreparedDeflate> early;
    bool closed;
};

} // namespace zippackage
} // namespace opc
