// Writes the archives that the tests make into a folder, as seeds for the fuzz
// targets: packages built with the tests' minizip writer (stored, deflated,
// Unix and MS-DOS hosts, folders, hidden items, ZIP64 records, UTF-8 and
// CP437 names, duplicates, odd methods and flags), archives without the
// content-types item or without items, and packages that this library wrote
// in both write modes. Used by make-seed-corpus.sh.
#include "TestSupport.h"

#include <opc/core/Streams.h>
#include <opc/interfaces/IPhysicalOutputStream.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using opc::test::ItemSpec;

using opc::test::item;

// Builds a package with the library itself, in memory and in Write mode. Only the write mode
// differs between calls, so both archives get the same parts.
std::string libraryPackage(bool cacheOnWrite) {
    std::ostringstream bytes;
    // Both streams are declared outside the block so that they outlive the package that writes to
    // them.
    opc::StdOutputStream out(bytes);
    {
        opc::zippackage::ZipPhysicalPackage package(out, cacheOnWrite);
        package.open(opc::interfaces::OpenMode::Write);
        const std::string types = opc::test::contentTypesXml();
        package.getContentTypeOutputStream()->write(types.data(), types.size());
        // A fixed time keeps the clock out of the seeds.
        const boost::posix_time::ptime time(boost::gregorian::date(2023, 3, 4), boost::posix_time::hours(5));
        // The parts are written one after another, never interleaved: without cache-on-write,
        // starting a second part's output stream closes the first one's.
        for (const auto& entry :
             std::vector<std::pair<std::u16string, std::string>>{{u"/_rels/.rels", "<Relationships/>"},
                                                                 {u"/word/document.xml", std::string(3000, 'w')},
                                                                 {u"/media/\u00e9t\u00e9.bin", "\x01\x02\x03"}}) {
            const opc::zippackage::ZipPartInfo info(entry.first.size() % 2 == 0
                                                        ? opc::interfaces::CompressionType::NoCompression
                                                        : opc::interfaces::CompressionType::DefaultCompression,
                                                    time, 0, 0, false, false, u"", u"");
            opc::test::writePart(*package.createPart(entry.first, u"application/xml", info), entry.second);
        }
        package.close(false);
    }
    // Taken only after close has committed the package and the block has destroyed it.
    return bytes.str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    // 234 bytes, 200 of them the same letter, so deflate has something to shrink.
    const std::string xml = "<?xml version=\"1.0\"?><root>" + std::string(200, 'x') + "</root>";

    // Each pair is a file name without its extension and the items of that archive; the loop below
    // writes them all.
    std::vector<std::pair<std::string, std::vector<ItemSpec>>> packages;
    packages.push_back({"stored-and-deflated", {item("a.xml", xml), item("b.bin", "stored bytes", 0)}});
    packages.push_back({"empty-part", {item("empty.xml", "")}});
    packages.push_back({"compressible", {item("big.txt", std::string(65536, 'a'))}});
    {
        ItemSpec folderItem = item("word/", "", 0);
        folderItem.host = 3;
        // With host 3 (Unix) the upper 16 bits hold the file mode: 0x41ED is octal 040755, a
        // folder, and 0x81A4 below is 0100644, a regular file. The low 0x10 is the MS-DOS folder
        // bit.
        folderItem.externalAttributes = 0x41ED0010ul;
        ItemSpec file = item("word/document.xml", xml);
        file.host = 3;
        file.externalAttributes = 0x81A40000ul;
        packages.push_back({"unix-host", {folderItem, file}});
    }
    {
        ItemSpec dosFolder = item("media/", "", 0);
        dosFolder.externalAttributes = 0x10;
        ItemSpec hidden = item("hidden.xml", xml);
        hidden.externalAttributes = 0x02;
        // Unlike the two items above, this one gets no attributes here, so only the trailing slash
        // hints at a folder.
        ItemSpec plainFolderName = item("kept/", "");
        packages.push_back({"msdos-attributes", {dosFolder, hidden, plainFolderName}});
    }
    {
        ItemSpec large = item("zip64.bin", xml);
        // The flag asks for ZIP64 records, which 234 bytes would never need; the item after it
        // makes a reader step past them.
        large.zip64 = true;
        packages.push_back({"zip64-records", {large, item("after.xml", xml)}});
    }
    {
        ItemSpec utf8 = item("caf\xC3\xA9/\xF0\x9F\x98\x80.xml", xml);
        // Bit 11 declares the name to be UTF-8. The next name leaves it unset, and its byte 0x84
        // is an a-umlaut in CP437 but invalid alone in UTF-8.
        utf8.flagBase = 0x800;
        ItemSpec cp437 = item("M\x84rchen.txt", "umlaut");
        packages.push_back({"names", {utf8, cp437}});
    }
    // The contents differ, so a reader's choice between the two items shows.
    packages.push_back({"duplicates", {item("twice.xml", "first"), item("twice.xml", "second")}});
    packages.push_back({"leading-slash", {item("/absolute.xml", xml)}});
    {
        ItemSpec encrypted = item("secret.bin", "not really encrypted", 0);
        // Bit 0 marks the item as encrypted, although its content is given as plain text.
        encrypted.flagBase = 0x1;
        ItemSpec descriptor = item("levels.xml", xml);
        descriptor.level = 9;
        ItemSpec fast = item("fast.xml", xml);
        fast.level = 1;
        packages.push_back({"flags-and-levels", {encrypted, descriptor, fast}});
    }
    {
        ItemSpec dated = item("dated.xml", xml);
        dated.year = 2107;
        // Months count from 0, so this is 31 December 2107, in the last year a ZIP date can hold
        // (1980 + 127). Times are kept in two-second steps, hence 58. The other item has the first
        // possible date, 1 January 1980.
        dated.month = 11;
        dated.day = 31;
        dated.hour = 23;
        dated.minute = 59;
        dated.second = 58;
        ItemSpec early = item("early.xml", xml);
        early.year = 1980;
        early.month = 0;
        early.day = 1;
        packages.push_back({"dates", {dated, early}});
    }

    int written = 0;
    for (const auto& package : packages) {
        opc::test::writePackage(folder + "/" + package.first + ".zip", package.second);
        ++written;
    }
    // These two bypass the list above: one has an item but no content-types item, the other no
    // items at all.
    opc::test::writeZip(folder + "/no-content-types.zip", {item("a.xml", xml)});
    opc::test::writeZip(folder + "/no-items.zip", {});
    opc::test::writeFile(folder + "/library-direct.zip", libraryPackage(false));
    opc::test::writeFile(folder + "/library-cached.zip", libraryPackage(true));
    // Counts the four files written outside the loop; keep it in step when adding another.
    written += 4;
    std::printf("wrote %d seed archives to %s\n", written, folder.c_str());
    return 0;
}
