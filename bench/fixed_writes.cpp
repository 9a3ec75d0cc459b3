// Writes a fixed set of archives through the library, every time fixed, so
// that two versions of the library can be compared byte for byte
// (bench/compare-writes.sh): new packages in direct and cache-on-write mode
// (deflated, level-0, incompressible, empty, ZIP64-flagged and UTF-8-named
// parts), 70,000 parts (more than the end record's 16-bit count), and
// edits of each (a part rewritten, one deleted, one added) that carry the
// other items over raw, as do edits of every archive listed in CORPUS_LIST;
// the new packages once more on four compression threads, and cached parts
// written in turns.
//
//   opcbench_fixed_writes OUT_FOLDER [CORPUS_LIST]
#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalOutputStream.h>
#include <opc/interfaces/IPhysicalPart.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace opc::zippackage;
using opc::interfaces::CompressionType;
using opc::interfaces::OpenMode;

// Builds part contents from seeded generators and pushes them through the library in slices, with
// one constant time on the parts it creates. New packages go through an open, fill and close
// sequence; the edits work on a copy of an existing archive and leave the source as it was. The
// order in main matters, because the edited archives start from files that earlier calls have
// written. The seeds come from loop indexes or constants, so a changed index or size formula
// changes the output.
static boost::posix_time::ptime when() {
    return boost::posix_time::ptime(boost::gregorian::date(2024, 5, 1), boost::posix_time::hours(13));
}
static ZipPartInfo info(CompressionType type, bool zip64 = false) {
    return ZipPartInfo(type, when(), 0, 0, zip64, false, u"", u"");
}
// The C++ standard fixes the sequence of mt19937, so a seed gives the same bytes with any standard
// library. The cast keeps the low 8 bits of each 32-bit draw.
static std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(g());
    return s;
}
// Appends whole lines of 18 to 20 bytes until n is reached, then cuts to exactly n, so the last
// line may end in the middle of a tag. The plain % 1000 avoids the standard distributions, whose
// results differ between library implementations.
static std::string text(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s;
    while (s.size() < n)
        s += "<w:p>word" + std::to_string(g() % 1000) + " </w:p>\n";
    s.resize(n);
    return s;
}
static void put(ZipPhysicalPackage& p, const std::u16string& name, const std::string& data, CompressionType type,
                bool zip64 = false) {
    auto* part = p.createPart(name, u"", info(type, zip64));
    auto* out = part->getOutputStream();
    // Slices of 7000 bytes make larger parts arrive in several writes: 20,000 bytes go as 7000,
    // 7000 and 6000. Empty data skips the loop, but the stream has been requested by then, so the
    // part exists with nothing written to it.
    for (std::size_t at = 0; at < data.size(); at += 7000) {
        out->write(data.data() + at, std::min<std::size_t>(7000, data.size() - at));
    }
}
static void fill(ZipPhysicalPackage& p, int parts, bool varied) {
    put(p, u"/[Content_Types].xml", "<Types/>", CompressionType::DefaultCompression);
    for (int i = 0; i < parts; ++i) {
        std::u16string name = u"/word/part" + opc::toString(std::to_string(i), true) + u".xml";
        // The index picks the case when varied is set, and the cases overlap. Part 3 becomes 5039
        // random bytes, part 31 is random and stored uncompressed, and part 4 is plain text with
        // the ZIP64 flag. Without varied, each part is 300 bytes of deflated text.
        std::string data = text(varied ? 100 + (i * 397) % 20000 : 300, i);
        CompressionType type = CompressionType::DefaultCompression;
        if (varied && i % 7 == 3)
            data = randomBytes(5000 + i * 13, i);
        if (varied && i % 5 == 1)
            type = CompressionType::NoCompression;
        // Comes after the random data so that it wins: part 24 matches both tests and ends up
        // empty. Part 46 is empty and uncompressed.
        if (varied && i % 11 == 2)
            data.clear();
        put(p, name, data, type, varied && i % 13 == 4);
    }
    if (varied) {
        put(p, u"/media/\u00e9t\u00e9.xml", text(1000, 9), CompressionType::DefaultCompression);
        put(p, u"/media/big.bin", randomBytes(300000, 3), CompressionType::DefaultCompression);
        put(p, u"/media/bigtext.xml", text(900000, 3), CompressionType::DefaultCompression);
        put(p, u"/media/bigstored.bin", randomBytes(200000, 4), CompressionType::NoCompression);
    }
}
static void write(const std::string& path, bool cached, int parts, bool varied, unsigned threads = 1) {
    ZipPhysicalPackage p(opc::toString(path, true), cached);
    // The thread count is set before open, here and in the interleaved writer; keep that order
    // when adding a setting.
    p.setCompressionThreads(threads);
    p.open(OpenMode::Write);
    fill(p, parts, varied);
    p.close(false);
}
// Cache-on-write parts written in turns: the first half of each, then the
// second half of each.
static void interleaved(const std::string& path, unsigned threads) {
    ZipPhysicalPackage p(opc::toString(path, true), true);
    p.setCompressionThreads(threads);
    p.open(OpenMode::Write);
    put(p, u"/[Content_Types].xml", "<Types/>", CompressionType::DefaultCompression);
    std::vector<opc::interfaces::IPhysicalOutputStream*> streams;
    std::vector<std::string> data;
    // All 40 streams are requested before any of these parts gets data, so they are unfinished at
    // the same time. streams[i] and data[i] belong together by index. The sizes run from 1000
    // bytes to 309,841 for i = 39.
    for (int i = 0; i < 40; ++i) {
        auto* part = p.createPart(u"/turns/part" + opc::toString(std::to_string(i), true) + u".xml", u"",
                                  info(CompressionType::DefaultCompression));
        streams.push_back(part->getOutputStream());
        data.push_back(text(1000 + (i * 7919) % 400000, i));
    }
    for (int half = 0; half < 2; ++half) {
        for (std::size_t i = 0; i < streams.size(); ++i) {
            // The division rounds down and the second half takes the odd byte: 8919 bytes split
            // into 4459 and 4460.
            const std::size_t middle = data[i].size() / 2;
            const std::size_t from = half == 0 ? 0 : middle;
            const std::size_t to = half == 0 ? middle : data[i].size();
            streams[i]->write(data[i].data() + from, to - from);
        }
    }
    p.close(false);
}
static void edit(const std::string& from, const std::string& to, bool cached) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    // Flushes the copy to disk before the package opens the same path; otherwise the package could
    // find a file without its last bytes.
    out.close();
    ZipPhysicalPackage p(opc::toString(to, true), cached);
    p.open(OpenMode::ReadWrite);
    auto parts = p.getParts();
    // An archive with one or two parts only receives the added part. With four parts, index 2 is
    // rewritten and index 1 deleted.
    if (parts.size() > 2) {
        auto* o = parts[parts.size() / 2]->getOutputStream();
        o->write("<changed/>", 10);
        p.deletePart(parts[1]->getName());
    }
    put(p, u"/zz-added.xml", text(2000, 77), CompressionType::DefaultCompression);
    p.close(false);
}
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: opcbench_fixed_writes OUT_FOLDER [CORPUS_LIST]\n");
        return 2;
    }
    const std::string out = argv[1];
    const std::string corpus = argc > 2 ? argv[2] : "";
    write(out + "/direct.zip", false, 300, true);
    write(out + "/cached.zip", true, 300, true);
    edit(out + "/direct.zip", out + "/edit-direct.zip", false);
    edit(out + "/cached.zip", out + "/edit-cached.zip", true);
    // On threads (4, so that the bytes do not hang on the machine's cores).
    write(out + "/direct-threads.zip", false, 300, true, 4);
    write(out + "/cached-threads.zip", true, 300, true, 4);
    interleaved(out + "/turns-one-thread.zip", 1);
    interleaved(out + "/turns-threads.zip", 4);
    write(out + "/many.zip", false, 70000, false);
    edit(out + "/many.zip", out + "/edit-many.zip", false);
    if (!corpus.empty()) {
        std::FILE* list = std::fopen(corpus.c_str(), "r");
        char line[4096];
        int n = 0;
        while (list && std::fgets(line, sizeof line, list)) {
            std::string path(line);
            path.pop_back();
            const std::string target = out + "/corpus-" + std::to_string(n++) + ".zip";
            try {
                // n has already been raised for the file name, so the modes alternate starting
                // with direct: corpus-0.zip is edited direct and corpus-1.zip cached.
                edit(path, target, n % 2 == 0);
            } catch (const std::exception& e) {
                // Drops the partly edited copy, so a skipped archive leaves no output. Its number
                // stays used, which keeps the names of the later targets tied to their place in
                // the list.
                std::remove(target.c_str());
                std::printf("skip %s: %s\n", path.c_str(), e.what());
            }
        }
    }
    return 0;
}
