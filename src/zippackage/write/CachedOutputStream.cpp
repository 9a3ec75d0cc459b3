#include "write/CachedOutputStream.h"

#include "base/ZipError.h"
#include "format/ZipRecords.h"
#include "write/PackageSink.h"
#include "write/ParallelDeflate.h"

#include <zlib.h>

#include <algorithm>
#include <utility>

namespace opc {
namespace zippackage {

CachedOutputStream::CachedOutputStream(detail::ArchiveWriter* writer, detail::PackageSink* package,
                                       detail::ItemToWrite item)
    : ZipOutputStream(writer, package, std::move(item), false, false), package(package), closed(false) {}

CachedOutputStream::~CachedOutputStream() {
    stopWaiting();
    if (package != nullptr && package->cachedStreamTurns().last == this) {
        package->cachedStreamTurns().last = nullptr;
    }
}

std::size_t CachedOutputStream::write(const char* buffer, std::size_t count) {
    throwExceptionIf(replaced, message::partReplaced, FailureDetail::PartReplaced);
    throwExceptionIf(closed, message::writeCachedAfterClose, FailureDetail::StreamClosed);
    if (count == 0) {
        return 0;
    }
    auto chunk = boost::shared_ptr<std::vector<unsigned char>>(new std::vector<unsigned char>(
        reinterpret_cast<const unsigned char*>(buffer), reinterpret_cast<const unsigned char*>(buffer) + count));
    // The bytes deflated early, or waiting to, are no longer the whole part.
    early.reset();
    stopWaiting();
    chunks.push_back(chunk);
    keptBytes += count;
    becomeLastWritten();
    return count;
}

void CachedOutputStream::becomeLastWritten() {
    if (package == nullptr) {
        return;
    }
    CachedOutputStream*& last = package->cachedStreamTurns().last;
    if (last == this) {
        return;
    }
    CachedOutputStream* left = last;
    last = this;
    if (left != nullptr) {
        left->startEarlyDeflate();
    }
}

bool CachedOutputStream::earlyDeflateLevel(int& level) const {
    if (!toWrite.described || toWrite.raw || toWrite.facts.method != Z_DEFLATED) {
        return false;
    }
    level = toWrite.facts.level;
    return true;
}

std::vector<detail::PreparedDeflate::Piece> CachedOutputStream::keptPieces() const {
    std::vector<detail::PreparedDeflate::Piece> pieces;
    pieces.reserve(chunks.size());
    for (const auto& chunk : chunks) {
        // The piece shares the chunk, which stays unchanged until closed:
        // writes only add chunks.
        pieces.emplace_back(chunk.get(), [keep = chunk](const std::vector<unsigned char>*) {});
    }
    return pieces;
}

void CachedOutputStream::startEarlyDeflate() {
    if (closed || early || waiting || package == nullptr) {
        return;
    }
    int level = 0;
    if (!earlyDeflateLevel(level)) {
        return;
    }
    detail::ThreadPool* pool = package->compressionThreadPool();
    if (pool == nullptr) {
        return;
    }
    if (keptBytes >= earliestDeflate) {
        early = detail::PreparedDeflate::start(*pool, level, keptPieces());
        return;
    }
    // A small part alone is not worth a thread's wake-up.
    detail::CachedStreamTurns& turns = package->cachedStreamTurns();
    turns.waiting.push_back(this);
    turns.waitingBytes += keptBytes;
    waitingLevel = level;
    waiting = true;
    if (turns.waitingBytes >= earliestDeflate || turns.waiting.size() >= mostWaiting) {
        startWaiting(turns, *pool);
    }
}

void CachedOutputStream::startWaiting(detail::CachedStreamTurns& turns, detail::ThreadPool& pool) {
    std::vector<detail::PreparedDeflate::Request> requests;
    requests.reserve(turns.waiting.size());
    for (CachedOutputStream* stream : turns.waiting) {
        requests.push_back({stream->waitingLevel, stream->keptPieces()});
    }
    std::vector<std::shared_ptr<detail::PreparedDeflate>> prepared =
        detail::PreparedDeflate::startTogether(pool, std::move(requests));
    // When the pool could not take them, the commit deflates these parts.
    for (std::size_t i = 0; i < turns.waiting.size(); ++i) {
        CachedOutputStream& stream = *turns.waiting[i];
        stream.waiting = false;
        if (i < prepared.size()) {
            stream.early = std::move(prepared[i]);
        }
    }
    turns.waiting.clear();
    turns.waitingBytes = 0;
}

void CachedOutputStream::stopWaiting() {
    if (!waiting) {
        return;
    }
    waiting = false;
    detail::CachedStreamTurns& turns = package->cachedStreamTurns();
    turns.waiting.erase(std::find(turns.waiting.begin(), turns.waiting.end(), this));
    turns.waitingBytes -= keptBytes;
}

bool CachedOutputStream::isClosed() {
    return closed;
}

void CachedOutputStream::withdraw() noexcept {
    if (replaced) {
        return;
    }
    replaced = true;
    closed = true;
    stopWaiting();
    if (package != nullptr && package->cachedStreamTurns().last == this) {
        package->cachedStreamTurns().last = nullptr;
    }
    // A deflate of the bytes still running on the threads keeps what it
    // reads (the pieces share the chunks); its result is dropped.
    early.reset();
    chunks.clear();
    keptBytes = 0;
}

void CachedOutputStream::flush() {}

void CachedOutputStream::close(bool ignoreErrors) {
    if (closed) {
        return;
    }
    closed = true;
    stopWaiting();
    const std::uint64_t total = keptBytes;
    // The whole size is known before the item opens: a part too large for a
    // plain item gets its ZIP64 records. Data that does not compress grows a
    // little in deflate, so a part just below the limit may need them too:
    // zlib's bound (which holds for the writer's window and memory level at
    // every level) decides.
    open(detail::format::needsZip64(total) || detail::format::needsZip64(compressBound(total)));
    const std::shared_ptr<detail::PreparedDeflate> prepared = std::move(early);
    if (prepared && adoptPrepared(prepared)) {
        // The deflated blocks read the chunks until they are written.
        chunks.clear();
    }
    while (!chunks.empty()) {
        const auto& chunk = chunks.front();
        ZipOutputStream::write(reinterpret_cast<const char*>(chunk->data()), chunk->size());
        chunks.pop_front();
    }
    ZipOutputStream::close(ignoreErrors);
}

} // namespace zippackage
} // namespace opc
