// The catalogue of a source archive: the directory read by its size in large
// windows, each item's local header checked in archive order, data that
// overlap refused, and every damaged archive named after its defect with the
// message it gets. The archives are built in memory, record by record.
#include "format/ZipRecords.h"
#include "read/SourceCatalogue.h"

#include "TestSupport.h"

#include <opc/core/Exception.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace format = opc::zippackage::detail::format;
using opc::FailureDetail;
using opc::zippackage::detail::ArchiveSource;
using opc::zippackage::detail::SourceCatalogue;
using opc::zippackage::detail::SourceItem;

// An archive in memory that counts the reads made of it.
class MemorySource : public ArchiveSource {
public:
    explicit MemorySource(std::string bytes) : bytes(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes.size(); }
    // The counter goes up before the range check, so refused reads count as well. A read gives all
    // the bytes asked for or none.
    bool readAt(std::uint64_t offset, void* out, std::size_t length) override {
        ++reads;
        // The offset is compared first because the subtraction is unsigned: with an offset past
        // the end it would wrap to a huge number and let the copy through.
        if (offset > bytes.size() || bytes.size() - offset < length) {
            return false;
        }
        std::memcpy(out, bytes.data() + offset, length);
        return true;
    }
    std::string bytes;
    std::size_t reads = 0;
};

// Both headers of an item are written from these same fields, so they agree unless one of the
// hooks below changes one of them. That is how a test gets an archive with a single defect.
struct TestItem {
    TestItem() = default;
    TestItem(std::string name, std::string data) : name(std::move(name)), data(std::move(data)) {}

    std::string name;
    std::string data; // stored as it is
    // The high byte names the host system, 3 for Unix, which decides how a folder is recognised.
    // The tests set 0x0014, with a high byte of 0, for MS-DOS items.
    std::uint16_t versionMadeBy = 0x031e;
    std::uint32_t externalAttributes = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = format::method::stored;
    bool zip64Sizes = false;  // sizes in a ZIP64 field, offset in its 32-bit field
    bool zip64Offset = false; // the offset in the ZIP64 field as well
    // Changes made to the headers as they are written.
    std::function<void(format::LocalHeader&)> local;
    std::function<void(format::CentralHeader&)> central;
};

// The checksum of no bytes is 0, so an empty item gets a crc of 0 in both headers.
std::uint32_t crcOf(const std::string& data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

struct Layout {
    std::string stub;                     // bytes in front of the archive
    bool zip64End = false;                // a ZIP64 end record and locator
    std::optional<std::uint16_t> entries; // the end record's count, when not the true one
};

void append(std::string& out, const std::vector<unsigned char>& bytes) {
    out.append(bytes.begin(), bytes.end());
}

// Each local header and its data go straight into the archive, while the central headers gather in
// a buffer of their own that follows after the last item, with the end records behind it. Sizes,
// checksums and offsets come from what is really written, so an archive is consistent unless a
// hook or the caller alters it.
std::string buildArchive(std::vector<TestItem> items, const Layout& layout = {}) {
    std::string archive = layout.stub;
    std::vector<unsigned char> directory;
    format::ByteWriter central(directory);
    for (TestItem& item : items) {
        // Offsets are counted from the end of the stub, as if nothing stood in front. With the
        // 17-byte shell stub used below, the first item records offset 0 but lies at 17 in the
        // file.
        const std::uint64_t offset = archive.size() - layout.stub.size();
        // The headers' extra fields are views into these two vectors, so the vectors must stay
        // alive and unchanged until both headers have been written.
        std::vector<unsigned char> zip64Local;
        std::vector<unsigned char> zip64Central;
        format::Zip64Extra sizes;
        if (item.zip64Sizes) {
            sizes.uncompressedSize = item.data.size();
            sizes.compressedSize = item.data.size();
        }
        {
            format::ByteWriter w(zip64Local);
            format::writeZip64Extra(w, sizes);
        }
        // The local field holds sizes alone, because a local header has no offset of its own. Just
        // the central copy can carry the offset too.
        format::Zip64Extra centralValues = sizes;
        if (item.zip64Offset) {
            centralValues.localHeaderOffset = offset;
        }
        {
            format::ByteWriter w(zip64Central);
            format::writeZip64Extra(w, centralValues);
        }
        format::LocalHeader local;
        local.versionNeeded = 20;
        local.flags = item.flags;
        local.method = item.method;
        local.crc = crcOf(item.data);
        // The saturated value tells a reader to look in the ZIP64 field, however small the real
        // size is. This lets a tiny archive exercise the ZIP64 path.
        const std::uint32_t size32 =
            item.zip64Sizes ? format::saturated32 : static_cast<std::uint32_t>(item.data.size());
        local.compressedSize = size32;
        local.uncompressedSize = size32;
        local.name = item.name;
        local.extra = std::string_view(reinterpret_cast<const char*>(zip64Local.data()), zip64Local.size());
        // The hook runs after every field is filled in and just before writing, so it can override
        // any of them. It changes the header alone: the data written below stays the same, and the
        // next item's offset is measured afterwards, so a longer name does not shift it wrongly.
        if (item.local) {
            item.local(local);
        }
        std::vector<unsigned char> localBytes;
        format::ByteWriter localOut(localBytes);
        format::writeLocalHeader(localOut, local);
        append(archive, localBytes);
        archive += item.data;

        format::CentralHeader header;
        header.versionMadeBy = item.versionMadeBy;
        header.versionNeeded = 20;
        header.flags = item.flags;
        header.method = item.method;
        header.dosTime = 0x5b4a;
        header.dosDate = 0x5821;
        header.crc = crcOf(item.data);
        header.compressedSize = size32;
        header.uncompressedSize = size32;
        header.externalAttributes = item.externalAttributes;
        // The offset is saturated independently of the sizes, so a ZIP64 field can hold the sizes,
        // the offset or both.
        header.localHeaderOffset = item.zip64Offset ? format::saturated32 : static_cast<std::uint32_t>(offset);
        header.name = item.name;
        header.extra = std::string_view(reinterpret_cast<const char*>(zip64Central.data()), zip64Central.size());
        if (item.central) {
            item.central(header);
        }
        format::writeCentralHeader(central, header);
    }
    const std::uint64_t directoryOffset = archive.size() - layout.stub.size();
    append(archive, directory);
    std::vector<unsigned char> end;
    format::ByteWriter endOut(end);
    if (layout.zip64End) {
        format::Zip64EndRecord zip64;
        zip64.versionMadeBy = 45;
        zip64.versionNeeded = 45;
        zip64.entries = zip64.entriesOnDisk = items.size();
        zip64.directorySize = directory.size();
        zip64.directoryOffset = directoryOffset;
        // The end records are collected in a separate buffer and appended last, so the present
        // length of the archive is where the ZIP64 record will begin.
        const std::uint64_t recordAt = archive.size();
        format::writeZip64EndRecord(endOut, zip64);
        format::Zip64Locator locator;
        locator.endRecordOffset = recordAt;
        format::writeZip64Locator(endOut, locator);
    }
    format::EndRecord record;
    record.entries = record.entriesOnDisk = layout.entries.value_or(format::fit16(items.size()));
    record.directorySize = format::fit32(directory.size());
    // With a ZIP64 end record the offset is saturated even if it would fit, so a reader has to
    // follow the locator to find the directory.
    record.directoryOffset = layout.zip64End ? format::saturated32 : format::fit32(directoryOffset);
    format::writeEndRecord(endOut, record);
    append(archive, end);
    return archive;
}

// Holds copies, so a listing stays usable after its catalogue is gone; one test passes in a
// temporary catalogue.
struct Listed {
    std::string name;
    SourceItem item;
};

std::vector<Listed> listOf(const SourceCatalogue& catalogue) {
    std::vector<Listed> listed;
    catalogue.forEach([&](std::u16string_view name, const SourceItem& item) {
        // Each UTF-16 unit is narrowed to one char, which keeps a name intact just for ASCII. The
        // names listed by these tests are ASCII.
        listed.push_back({std::string(name.begin(), name.end()), item});
    });
    return listed;
}

// The data start is a position in the whole file, stub included, so it indexes the archive
// directly. Cutting out the compressed size gives the content itself because the items are stored,
// not deflated.
std::string dataOf(const std::string& archive, const SourceItem& item) {
    return archive.substr(static_cast<std::size_t>(item.dataStart), static_cast<std::size_t>(item.compressedSize));
}

TEST(SourceCatalogue, ListsTheFileItemsInDirectoryOrderWithTheirFacts) {
    TestItem unixFolder{"word/", ""};
    TestItem dosFolder{"media", ""};
    dosFolder.versionMadeBy = 0x0014;
    dosFolder.externalAttributes = 0x10;
    TestItem hidden{"hidden.xml", "<h/>"};
    hidden.versionMadeBy = 0x0014;
    hidden.externalAttributes = 0x02;
    TestItem dosNameWithSlash{"dos/", "x"};
    dosNameWithSlash.versionMadeBy = 0x0014;
    TestItem level{"b.xml", "<b/>"};
    level.flags = format::flag::levelBitOne;
    TestItem nul{std::string("c.xml\0tail", 10), "<c/>"};
    const std::string archive = buildArchive(
        {{"z.xml", "<z>last name, first item</z>"}, unixFolder, dosFolder, hidden, dosNameWithSlash, level, nul});
    MemorySource source(archive);
    const SourceCatalogue catalogue(source);
    const std::vector<Listed> listed = listOf(catalogue);
    ASSERT_EQ(4u, listed.size());
    EXPECT_EQ(4u, catalogue.size());
    EXPECT_EQ("/z.xml", listed[0].name);
    EXPECT_EQ("/dos/", listed[1].name) << "an MS-DOS item is a folder by its attributes, not its name";
    EXPECT_EQ("/b.xml", listed[2].name);
    EXPECT_EQ("/c.xml", listed[3].name) << "the name ends at its first NUL";
    EXPECT_EQ("<z>last name, first item</z>", dataOf(archive, listed[0].item));
    EXPECT_EQ("<c/>", dataOf(archive, listed[3].item));
    EXPECT_EQ(crcOf("<b/>"), listed[2].item.crc);
    EXPECT_EQ(4u, listed[2].item.uncompressedSize);
    EXPECT_EQ(9, listed[2].item.level());
    EXPECT_EQ(6, listed[0].item.level());
    EXPECT_EQ(0x031eu, listed[0].item.versionMadeBy);
    EXPECT_EQ(0x5821u, listed[0].item.dosDate);
    EXPECT_EQ(0x5b4au, listed[0].item.dosTime);
    EXPECT_EQ(listed[3].item.dataStart - listed[3].item.localHeaderLength, listed[3].item.localHeaderOffset());
    ASSERT_NE(nullptr, catalogue.find(u"/b.xml"));
    EXPECT_EQ(crcOf("<b/>"), catalogue.find(u"/b.xml")->crc);
    EXPECT_EQ(nullptr, catalogue.find(u"/B.xml"));
    // Places in the directory, which a failure names: the passed-over items
    // (two folders and the hidden item) count too.
    EXPECT_EQ(0, catalogue.directoryIndexOf(catalogue.find(u"/z.xml")));
    EXPECT_EQ(4, catalogue.directoryIndexOf(catalogue.find(u"/dos/")));
    EXPECT_EQ(5, catalogue.directoryIndexOf(catalogue.find(u"/b.xml")));
    EXPECT_EQ(6, catalogue.directoryIndexOf(catalogue.find(u"/c.xml")));
    EXPECT_EQ(-1, catalogue.directoryIndexOf(&catalogue.passedOver().front().item));
}

// 70,000 items: the end record's 16-bit count wraps, the directory is several
// windows long, and the walk follows the directory's size in a few reads.
TEST(SourceCatalogue, WalksTheDirectoryByItsSizeInFewReads) {
    std::vector<TestItem> items;
    for (int i = 0; i < 70000; ++i) {
        items.push_back({"p/" + std::to_string(i) + ".xml", std::to_string(i)});
    }
    // Without the ZIP64 record no field holds the true count, since 70,000 is more than 16 bits
    // can express. Both rounds must still list every item, so the walk cannot stop by the count in
    // the end record.
    for (bool zip64End : {false, true}) {
        Layout layout;
        layout.zip64End = zip64End;
        const std::string archive = buildArchive(items, layout);
        MemorySource source(archive);
        const SourceCatalogue catalogue(source);
        const std::vector<Listed> listed = listOf(catalogue);
        ASSERT_EQ(items.size(), listed.size()) << "ZIP64 end record: " << zip64End;
        EXPECT_EQ("/p/69999.xml", listed.back().name);
        EXPECT_EQ("69999", dataOf(archive, listed.back().item));
        EXPECT_EQ("/p/12345.xml", listed[12345].name);
        EXPECT_EQ("12345", dataOf(archive, listed[12345].item));
        // About 3.6 MB of directory and 3 MB of local headers in 1 MiB windows.
        EXPECT_LT(source.reads, 20u) << "ZIP64 end record: " << zip64End;
    }
}

TEST(SourceCatalogue, ReadsZip64FieldsAndArchivesBehindAStub) {
    TestItem sizesOnly{"sizes-only.bin", "sizes in the ZIP64 field, offset in its own"};
    sizesOnly.zip64Sizes = true;
    TestItem everything{"everything.bin", "sizes and offset in the ZIP64 field"};
    everything.zip64Sizes = true;
    everything.zip64Offset = true;
    TestItem offsetOnly{"offset-only.bin", "only the offset in the ZIP64 field"};
    offsetOnly.zip64Offset = true;
    // Behind the stub every recorded offset is 17 too small as a file position, and the catalogue
    // has to make up the difference. The comparisons below index the whole file, so they would
    // show wrong bytes if it did not.
    for (const std::string& stub : {std::string(), std::string("#!/bin/sh\nexit 0\n")}) {
        Layout layout;
        layout.stub = stub;
        const std::string archive = buildArchive({sizesOnly, everything, offsetOnly}, layout);
        MemorySource source(archive);
        const std::vector<Listed> listed = listOf(SourceCatalogue(source));
        ASSERT_EQ(3u, listed.size());
        EXPECT_EQ(sizesOnly.data, dataOf(archive, listed[0].item));
        EXPECT_EQ(everything.data, dataOf(archive, listed[1].item));
        EXPECT_EQ(offsetOnly.data, dataOf(archive, listed[2].item));
        EXPECT_EQ(sizesOnly.data.size(), listed[0].item.uncompressedSize);
    }
}

// Each damaged archive, named after its defect, with the message it gets
// and the check that names the defect: the item's index in the directory
// and its stored name where an item is at fault (-1 and empty where not).
struct DamagedCase {
    const char* name;
    std::function<std::string()> build;
    const char* message;
    FailureDetail detail;
    long long item;
    std::string itemName;
};

// Works on a copy, so the shared item below stays unchanged. A hook left null leaves its header
// true to the data: changing one header makes the two disagree, changing both makes them agree on
// something false.
TestItem with(TestItem item, std::function<void(format::LocalHeader&)> local,
              std::function<void(format::CentralHeader&)> central = nullptr) {
    item.local = std::move(local);
    item.central = std::move(central);
    return item;
}

const TestItem plain{"a.xml", "<a>some data</a>"};

// 200 items whose data all run to the end of the file, each over the local
// headers of those after it: a few KB that would expand many times over.
std::string overlapBomb() {
    std::vector<TestItem> items;
    // The bytes that all 200 items claim as part of their data.
    const std::string kernel(4096, 'k');
    for (int i = 0; i < 200; ++i) {
        items.push_back({"bomb" + std::to_string(i), ""});
    }
    std::string archive = buildArchive(items);
    // Rebuild with each item's size reaching to the end of the kernel.
    std::vector<std::size_t> headerAt;
    // Works out where each local header will lie while no item has data: the fixed part plus the
    // name. With names of 5, 6 and 7 characters the 200 headers take 10 * 35 + 90 * 36 + 100 * 37
    // = 7290 bytes.
    std::size_t at = 0;
    for (const TestItem& item : items) {
        headerAt.push_back(at);
        at += format::fixedSize::localHeader + item.name.size();
    }
    // The kernel ends at 7290 + 4096 = 11386. The first item therefore claims 11386 - 0 - 30 - 5 =
    // 11351 bytes, and the last, whose header is at 7253, exactly the 4096 of the kernel.
    const std::size_t kernelEnd = at + kernel.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::uint32_t size =
            static_cast<std::uint32_t>(kernelEnd - headerAt[i] - format::fixedSize::localHeader - items[i].name.size());
        // Both headers get the same size and crc, so they agree with each other and the overlap is
        // what remains to be refused. The size is captured by value because it is local to this
        // turn of the loop.
        items[i].local = [size](format::LocalHeader& h) {
            h.compressedSize = h.uncompressedSize = size;
            h.crc = 0;
        };
        items[i].central = [size](format::CentralHeader& h) {
            h.compressedSize = h.uncompressedSize = size;
            h.crc = 0;
        };
    }
    // Just the last item gets real bytes, which then lie behind all the headers. Data on an
    // earlier item would move the headers after it away from the places worked out above.
    items.back().data = kernel;
    return buildArchive(items);
}

const DamagedCase damagedCases[] = {
    {"NoEndRecord", [] { return std::string(100, 'x'); }, "Could not open source package", FailureDetail::NoEndRecord,
     -1, std::string()},
    {"EndRecordAtOffsetZero", [] { return buildArchive({}); }, "Could not open source package", FailureDetail::NoItems,
     -1, std::string()},
    {"EndRecordOfAnotherDisk",
     [] {
         std::string a = buildArchive({plain});
         a[a.size() - 18] = 1; // disk with the directory
         return a;
     },
     "Could not open source package", FailureDetail::SpannedDisks, -1, std::string()},
    {"DirectoryLargerThanTheFile",
     [] {
         std::string a = buildArchive({plain});
         a[a.size() - 9] = 0x7F; // directory size, high byte
         return a;
     },
     "Could not open source package", FailureDetail::DirectoryOutsideFile, -1, std::string()},
    {"NoItemsBehindAPreamble", [] { return "preamble" + buildArchive({}); }, "Could not seek to zip entry",
     FailureDetail::DirectoryEmpty, -1, std::string()},
    {"TruncatedDirectory",
     [] {
         // The last central header loses its last 30 bytes, and the end
         // record's directory size says so.
         std::string a = buildArchive({plain, {"b.xml", "<b/>"}});
         a.erase(a.size() - 22 - 30, 30);
         a[a.size() - 10] = static_cast<char>(a[a.size() - 10] - 30);
         return a;
     },
     "Could not seek to zip entry", FailureDetail::DirectoryEntryDamaged, 1, std::string()},
    {"CentralHeaderSignatureWrong",
     [] {
         std::string a = buildArchive({plain, {"b.xml", "<b/>"}});
         a[a.rfind(std::string("PK\x01\x02", 4)) + 2] = 9;
         return a;
     },
     "Could not seek to zip entry", FailureDetail::DirectoryEntryDamaged, 1, std::string()},
    {"UnsupportedMethod", [] { return buildArchive({with(plain, nullptr, [](auto& h) { h.method = 12; })}); },
     "Unsupported compression method", FailureDetail::MethodNotAccepted, 0, "a.xml"},
    {"UnsupportedMethodOfAFolder",
     [] {
         TestItem folder{"f/", ""};
         folder.method = 14;
         return buildArchive({folder});
     },
     "Unsupported compression method", FailureDetail::MethodNotAccepted, 0, "f/"},
    {"NameBeginsWithASlash",
     [] {
         return buildArchive({{"/a.xml", "x"}});
     },
     "Zip entry names should not begin with a forward slash [M3.4]", FailureDetail::LeadingSlash, 0, "/a.xml"},
    {"LocalSignatureWrong",
     [] {
         std::string a = buildArchive({plain});
         a[3] = 9;
         return a;
     },
     "Could not get compression level", FailureDetail::LocalSignatureWrong, 0, "a.xml"},
    {"LocalMethodDiffers", [] { return buildArchive({with(plain, [](auto& h) { h.method = 8; })}); },
     "Could not get compression level", FailureDetail::MethodDiffers, 0, "a.xml"},
    {"LocalCrcDiffers", [] { return buildArchive({with(plain, [](auto& h) { h.crc ^= 1; })}); },
     "Could not get compression level", FailureDetail::CrcDiffers, 0, "a.xml"},
    {"LocalSizeDiffers", [] { return buildArchive({with(plain, [](auto& h) { h.compressedSize += 1; })}); },
     "Could not get compression level", FailureDetail::CompressedSizeDiffers, 0, "a.xml"},
    {"LocalNameLengthDiffers", [] { return buildArchive({with(plain, [](auto& h) { h.name = "a.xml2"; })}); },
     "Could not get compression level", FailureDetail::NameDiffers, 0, "a.xml"},
    // The same length, other bytes: a reader that streams the archive would
    // see another part than the one listed.
    {"LocalNameBytesDiffer", [] { return buildArchive({with(plain, [](auto& h) { h.name = "b.xml"; })}); },
     "Could not get compression level", FailureDetail::NameDiffers, 0, "a.xml"},
    // Every kind of stored name: ASCII past the first eight bytes and in
    // the last ones, a name that is not ASCII, one with a NUL, a folder's.
    {"LocalLongNameDiffersInTheMiddle",
     [] {
         return buildArchive(
             {with({"word/media/image00042.png", "x"}, [](auto& h) { h.name = "word/media/iXage00042.png"; })});
     },
     "Could not get compression level", FailureDetail::NameDiffers, 0, "word/media/image00042.png"},
    {"LocalLongNameDiffersAtTheEnd",
     [] {
         return buildArchive(
             {with({"word/media/image00042.png", "x"}, [](auto& h) { h.name = "word/media/image00042.pnG"; })});
     },
     "Could not get compression level", FailureDetail::NameDiffers, 0, "word/media/image00042.png"},
    {"LocalNonAsciiNameDiffers",
     [] {
         return buildArchive(
             {with({"d\xc3\xa9j\xc3\xa0.xml", "x"}, [](auto& h) { h.name = "d\xc3\xa8j\xc3\xa0.xml"; })});
     },
     "Could not get compression level", FailureDetail::NameDiffers, 0, "d\xc3\xa9j\xc3\xa0.xml"},
    {"LocalNameDiffersAfterANul",
     [] {
         return buildArchive(
             {with({std::string("a.xml\0b", 7), "x"}, [](auto& h) { h.name = std::string_view("a.xml\0c", 7); })});
     },
     "Could not get compression level", FailureDetail::NameDiffers, 0, std::string("a.xml\0b", 7)},
    {"LocalFolderNameDiffers",
     [] {
         return buildArchive({plain, with({"f/", ""}, [](auto& h) { h.name = "g/"; })});
     },
     "Could not get compression level", FailureDetail::NameDiffers, 1, "f/"},
    {"LocalHeaderPastTheEnd",
     [] { return buildArchive({with(plain, nullptr, [](auto& h) { h.localHeaderOffset = 0x00FFFFFF; })}); },
     "Could not get compression level", FailureDetail::LocalHeaderOffsetPastEnd, 0, "a.xml"},
    {"SaturatedSizeWithoutZip64Field",
     [] { return buildArchive({with(plain, nullptr, [](auto& h) { h.compressedSize = format::saturated32; })}); },
     "Could not get compression level", FailureDetail::Zip64ValuesMissing, 0, "a.xml"},
    {"EmptyItemWithACrc",
     [] {
         TestItem empty{"e.xml", ""};
         empty.local = [](auto& h) { h.crc = 7; };
         empty.central = [](auto& h) { h.crc = 7; };
         return buildArchive({empty});
     },
     "Could not get compression level", FailureDetail::EmptyItemCrc, 0, "e.xml"},
    {"OverlapBomb", overlapBomb, "Zip entries overlap", FailureDetail::ItemsOverlap, 1, "bomb1"},
    {"TwoEntriesShareALocalHeader",
     [] {
         return buildArchive({plain, with({"b.xml", "<a>some data</a>"}, nullptr, [](auto& h) {
                                  h.localHeaderOffset = 0;
                                  h.name = "a.xml";
                              })});
     },
     "Zip entries overlap", FailureDetail::ItemsOverlap, 1, "a.xml"},
    {"DataRunIntoTheNextHeader",
     [] {
         return buildArchive({with(
                                  plain, [](auto& h) { h.compressedSize = h.uncompressedSize += 1; },
                                  [](auto& h) { h.compressedSize = h.uncompressedSize += 1; }),
                              {"b.xml", "<b/>"}});
     },
     "Zip entries overlap", FailureDetail::ItemsOverlap, 1, "b.xml"},
};

class DamagedSource : public testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedSource, IsRefusedWithItsMessage) {
    const DamagedCase& c = GetParam();
    MemorySource source(c.build());
    try {
        SourceCatalogue catalogue(source);
        ADD_FAILURE() << "read";
    } catch (const opc::Exception& error) {
        EXPECT_STREQ(c.message, error.what());
        EXPECT_EQ(c.detail, error.cause().detail) << error.describe();
        EXPECT_EQ(c.item, error.cause().item) << error.describe();
        EXPECT_EQ(c.itemName, error.cause().itemName) << error.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Archives, DamagedSource, testing::ValuesIn(damagedCases),
                         [](const testing::TestParamInfo<DamagedCase>& info) { return std::string(info.param.name); });

// The same defects through a package: open fails with the message and leaves
// it closed; a sizes-only ZIP64 field opens and reads.
TEST(SourceCataloguePackage, OpenReportsTheCatalogueFailureAndAZip64SizesOnlyFieldReads) {
    opc::test::TempDir dir;
    const std::string path = dir.file("p.zip");
    opc::test::writeFile(path, overlapBomb());
    opc::zippackage::ZipPhysicalPackage bomb(dir.file16("p.zip"));
    opc::test::expectOpcException([&] { bomb.open(opc::interfaces::OpenMode::Read); }, "Zip entries overlap");
    EXPECT_FALSE(bomb.isOpen());

    TestItem types{opc::zippackage::ZipPhysicalPackage::CONTENT_TYPE_FILE_NAME, opc::test::contentTypesXml()};
    TestItem sizesOnly{"word/document.xml", "<w:document>sizes in ZIP64</w:document>"};
    sizesOnly.zip64Sizes = true;
    // Writes over the file that the failed open refused, while the first package object still
    // exists. On a platform that locks open files this needs the failed open to have let go of it.
    opc::test::writeFile(path, buildArchive({types, sizesOnly}));
    opc::zippackage::ZipPhysicalPackage package(dir.file16("p.zip"));
    package.open(opc::interfaces::OpenMode::Read);
    const auto parts = package.getParts();
    // The content types item is in the archive but does not count as a part, so the document is
    // the only one.
    ASSERT_EQ(1u, parts.size());
    EXPECT_EQ(sizesOnly.data, opc::test::readPart(*parts[0]));
    package.close(false);
}

} // namespace
