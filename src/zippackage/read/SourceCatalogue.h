// The catalogue of a source archive: every file item that opening the
// package lists, read from the central directory in large windows and
// checked against its local header, kept compactly (one small record per
// item and each part name once, in an arena) for as long as the package is
// open.
#pragma once

#include "io/File.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace opc {
namespace zippackage {
namespace detail {

// The archive's bytes, as the catalogue and the item streams read them.
class ArchiveSource {
public:
    virtual ~ArchiveSource() = default;
    virtual std::uint64_t size() const = 0;
    // size bytes at offset; false when they cannot all be read.
    virtual bool readAt(std::uint64_t offset, void* out, std::size_t size) = 0;
};

// What the package knows of one file item of the source archive: where its
// stored bytes are, and every fact of its directory entry that its record,
// its streams and its raw copy need.
struct SourceItem {
    std::uint64_t dataStart = 0;      // file offset of the stored bytes, past the local header
    std::uint64_t compressedSize = 0; // stored bytes
    std::uint64_t uncompressedSize = 0;
    std::uint32_t crc = 0;
    std::uint32_t externalAttributes = 0;
    std::uint16_t flags = 0;         // general-purpose bits
    std::uint16_t versionMadeBy = 0; // host system (upper byte) and version
    std::uint16_t method = 0;        // 0 stored or 8 deflated
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint16_t internalAttributes = 0;
    std::uint32_t localHeaderLength = 0; // the local header ends where the data start

    std::uint64_t localHeaderOffset() const { return dataStart - localHeaderLength; }

    bool encrypted() const;
    // The level that the general-purpose bits 1 and 2 tell: 6, 9, 2 or 1.
    int level() const;
    // The item needs ZIP64 records to be written again.
    bool zip64() const;
};

// An item that opening the package does not list (a folder, or an MS-DOS
// item marked hidden or as the volume label), kept so that a commit can
// carry it over as it is: its stored name and its facts.
struct PassedOverItem {
    std::string storedName;
    SourceItem item;
    std::size_t index = 0; // its place in the directory, from 0
};

class SourceCatalogue {
public:
    // Reads the directory of the archive in source and checks each item's
    // local header. Throws opc::Exception with error code 0 of the system
    // category:
    // - "Could not open source package" when no end record can be found or
    //   it does not describe a directory in this one file;
    // - "Could not seek to zip entry" when the directory is empty, cut
    //   short, or holds something other than central headers;
    // - "Unsupported compression method", "Zip entry names should not begin
    //   with a forward slash [M3.4]" for the first item that breaks the rule;
    // - "Could not get compression level" when an item's local header
    //   cannot be read or disagrees with its directory entry (method,
    //   CRC-32, sizes, name bytes), or a ZIP64
    //   value the entry calls for is missing;
    // - "Zip entries overlap" when an item's data run into another item.
    // Each cause names its check (FailureCause::detail) and, for an item,
    // the item's index in the directory and its stored name.
    // Errors of the name conversion pass through.
    explicit SourceCatalogue(ArchiveSource& source);
    SourceCatalogue(const SourceCatalogue&) = delete;
    SourceCatalogue& operator=(const SourceCatalogue&) = delete;
    ~SourceCatalogue();

    // The number of file items (folders are left out).
    std::size_t size() const { return count; }

    // Calls visit(partName, item) for every file item in directory order.
    // The name and the item live as long as the catalogue, at fixed places.
    template <typename Visit> void forEach(Visit visit) const {
        NameCursor cursor(names);
        for (std::size_t i = 0; i < count; ++i) {
            const SourceItem& item = at(i);
            visit(cursor.next(), item);
        }
    }

    // The first file item of this part name, or null.
    const SourceItem* find(std::u16string_view partName) const;
    // The part name of item, a file item of this catalogue; empty for any
    // other. Walks the catalogue: for the cause of a failure.
    std::u16string_view partNameOf(const SourceItem* item) const;
    // The place of item, a file item of this catalogue, in the archive's
    // directory (from 0); -1 for any other. Walks the catalogue: for the
    // cause of a failure, so that no item keeps its place.
    long long directoryIndexOf(const SourceItem* item) const;

    // The items the listing passes over, in directory order, their local
    // headers checked as the file items' are.
    const std::deque<PassedOverItem>& passedOver() const { return passedOverItems; }

private:
    // Items in blocks that never move: a pointer to one stays good, and
    // growing the catalogue never needs room for two copies.
    static constexpr std::size_t itemsPerBlock = 4096;
    SourceItem& at(std::size_t i) const { return itemBlocks[i / itemsPerBlock][i % itemsPerBlock]; }
    void add(const SourceItem& item);

    // Part names, back to back in large blocks that never move, each after
    // its length (one code unit, or two from 0x8000 on).
    struct NameArena {
        std::u16string_view add(std::u16string_view name);

        std::vector<std::unique_ptr<char16_t[]>> blocks;
        std::vector<std::size_t> used; // code units used in each block
        std::size_t room = 0;          // free code units in the last block
    };
    class NameCursor {
    public:
        explicit NameCursor(const NameArena& arena) : arena(arena) {}
        std::u16string_view next();

    private:
        const NameArena& arena;
        std::size_t block = 0;
        std::size_t offset = 0;
    };

    // While the catalogue is read: each entry's item and its stored name,
    // which its local header must repeat byte for byte, in directory order
    // (file items and passed-over ones alike). Where the stored bytes are
    // the part name's units one for one (ASCII without a NUL, as nearly
    // every name is), the name is read from the part name after its '/'
    // and nothing is copied; other names are kept in otherStoredNames, or
    // in the passed-over item itself.
    struct Entry {
        SourceItem* item;
        const void* storedName; // char16_t units when asUnits, else bytes
        std::uint16_t nameBytes;
        bool asUnits;
    };
    static bool sameName(std::string_view localName, const Entry& entry);

    void readDirectory(ArchiveSource& source, std::uint64_t start, std::uint64_t size, std::uint64_t shift);
    void checkLocalHeaders(ArchiveSource& source);

    std::vector<std::unique_ptr<SourceItem[]>> itemBlocks;
    std::size_t count = 0;
    NameArena names;
    // Never moves an item: the local-header check holds pointers to them.
    std::deque<PassedOverItem> passedOverItems;
    std::vector<Entry> entries;
    std::deque<std::string> otherStoredNames;
};

// The source archive of an open package: its file and its catalogue. Item
// streams and raw copies read the stored bytes through the file.
class SourceArchive {
public:
    // Opens the archive at nativePath through the package's file type (calls
    // must outlive the archive) and reads its catalogue.
    // Throws opc::Exception "Could not open source package" when the file
    // cannot be opened, and the catalogue's failures.
    // Only a regular file is read, and the open never waits on a FIFO
    // (openPackageFileForReading, whose "Package does not exist" and
    // "Package is not a regular file" it throws).
    SourceArchive(const std::string& nativePath, SystemCalls& calls);
    // The archive in the caller's seekable stream, read where it is (bytes
    // must outlive the archive); throws the catalogue's failures.
    SourceArchive(StreamBytes& bytes, SystemCalls& calls);
    ~SourceArchive();
    SourceArchive(const SourceArchive&) = delete;
    SourceArchive& operator=(const SourceArchive&) = delete;

    File& file() { return *archiveFile; }
    const SourceCatalogue& catalogue() const { return *items; }
    // Closes the file; false when it or any read on it failed.
    bool close();

private:
    class FileSource;
    void readCatalogue();
    std::unique_ptr<File> archiveFile;
    std::unique_ptr<FileSource> source;
    std::unique_ptr<SourceCatalogue> items;
};

} // namespace detail
} // namespace zippackage
} // namespace opc
