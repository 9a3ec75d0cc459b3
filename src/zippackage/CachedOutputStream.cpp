#include "CachedOutputStream.h"

#include "ZipError.h"
#include "ZipPartInfoImpl.h"

#include <zlib.h>

namespace opc {
namespace zippackage {

CachedOutputStream::CachedOutputStream(detail::ArchiveWriter* writer, ZipPart* part)
    : ZipOutputStream(writer, part, false, false), closed(false) {}

CachedOutputStream::~CachedOutputStream() = default;

std::size_t CachedOutputStream::write(const char* buffer, std::size_t count) {
    throwExceptionIf(closed, message::writeCachedAfterClose);
    if (count == 0) {
        return 0;
    }
    auto chunk = boost::shared_ptr<std::vector<unsigned char>>(new std::vector<unsigned char>(
        reinterpret_cast<const unsigned char*>(buffer), reinterpret_cast<const unsigned char*>(buffer) + count));
    chunks.push_back(chunk);
    return count;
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
    open(total >= ZipPartInfoImpl::zip64Threshold || compressBound(total) >= ZipPartInfoImpl::zip64Threshold);
    while (!chunks.empty()) {
        const auto& chunk = chunks.front();
        ZipOutputStream::write(reinterpret_cast<const char*>(chunk->data()), chunk->size());
        chunks.pop_front();
    }
    ZipOutputStream::close(ignoreErrors);
}

} // namespace zippackage
} // namespace opc
