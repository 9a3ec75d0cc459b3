#include "write/CachedOutputStream.h"

#include "base/ZipError.h"
#include "package/ZipPart.h"
#include "package/ZipPartInfoImpl.h"
#include "write/PackageSink.h"
#include "write/ParallelDeflate.h"

#include <zlib.h>

namespace opc {
namespace zippackage {

CachedOutputStream::CachedOutputStream(detail::ArchiveWriter* writer, detail::PackageSink* package, ZipPart* part)
    : ZipOutputStream(writer, package, part, false, false), cachedPart(part), package(package), closed(false) {}

CachedOutputStream::~CachedOutputStream() {
    if (package != nullptr && package->lastCachedStream() == this) {
        package->lastCachedStream() = nullptr;
    }
}

std::size_t CachedOutputStream::write(const char* buffer, std::size_t count) {
    throwExceptionIf(closed, message::writeCachedAfterClose);
    if (count == 0) {
        return 0;
    }
    auto chunk = boost::shared_ptr<std::vector<unsigned char>>(new std::vector<unsigned char>(
        reinterpret_cast<const unsigned char*>(buffer), reinterpret_cast<const unsigned char*>(buffer) + count));
    chunks.push_back(chunk);
    // The bytes deflated early are no longer the whole part.
    early.reset();
    becomeLastWritten();
    return count;
}

void CachedOutputStream::becomeLastWritten() {
    if (package == nullptr) {
        return;
    }
    CachedOutputStream*& last = package->lastCachedStream();
    if (last == this) {
        return;
    }
    CachedOutputStream* left = last;
    last = this;
    if (left != nullptr) {
        left->startEarlyDeflate();
    }
}

void CachedOutputStream::startEarlyDeflate() {
    if (closed || early || package == nullptr) {
        return;
    }
    // A small part alone is not worth a thread's wake-up: the commit
    // deflates such parts together, in batches (OrderedWork).
    std::uint64_t total = 0;
    for (const auto& chunk : chunks) {
        total += chunk->size();
    }
    if (total < earliestDeflate) {
        return;
    }
    ZipPartInfo info = cachedPart->getPartInfo();
    const auto* record = static_cast<const ZipPartInfoImpl*>(info.getExtraInfo(u"zipinfo"));
    if (record == nullptr || record->isRaw() || record->getMethod() != Z_DEFLATED) {
        return;
    }
    detail::ThreadPool* pool = package->compressionThreadPool();
    if (pool == nullptr) {
        return;
    }
    std::vector<detail::PreparedDeflate::Piece> pieces;
    pieces.reserve(chunks.size());
    for (const auto& chunk : chunks) {
        // The piece shares the chunk, which stays unchanged until closed:
        // writes only add chunks.
        pieces.emplace_back(chunk.get(), [keep = chunk](const std::vector<unsigned char>*) {});
    }
    early = detail::PreparedDeflate::start(*pool, record->getLevel(), std::move(pieces));
}

bool CachedOutputStream::isClosed() {
    return closed;
}

void CachedOutputStream::flush() {}

void CachedOutputStream::close(bool ignoreErrors) {
    if (closed) {
        return;
    }
    closed = true;
    std::uint64_t total = 0;
    for (const auto& chunk : chunks) {
        total += chunk->size();
    }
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
