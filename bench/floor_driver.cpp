// The floors: the least work any program must do for an operation, with its
// data already in memory, timed inside the program (printed as
// "inner-seconds"):
//
//   opcbench_floor inflate PACKAGE    zlib inflate plus CRC-32 of every item
//   opcbench_floor deflate PARTS      zlib deflate (level 6, one stream reset
//                                     for each part) plus CRC-32 of every part
//   opcbench_floor directory PACKAGE  a parse of the central directory into
//                                     records (name, method, sizes, CRC-32,
//                                     offset)
//   opcbench_floor read PARTS         the listing of the folder and the read
//                                     of every file into memory, as the write
//                                     drivers do before they hand the bytes
//                                     on (timed with the reads in it)
#include "BenchCommon.h"

#include <zlib.h>

#include <cstring>

namespace {

// Runs one chosen operation on zlib or plain file calls and prints its totals along with the time
// taken. The directory, inflate and deflate operations load their input before the clock starts,
// while the read operation starts the clock first. Inflating relies on the records of the
// directory parse to find each item and its expected checksum. The little-endian readers join
// single bytes, so they work at unaligned addresses and on any host byte order.
std::uint32_t le16(const unsigned char* p) {
    return p[0] | (p[1] << 8);
}
// The low half comes first: bytes 50 4b 05 06 give 0x4b50 and 0x0605, joined to 0x06054b50.
std::uint32_t le32(const unsigned char* p) {
    return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}
std::uint64_t le64(const unsigned char* p) {
    // The cast has to come before the shift, because shifting a 32-bit value by 32 is undefined.
    return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Sizes and offset are 64 bits wide because a ZIP64 extra field can replace the 32-bit values. The
// offset points at the item's local header, not at its data.
struct Entry {
    std::string name;
    unsigned method;
    std::uint32_t crc;
    std::uint64_t compressedSize;
    std::uint64_t size;
    std::uint64_t offset;
};

// Reads the central directory of an archive in memory (ZIP64 included).
std::vector<Entry> parseDirectory(const std::string& archive) {
    const auto* data = reinterpret_cast<const unsigned char*>(archive.data());
    // The end record takes 22 bytes plus an optional comment, so the search starts 22 bytes from
    // the end and steps back. A 5-byte comment means a match after five steps. npos marks failure,
    // both for an archive that is too short and for a search that has passed position 0.
    std::size_t end = archive.size() < 22 ? std::string::npos : archive.size() - 22;
    while (end != std::string::npos && le32(data + end) != 0x06054b50) {
        end = end == 0 ? std::string::npos : end - 1;
    }
    if (end == std::string::npos) {
        bench::fail("no end of central directory");
    }
    std::uint64_t count = le16(data + end + 10);
    std::uint64_t offset = le32(data + end + 16);
    // A ZIP64 locator, when there is one, fills the 20 bytes right before the end record and holds
    // the position of the ZIP64 end record. The count and offset there replace the 16-bit and
    // 32-bit ones, which cannot express more than 65,535 items or offsets past 4 GiB.
    if (end >= 20 && le32(data + end - 20) == 0x07064b50) {
        const std::uint64_t record = le64(data + end - 20 + 8);
        count = le64(data + record + 32);
        offset = le64(data + record + 48);
    }
    std::vector<Entry> entries;
    entries.reserve(count);
    std::size_t at = offset;
    for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* p = data + at;
        if (le32(p) != 0x02014b50) {
            bench::fail("bad central directory entry");
        }
        Entry entry;
        entry.method = le16(p + 10);
        entry.crc = le32(p + 16);
        entry.compressedSize = le32(p + 20);
        entry.size = le32(p + 24);
        const std::size_t nameLength = le16(p + 28), extraLength = le16(p + 30), commentLength = le16(p + 32);
        entry.offset = le32(p + 42);
        entry.name.assign(reinterpret_cast<const char*>(p + 46), nameLength);
        const unsigned char* extra = p + 46 + nameLength;
        // Extra data is a chain of records, each with a 2-byte id, a 2-byte size and that many
        // bytes of data. The condition stops the walk when fewer than 4 bytes remain for a record
        // header.
        for (std::size_t e = 0; e + 4 <= extraLength;) {
            const unsigned id = le16(extra + e), size = le16(extra + e + 2);
            if (id == 1) {
                const unsigned char* field = extra + e + 4;
                // The ZIP64 record holds only the values whose 32-bit field is 0xFFFFFFFF, in the
                // fixed order size, compressed size, offset. That is why field moves on only after
                // a value is taken. If just the offset is marked, it sits in the first 8 bytes; if
                // the size is marked too, it sits in the next 8.
                if (entry.size == 0xFFFFFFFF) {
                    entry.size = le64(field);
                    field += 8;
                }
                if (entry.compressedSize == 0xFFFFFFFF) {
                    entry.compressedSize = le64(field);
                    field += 8;
                }
                if (entry.offset == 0xFFFFFFFF) {
                    entry.offset = le64(field);
                }
            }
            e += 4 + size;
        }
        entries.push_back(std::move(entry));
        // An entry is 46 fixed bytes followed by name, extra data and comment. A 19-byte name with
        // nothing else moves on by 65.
        at += 46 + nameLength + extraLength + commentLength;
    }
    return entries;
}

} // namespace

int main(int argc, char** argv) {
    const std::string op = argc > 1 ? argv[1] : "";
    if (op == "directory" && argc == 3) {
        const std::string archive = bench::readWhole(argv[2]);
        const double start = bench::now();
        const std::vector<Entry> entries = parseDirectory(archive);
        const double seconds = bench::now() - start;
        std::printf("parts %zu\n", entries.size());
        bench::reportInnerSeconds(seconds);
    } else if (op == "inflate" && argc == 3) {
        const std::string archive = bench::readWhole(argv[2]);
        const std::vector<Entry> entries = parseDirectory(archive);
        const auto* data = reinterpret_cast<const unsigned char*>(archive.data());
        std::vector<unsigned char> out(bench::chunkSize);
        z_stream stream{};
        // Negative window bits select raw deflate data, since ZIP items carry no zlib header or
        // trailer.
        inflateInit2(&stream, -MAX_WBITS);
        const double start = bench::now();
        std::uint64_t total = 0;
        for (const Entry& entry : entries) {
            const unsigned char* local = data + entry.offset;
            // The local header repeats the name and has an extra field of its own, whose length
            // may differ from the one in the directory, so both lengths are read here. With a
            // 19-byte name and no extra field the data starts 49 bytes in.
            const unsigned char* item = local + 30 + le16(local + 26) + le16(local + 28);
            uLong crc = crc32(0, nullptr, 0);
            if (entry.method == 0) {
                // A stored item is checksummed in place, with no copy.
                crc = crc32_z(crc, item, entry.size);
                total += entry.size;
            } else {
                inflateReset(&stream);
                stream.next_in = const_cast<unsigned char*>(item);
                stream.avail_in = static_cast<uInt>(entry.compressedSize);
                int result = Z_OK;
                while (result != Z_STREAM_END) {
                    stream.next_out = out.data();
                    stream.avail_out = static_cast<uInt>(out.size());
                    result = inflate(&stream, Z_NO_FLUSH);
                    // A stream that breaks off early makes inflate return Z_BUF_ERROR once it can
                    // no longer advance, so this test also ends the loop for truncated data.
                    if (result != Z_OK && result != Z_STREAM_END) {
                        bench::fail("inflate failed on " + entry.name);
                    }
                    const std::size_t produced = out.size() - stream.avail_out;
                    crc = crc32_z(crc, out.data(), produced);
                    total += produced;
                }
            }
            if (crc != entry.crc) {
                bench::fail("CRC-32 mismatch on " + entry.name);
            }
        }
        const double seconds = bench::now() - start;
        inflateEnd(&stream);
        std::printf("parts %zu bytes %llu\n", entries.size(), static_cast<unsigned long long>(total));
        bench::reportInnerSeconds(seconds);
    } else if (op == "deflate" && argc == 3) {
        const std::vector<std::string> names = bench::listParts(argv[2]);
        std::vector<std::string> parts;
        parts.reserve(names.size());
        for (const std::string& name : names) {
            parts.push_back(bench::readWhole(std::string(argv[2]) + "/" + name));
        }
        std::vector<unsigned char> out(bench::chunkSize);
        z_stream stream{};
        deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        const double start = bench::now();
        std::uint64_t packed = 0;
        std::uint32_t crcs = 0;
        for (const std::string& part : parts) {
            // Starts a new stream while keeping the memory and settings from deflateInit2, so the
            // loop does not pay for an allocation per part.
            deflateReset(&stream);
            crcs ^= static_cast<std::uint32_t>(
                crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const unsigned char*>(part.data()), part.size()));
            stream.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(part.data()));
            stream.avail_in = static_cast<uInt>(part.size());
            int result = Z_OK;
            while (result != Z_STREAM_END) {
                stream.next_out = out.data();
                stream.avail_out = static_cast<uInt>(out.size());
                // All input is present, so Z_FINISH is right from the first call. It returns Z_OK
                // while the output buffer fills up and Z_STREAM_END at the end: 150,000 packed
                // bytes take rounds of 65,536, 65,536 and 18,928. An empty part still produces a
                // short stream.
                result = deflate(&stream, Z_FINISH);
                packed += out.size() - stream.avail_out;
            }
        }
        const double seconds = bench::now() - start;
        deflateEnd(&stream);
        std::printf("parts %zu packed %llu crcs %08x\n", parts.size(), static_cast<unsigned long long>(packed), crcs);
        bench::reportInnerSeconds(seconds);
    } else if (op == "read" && argc == 3) {
        const double start = bench::now();
        const std::vector<std::string> names = bench::listParts(argv[2]);
        // Shared by all files, so the buffer is allocated for the first one and reused afterwards.
        std::vector<char> buffer;
        std::uint64_t total = 0;
        for (const std::string& name : names) {
            bench::readPieces(std::string(argv[2]) + "/" + name, buffer,
                              [&total](const char*, std::size_t n) { total += n; });
        }
        const double seconds = bench::now() - start;
        std::printf("parts %zu bytes %llu\n", names.size(), static_cast<unsigned long long>(total));
        bench::reportInnerSeconds(seconds);
    } else {
        bench::fail("usage: opcbench_floor directory|inflate|deflate|read ...");
    }
    return 0;
}
