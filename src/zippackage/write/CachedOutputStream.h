// Keeps a part's bytes in memory and writes its whole item when closed, so
// that parts can be written in any interleaving (cache-on-write mode).
#pragma once

#include "write/PackageSink.h"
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
    CachedOutputStream(detail::ArchiveWriter* writer, detail::PackageSink* package, detail::ItemToWrite item);
    // Drops the kept bytes unwritten.
    ~CachedOutputStream() override;

    std::size_t write(const char* buffer, std::size_t count) override;
    bool isClosed() override;
    void flush() override;
    // Writes the whole item; a second close does nothing.
    void close(bool ignoreErrors) override;
    // Drops the kept bytes (and their early deflate): the item is never
    // written.
    void withdraw() noexcept override;

private:
    // A stream whose writer has gone on to another part's stream is most
    // likely done: with the package's threads on, its bytes start
    // deflating on them at once, so that the commit finds them deflated
    // and only writes them in order. A later write drops that deflate and
    // the commit deflates the bytes as they then are.
    // A stream smaller than a thread's worth of bytes waits for others
    // that its writer left, and they deflate together.
    void startEarlyDeflate();
    // A thread's worth of bytes: half a block, what the commit's work hands
    // a thread at a time anyway. Small streams wait until they make as much
    // together, or as many as mostWaiting.
    static constexpr std::uint64_t earliestDeflate = detail::ParallelDeflate::blockSize / 2;
    static constexpr std::size_t mostWaiting = 256;
    // The level of the early deflate of this item's bytes; false when they
    // do not deflate early (no threads, or the part is not deflated).
    bool earlyDeflateLevel(int& level) const;
    // The kept bytes, as pieces for an early deflate.
    std::vector<detail::PreparedDeflate::Piece> keptPieces() const;
    // Starts the early deflate of the waiting streams together.
    static void startWaiting(detail::CachedStreamTurns& turns, detail::ThreadPool& pool);
    // Takes this stream out of the waiting ones, when it is there.
    void stopWaiting();
    // Marks this stream as the package's last written, and starts the
    // early deflate of the one written before.
    void becomeLastWritten();

    detail::PackageSink* package;
    std::list<boost::shared_ptr<std::vector<unsigned char>>> chunks;
    std::uint64_t keptBytes = 0;
    std::shared_ptr<detail::PreparedDeflate> early;
    int waitingLevel = 0;
    bool waiting = false;
    bool closed;
};

} // namespace zippackage
} // namespace opc
