// Writes a new archive: each item's local header, data and data descriptor,
// then the directory and the end records, every record with its final
// values. The directory is written once, at the end, from the entries kept
// here; nothing reopens the file afterwards.
#pragma once

#include "io/File.h"

#include <opc/core/Exception.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace opc {
namespace zippackage {
namespace detail {

// What an item's headers say besides its CRC-32 and sizes.
struct ItemHeader {
    std::string name;
    std::uint16_t versionMadeBy = 0;
    // General-purpose bits, the data-descriptor bit included when one is
    // wanted.
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    // The MS-DOS date (high word) and time (low word).
    std::uint32_t dosDateTime = 0;
    std::uint16_t internalAttributes = 0;
    std::uint32_t externalAttributes = 0;
    // The local header carries a ZIP64 field, so that the sizes may pass
    // 4 GiB.
    bool zip64 = false;
};

struct ItemSums {
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
};

// The cause of a failure to write an item whose name the writer refuses
// (ArchiveWriter::nameRefusal(), format::writtenItemNameProblem()).
inline FailureCause itemNameCause(const char* problem) {
    return FailureCause{FailureReason::Unknown, 0, std::string("the item name is refused: ") + problem};
}

class ArchiveWriter {
public:
    // A writer of a new archive at nativePath (made empty); null, with errno
    // set, when the file cannot be made. calls must outlive the writer.
    static std::unique_ptr<ArchiveWriter> create(const std::string& nativePath, SystemCalls& calls);
    // A writer of a new archive straight into the caller's seekable stream
    // (bytes must outlive the writer), at the offsets the file would have.
    static std::unique_ptr<ArchiveWriter> create(StreamBytes& bytes, SystemCalls& calls);

    // Closes the file; an archive never finished has no directory.
    ~ArchiveWriter();
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    // Starts an item where the archive ends, with its local header. With
    // known sums (a raw copy knows them) the header is final at once;
    // otherwise endItem completes it. The name is taken up to its first
    // NUL. False when the file fails or the name is one the writer does not
    // write (format::writtenItemNameProblem; nameRefusal() says why).
    bool beginItem(const ItemHeader& header, const ItemSums* known = nullptr);
    // The item's stored bytes, in order.
    bool write(const void* bytes, std::size_t size);
    // size stored bytes of from, starting at offset.
    StoredCopy copy(File& from, std::uint64_t offset, std::uint64_t size);
    // Ends the item: its local header takes sums (when they were not known),
    // a data descriptor follows the data when the header's flags promise
    // one, and the directory entry is kept, with internal attributes 1 when
    // text is set (deflate found the data to be text). The item is ended
    // even when this fails.
    bool endItem(const ItemSums& sums, bool text);
    // Why the last item begun was refused for its name; null when it was not.
    const char* nameRefusal() const { return nameRefusalText; }
    // Takes the last ended item named name out of the archive (its part was
    // replaced before the commit) and out of the directory: the item written
    // last is undone, so that the next one takes its room; an earlier one
    // leaves room that closeGaps closes up. False when there is no such
    // item or the file fails.
    bool withdrawItem(std::string_view name);
    // Moves the items that follow room a withdrawn item left down over it,
    // in the order of their offsets, and gives their entries their new
    // offsets: every local header then follows the end of the item before
    // (its data descriptor included), as though the withdrawn item had never
    // been written, and the archive ends where the last item does. Nothing
    // to do (true) when no item was withdrawn from before others. No item
    // may be open. False when the file fails, or when the archive goes into
    // a stream that cannot be read back (failure() says why). finish() does
    // this too; a caller that is about to lay out room after the end calls
    // it first, so that less is moved.
    bool closeGaps();
    // A header for the caller to fill for its next beginItem, its name's
    // room kept from item to item (a package writes thousands of them). It
    // is the caller's until that call: nothing here reads it.
    ItemHeader& headerRoom() { return nextHeader; }
    // Marks the archive as damaged (an item lost bytes on their way here):
    // finish then fails, whatever else succeeds.
    void abandon() { abandoned = true; }

    // Items laid out ahead (raw copies, whose sizes are known before they
    // are copied), so that they can be written in another order than the
    // directory's: reserveEntries keeps count places in the directory after
    // the entries so far and returns the first; the items' room starts at
    // end(), each itemSpan long; beginPlacedItem starts one in its room.
    // The sums it is given are final: endItem fails when they differ.
    std::size_t reserveEntries(std::size_t count);
    std::uint64_t end() const { return archiveEnd; }
    static std::uint64_t itemSpan(const ItemHeader& header, const ItemSums& sums);
    // The same from the facts that decide it: the name's length (up to its
    // first NUL byte), whether the local header has a ZIP64 field, and the
    // general-purpose bits.
    static std::uint64_t itemSpan(std::size_t nameLength, bool zip64, std::uint16_t flags, const ItemSums& sums);
    bool beginPlacedItem(const ItemHeader& header, const ItemSums& known, std::uint64_t offset, std::size_t slot);

    // Ends an item still open, writes the directory and the end records
    // (ZIP64 ones when a count, size or offset does not fit their fields)
    // and closes the file. False when any call on the file failed.
    bool finish();
    // The errno of the file's last failed system call, 0 when none: the
    // cause of a write, close or finish that returned false.
    int lastError() const { return file->lastError(); }
    // Why the file failed first (its errno), kept for every later failure of
    // the archive; empty when no call on the file failed.
    FailureCause failure() const {
        if (file->firstError() != 0) {
            return opc::systemCause(file->firstError());
        }
        return gapRefusal != nullptr ? FailureCause{FailureReason::Unknown, 0, gapRefusal} : FailureCause{};
    }

    // Asks the system to write the archive to disk as it grows (see
    // File::startWritebackBehind), for an archive that is to be made durable.
    void startWritebackBehind(std::uint64_t every) { file->startWritebackBehind(every); }

private:
    ArchiveWriter(std::unique_ptr<File> file, bool readable);

    // One directory entry, kept small: a package may hold many.
    struct Entry {
        std::uint64_t localHeaderOffset;
        std::uint64_t compressedSize;
        std::uint64_t uncompressedSize;
        std::uint32_t crc;
        std::uint32_t dosDateTime;
        std::uint32_t externalAttributes;
        std::uint32_t nameOffset; // in names
        std::uint16_t nameLength;
        std::uint16_t versionMadeBy;
        std::uint16_t flags;
        std::uint16_t method;
        std::uint16_t internalAttributes;
        bool present;    // false for a reserved place not yet written
        bool localZip64; // the local header has a ZIP64 field
    };
    // Where the entry's item ends in the archive.
    static std::uint64_t endOf(const Entry& entry);

    // The local header of the current item with sums, in headerBytes; with
    // sizesPending a ZIP64 item's sizes are still to come.
    std::vector<unsigned char>& localHeader(const ItemSums& sums, bool sizesPending);
    bool startItem(const ItemHeader& header, const ItemSums* known, std::uint64_t offset);
    // Writes the directory and the end records where the archive ends; with
    // measure, only counts their bytes into it.
    bool writeDirectory(std::uint64_t* measure);

    std::unique_ptr<File> file;
    std::vector<Entry> entries;
    std::string names;
    // The current item.
    bool open = false;
    ItemHeader current;
    // Room for a local header, kept from item to item (as is current's
    // name): a commit writes thousands of them.
    std::vector<unsigned char> headerBytes;
    ItemHeader nextHeader;
    std::uint64_t currentOffset = 0;
    ItemSums written;
    bool sumsKnown = false;
    std::uint64_t dataWritten = 0;
    // The current item's place among reserved entries, when it has one.
    bool placed = false;
    std::size_t slot = 0;
    // Where the archive written so far ends, and the farthest it has ended
    // (beyond archiveEnd when an item was withdrawn from its end, or the
    // items were moved down): finish cuts the file where the end records
    // end.
    std::uint64_t archiveEnd = 0;
    std::uint64_t farthestEnd = 0;
    // An item was withdrawn from before others: closeGaps has work.
    bool gaps = false;
    // The file can be read back (a file, not the caller's output stream).
    bool readable;
    // Why the archive cannot be closed up, when it cannot.
    const char* gapRefusal = nullptr;
    bool finished = false;
    bool abandoned = false;
    const char* nameRefusalText = nullptr;
};

} // namespace detail
} // namespace zippackage
} // namespace opc
