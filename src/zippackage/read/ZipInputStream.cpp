#include "read/ZipInputStream.h"

#include "base/ZipError.h"
#include "format/ZipRecords.h"
#include "read/Checksum.h"
#include "read/Inflater.h"

#include <opc/core/StringConversion.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace opc {
namespace zippackage {

namespace {
// Compressed bytes are read in pieces of this size.
constexpr std::size_t inputSize = 1 << 16;

} // namespace

ZipInputStream::ZipInputStream(detail::SourceArchive* file, const detail::SourceItem* sourceItem,
                               std::u16string_view name, bool raw)
    : file(file), raw(raw) {
    open(sourceItem, name);
}

ZipInputStream::~ZipInputStream() = default;

void ZipInputStream::open(const detail::SourceItem* sourceItem, std::u16string_view name) {
    item = sourceItem;
    if (item == nullptr) {
        // A part made by the package has no item of its own; one of its name
        // may be in the source archive.
        if (file == nullptr || (item = file->catalogue().find(name)) == nullptr) {
            throwException(message::locateEntry,
                           withItem(withDetail(FailureCause(), FailureDetail::ItemNotFound), -1,
                                    name.empty() ? std::string() : opc::toASCIIString(std::u16string(name.substr(1)))));
        }
    }
    throwExceptionIf(file == nullptr, message::openEntryForRead, FailureDetail::NoReader);
    // Without a password the data of an encrypted item cannot be read; its
    // raw bytes can still be carried over as they are.
    if (!raw && item->encrypted()) {
        throwException(message::openEntryForRead,
                       itemCause(FailureCause{FailureReason::EncryptedPart, 0, "encrypted parts are not supported"},
                                 FailureDetail::ItemEncrypted));
    }
    // The catalogue has checked the local header and knows where the data
    // start.
    position = item->dataStart;
    compressedLeft = item->compressedSize;
    uncompressedLeft = item->uncompressedSize;
    inflating = !raw && item->method == detail::format::method::deflated;
    if (inflating) {
        try {
            inflater = std::make_unique<detail::Inflater>();
        } catch (const opc::Exception& error) {
            throw opc::Exception(error.what(), error.code(), itemCause(error.cause(), error.cause().detail));
        }
        input.resize(inputSize);
    }
    entryOpen = true;
}

std::int64_t ZipInputStream::read(char* buffer, std::size_t count) {
    throwExceptionIf(replaced, message::partReplaced, FailureDetail::PartReplaced);
    throwExceptionIf(!entryOpen, message::readAfterClose, FailureDetail::StreamClosed);
    if (count == 0) {
        return 0;
    }
    std::size_t done = 0;
    try {
        done = inflating ? inflate(buffer, count) : copy(buffer, count);
    } catch (const opc::Exception& error) {
        // Every failure of the item's data names the item.
        throw opc::Exception(error.what(), error.code(), itemCause(error.cause(), error.cause().detail));
    }
    if (done == 0) {
        eof = true;
    }
    return static_cast<std::int64_t>(done);
}

void ZipInputStream::take(void* out, std::size_t count) {
    if (!file->file().readAt(position, out, count)) {
        // A failed read says its errno; a short one, that the file (cut
        // since it was opened) ends before the item's data do.
        const int error = file->file().lastError();
        if (error != 0) {
            throwException(message::readEntry, withDetail(systemCause(error), FailureDetail::DataUnreadable));
        }
        throwException(message::readEntry,
                       FailureCause{FailureReason::TruncatedArchive, 0, "the file ends before the item's data do",
                                    FailureDetail::DataCutShort});
    }
    position += count;
    compressedLeft -= count;
}

std::size_t ZipInputStream::copy(char* out, std::size_t count) {
    // A raw stream delivers the stored bytes; a stored item's data are as
    // long as the directory's uncompressed size says, and no longer.
    std::uint64_t n = std::min<std::uint64_t>(count, compressedLeft);
    if (!raw) {
        n = std::min(n, uncompressedLeft);
    }
    if (n == 0) {
        return 0;
    }
    take(out, static_cast<std::size_t>(n));
    if (!raw) {
        crc = detail::updateCrc32(crc, reinterpret_cast<const unsigned char*>(out), n);
        uncompressedLeft -= n;
    }
    return static_cast<std::size_t>(n);
}

std::size_t ZipInputStream::inflate(char* out, std::size_t count) {
    std::size_t produced = 0;
    while (produced < count && uncompressedLeft > 0 && !streamEnd) {
        // An inflater may hold input of its own (ISA-L's takes all it is
        // given): it is asked again even when the item has no more bytes.
        if (inputAt == inputHeld && compressedLeft > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), compressedLeft));
            take(input.data(), n);
            inputAt = 0;
            inputHeld = n;
        }
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(count - produced, uncompressedLeft));
        auto* to = reinterpret_cast<unsigned char*>(out + produced);
        const detail::Inflater::Step step = inflater->inflate(input.data() + inputAt, inputHeld - inputAt, to, room);
        throwExceptionIf(step.damaged, message::readEntry, FailureDetail::DataDamaged, FailureReason::DamagedData,
                         "invalid deflate data");
        inputAt += step.consumed;
        crc = detail::updateCrc32(crc, to, step.produced);
        produced += step.produced;
        uncompressedLeft -= step.produced;
        streamEnd = step.finished;
        // No progress: the stream wants more than the item has.
        throwExceptionIf(step.consumed == 0 && step.produced == 0 && !streamEnd, message::readEntry,
                         FailureDetail::DataEndEarly, FailureReason::DamagedData,
                         "the deflate data end before the item does");
    }
    return produced;
}

bool ZipInputStream::isEOF() {
    return eof;
}

bool ZipInputStream::sound() const {
    if (raw) {
        return true;
    }
    // Only an item read to its end (or whose deflate stream ended) is judged.
    const bool whole = uncompressedLeft == 0 || (inflating && streamEnd);
    return !whole || (uncompressedLeft == 0 && crc == item->crc);
}

FailureCause ZipInputStream::unsoundCause() const {
    if (uncompressedLeft != 0) {
        return itemCause(
            damagedData("the deflate data end " + std::to_string(uncompressedLeft) + " bytes before the item's size"),
            FailureDetail::DataEndEarly);
    }
    // As unzip words it: what the bytes read give, then what the item says.
    char text[48];
    std::snprintf(text, sizeof text, "CRC-32 is %08lx, should be %08lx", static_cast<unsigned long>(crc),
                  static_cast<unsigned long>(item->crc));
    return itemCause(FailureCause{FailureReason::CrcMismatch, 0, text}, FailureDetail::ItemCrcMismatch);
}

FailureCause ZipInputStream::itemCause(FailureCause cause, FailureDetail detail) const {
    cause.detail = detail;
    if (item == nullptr || file == nullptr) {
        return cause;
    }
    const std::u16string_view partName = file->catalogue().partNameOf(item);
    return withItem(std::move(cause), file->catalogue().directoryIndexOf(item),
                    partName.empty() ? std::string() : opc::toASCIIString(std::u16string(partName.substr(1))));
}

void ZipInputStream::replace() {
    close(true);
    replaced = true;
}

void ZipInputStream::close(bool ignoreErrors) {
    if (!entryOpen) {
        return;
    }
    entryOpen = false;
    const bool itemSound = sound();
    inflater.reset();
    input.clear();
    input.shrink_to_fit();
    if (!itemSound && !ignoreErrors) {
        throwException(message::closeEntryForRead, unsoundCause());
    }
}

} // namespace zippackage
} // namespace opc
