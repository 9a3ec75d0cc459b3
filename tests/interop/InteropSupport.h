// Helpers of the interop tests: what Python's zipfile makes of an archive
// (through zipdump.py), what this library makes of it, and the comparison.
#pragma once

#include "TestSupport.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalPart.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace opc {
namespace interop {

using opc::interfaces::IPhysicalInputStream;

// ---------------------------------------------------------------------------
// Bytes

inline std::string sha256Hex(const std::string& data) {
    static const std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::string message = data;
    // The length is taken in bits from data, before any padding goes into message, because the
    // padding must not count.
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    message.push_back(static_cast<char>(0x80));
    // Zeros follow the 0x80 byte until 8 bytes are left in a 64-byte block for the length. A
    // 3-byte input gets 52 zeros and fills one block; a 56-byte input is already at 57 with the
    // marker, so it pads on to 120 and takes two blocks. An empty input still makes one block.
    while (message.size() % 64 != 56) {
        message.push_back('\0');
    }
    // The length goes in with its highest byte first, as the words are read below: 3 bytes are 24
    // bits, stored as seven zero bytes and 0x18.
    for (int shift = 56; shift >= 0; shift -= 8) {
        message.push_back(static_cast<char>((bits >> shift) & 0xff));
    }
    // n must stay between 1 and 31, since a shift of a 32-bit value by 32 is undefined.
    auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    for (std::size_t block = 0; block < message.size(); block += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = 0;
            for (int j = 0; j < 4; ++j) {
                // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits
                // where char is signed. The bytes 61 62 63 80 give the word 0x61626380.
                w[i] = (w[i] << 8) | static_cast<unsigned char>(message[block + 4 * i + j]);
            }
        }
        // Each new word looks back at most 16 places, so the first 16 must be filled before this
        // starts. The sums here and in the rounds rely on unsigned arithmetic wrapping at 32 bits.
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The shift runs from hh up to a so that each variable takes its neighbour's old
            // value; t1 and t2 are worked out beforehand for the same reason.
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The block's result is added to h rather than replacing it, and the next block starts
        // from that sum, so blocks must be processed in order.
        const std::uint32_t add[8] = {a, b, c, d, e, f, g, hh};
        for (int i = 0; i < 8; ++i) {
            h[i] += add[i];
        }
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint32_t word : h) {
        // Each word gives eight digits, highest first, with leading zeros kept. Digests are
        // compared as plain strings later, so length and letter case matter.
        for (int shift = 28; shift >= 0; shift -= 4) {
            hex.push_back(digits[(word >> shift) & 0xf]);
        }
    }
    return hex;
}

// The loop variable is unsigned so that c >> 4 stays within 0 to 15 and can index digits; the byte
// 0xE9 becomes "e9".
inline std::string hexEncode(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

// Inverse of hexEncode. The bound is written as i + 1 < size so that an empty string gives no
// bytes instead of wrapping below zero. A pair that does not start as a hex number makes std::stoi
// throw.
inline std::string hexDecode(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

inline std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) {
        fields.push_back(field);
    }
    // std::getline reports no field after a final tab, so the empty last field is added here.
    // Without it an "A" line with an empty message would count four fields instead of five and be
    // rejected.
    if (!line.empty() && line.back() == '\t') {
        fields.emplace_back();
    }
    return fields;
}

// ---------------------------------------------------------------------------
// What Python's zipfile makes of an archive

struct DumpItem {
    std::string rawName; // the name's bytes as stored
    int method = 0;
    unsigned flags = 0;
    // passedOverAsFolder takes 0 for an MS-DOS host, which decides whether the attributes or the
    // name mark a folder.
    int host = 0;
    unsigned long externalAttributes = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::string sha; // "-" when zipfile could not read the data
};

// A default-constructed value stands for an archive with no result: it is not opened, so clean()
// is false.
struct DumpArchive {
    std::string label;
    bool opened = false;
    std::string testzip; // clean, bad or error
    std::string message; // why zipfile refused it
    std::vector<DumpItem> items;

    bool clean() const { return opened && testzip == "clean"; }
    // Compares all bytes of the name, those after a NUL included, whereas the keys of
    // expectedParts are cut there.
    bool hasItem(const std::string& rawName) const {
        for (const DumpItem& item : items) {
            if (item.rawName == rawName) {
                return true;
            }
        }
        return false;
    }
};

inline std::string zipDumpScript() {
    return opc::test::sourceDir() + "/tests/interop/zipdump.py";
}

// Runs zipdump.py once over the arguments (see the script) and parses what
// it wrote, by label.
inline std::map<std::string, DumpArchive> runZipDump(const std::vector<std::string>& arguments) {
    opc::test::TempDir folder;
    const std::string output = folder.file("dump.txt");
    std::string command =
        opc::test::debianPython() + " " + opc::test::shellQuote(zipDumpScript()) + " " + opc::test::shellQuote(output);
    for (const std::string& argument : arguments) {
        command += " " + opc::test::shellQuote(argument);
    }
    std::string log;
    // ADD_FAILURE marks the test as failed but does not leave it, so callers go on with an empty
    // map.
    if (opc::test::runCommand(command, &log) != 0) {
        ADD_FAILURE() << "zipdump.py failed: " << log;
        return {};
    }
    std::map<std::string, DumpArchive> archives;
    std::ifstream in(output);
    std::string line;
    // Points into the map at the archive of the latest "A" line, to which the "I" lines after it
    // belong. Inserting into a std::map does not move its other elements, so the pointer stays
    // valid.
    DumpArchive* current = nullptr;
    while (std::getline(in, line)) {
        const std::vector<std::string> fields = splitTabs(line);
        if (fields.size() == 5 && fields[0] == "A") {
            DumpArchive archive;
            archive.label = hexDecode(fields[1]);
            archive.opened = fields[2] == "ok";
            archive.testzip = fields[3];
            archive.message = hexDecode(fields[4]);
            // A repeated label replaces the earlier entry together with its items, as the new
            // archive has none yet.
            current = &(archives[archive.label] = archive);
        } else if (fields.size() == 9 && fields[0] == "I" && current != nullptr) {
            DumpItem item;
            // Names travel as hex, so a tab, newline or NUL in one cannot break the line or its
            // fields.
            item.rawName = hexDecode(fields[1]);
            item.method = std::stoi(fields[2]);
            item.flags = static_cast<unsigned>(std::stoul(fields[3]));
            item.host = std::stoi(fields[4]);
            item.externalAttributes = std::stoul(fields[5]);
            item.size = std::stoull(fields[6]);
            // Read as unsigned long because a CRC can exceed the range of int.
            item.crc = static_cast<std::uint32_t>(std::stoul(fields[7]));
            item.sha = fields[8];
            current->items.push_back(item);
        } else {
            ADD_FAILURE() << "unexpected zipdump line: " << line;
        }
    }
    return archives;
}

// Looks the result up under the path itself, and gives an unopened DumpArchive when there is none.
// Each call starts Python once; for many archives one runZipDump call is cheaper.
inline DumpArchive zipDumpOf(const std::string& path) {
    std::map<std::string, DumpArchive> archives = runZipDump({path});
    return archives.count(path) != 0 ? archives[path] : DumpArchive{};
}

// Items that the library passes over as folders: from an MS-DOS host those
// with the folder, volume-label or hidden attribute; from any other host
// those whose name ends in "/".
inline bool passedOverAsFolder(const DumpItem& item) {
    if (item.host == 0) {
        // 0x1A is 0x02 (hidden), 0x08 (volume label) and 0x10 (folder). An item with 0x20 alone is
        // kept, even if its name ends in "/".
        return (item.externalAttributes & 0x1A) != 0;
    }
    return !item.rawName.empty() && item.rawName.back() == '/';
}

// The parts (item name bytes -> SHA-256 of the data) that the library must
// present for an archive as zipfile read it: folders aside, a name cut at a
// NUL byte, and of two items of one name the later.
inline std::map<std::string, std::string> expectedParts(const DumpArchive& archive) {
    std::map<std::string, std::string> parts;
    for (const DumpItem& item : archive.items) {
        if (!passedOverAsFolder(item)) {
            // Without a NUL, find gives npos and the whole name is kept. Assignment lets the later
            // item win, also when names become equal only by the cut: "a" and "a", NUL, "b" share
            // one key. A sha of "-" equals no digest, so expectSameParts reports such an item.
            parts[item.rawName.substr(0, item.rawName.find('\0'))] = item.sha;
        }
    }
    return parts;
}

// Shows an item name readably in failure output.
inline std::string printable(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f) {
            text.push_back(static_cast<char>(c));
        } else {
            static const char digits[] = "0123456789abcdef";
            text += "\\x";
            text.push_back(digits[c >> 4]);
            text.push_back(digits[c & 15]);
        }
    }
    return text;
}

// ---------------------------------------------------------------------------
// What this library makes of an archive

struct LibraryView {
    bool opened = false;
    bool otherException = false; // anything but opc::Exception escaped
    std::string message;         // why open failed
    // Item name bytes -> SHA-256 of the data read, or "error: <message>".
    std::map<std::string, std::string> parts;
};

// Drops the leading "/" of a part name to match the names in the archive: "/word/document.xml"
// becomes "word/document.xml". An empty name makes substr throw std::out_of_range.
inline std::string itemName(const std::u16string& partName) {
    return opc::toASCIIString(partName).substr(1);
}

// Opens the package in Read mode, lists its parts and reads each one, the
// content-types part included, to its end.
inline LibraryView viewThroughLibrary(const std::string& path) {
    LibraryView view;
    try {
        opc::zippackage::ZipPhysicalPackage package(opc::toString(path, true));
        // Open has its own handler so that a refusal returns with opened still false, apart from
        // errors that come after it.
        try {
            package.open(opc::interfaces::OpenMode::Read);
        } catch (const opc::Exception& error) {
            view.message = error.what();
            return view;
        }
        view.opened = true;
        std::vector<opc::interfaces::IPhysicalPart*> parts = package.getParts();
        // The stream is passed as a function so that obtaining it also happens inside the try. One
        // item's opc::Exception is then recorded under its name and the remaining items are still
        // read.
        auto readOne = [&view](const std::string& name, const std::function<IPhysicalInputStream*()>& stream) {
            try {
                view.parts[name] = sha256Hex(opc::test::readStream(*stream()));
            } catch (const opc::Exception& error) {
                view.parts[name] = std::string("error: ") + error.what();
            }
        };
        // zipfile lists the content types as an ordinary item, so they must be in parts for the
        // comparison.
        readOne(opc::zippackage::ZipPhysicalPackage::CONTENT_TYPE_FILE_NAME,
                [&package] { return package.getContentTypeInputStream(); });
        for (opc::interfaces::IPhysicalPart* part : parts) {
            const std::string name = itemName(part->getName());
            // Checked before reading, since readOne would silently overwrite the first entry.
            if (view.parts.count(name) != 0) {
                ADD_FAILURE() << "part listed twice: " << printable(name);
            }
            readOne(name, [part] { return part->getInputStream(); });
        }
        package.close(true);
    } catch (const opc::Exception& error) {
        // Reached from the constructor with opened false, or from a step after open, such as
        // getParts or close, with opened true.
        view.message = error.what();
    } catch (const std::exception& error) {
        view.otherException = true;
        view.message = error.what();
    }
    return view;
}

// Every message with which the library may refuse an archive or one of its
// items while it reads.
inline const std::set<std::string>& readingMessages() {
    // Whole messages without the "error: " that viewThroughLibrary puts before those in parts; it
    // has to be removed before a lookup here.
    static const std::set<std::string> messages = {
        "Content types stream does not exist",
        "Could not close zip entry for read",
        "Could not get compression level",
        "Could not get open zip entry for read",
        "Could not get zip entry information",
        "Could not locate zip entry",
        "Could not open source package",
        "Could not read zip entry",
        "Could not seek to zip entry",
        "Unsupported compression method",
        "Zip entry names should not begin with a forward slash [M3.4]",
    };
    return messages;
}

// The library lists exactly the parts zipfile read, with the same bytes.
inline void expectSameParts(const LibraryView& view, const DumpArchive& dump) {
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_TRUE(view.opened) << view.message;
    const std::map<std::string, std::string> expected = expectedParts(dump);
    for (const auto& entry : expected) {
        const auto found = view.parts.find(entry.first);
        if (found == view.parts.end()) {
            ADD_FAILURE() << "missing part " << printable(entry.first);
        } else {
            EXPECT_EQ(found->second, entry.second) << "bytes of " << printable(entry.first);
        }
    }
    // The first loop finds missing and differing parts; this one finds those the library lists
    // beyond them.
    for (const auto& entry : view.parts) {
        EXPECT_EQ(expected.count(entry.first), 1u) << "unexpected part " << printable(entry.first);
    }
}

inline void writeAll(opc::interfaces::IPhysicalOutputStream& stream, const std::string& bytes) {
    stream.write(bytes.data(), bytes.size());
}

// A peer program with a UTF-8 locale, so that item names print as UTF-8.
inline int runPeer(const std::string& command, std::string* output = nullptr) {
    // The shell applies the assignment to the first program of command only, so one after a pipe
    // or && does not get it.
    return opc::test::runCommand("LC_ALL=C.UTF-8 " + command, output);
}

} // namespace interop
} // namespace opc
