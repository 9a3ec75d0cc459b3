// The check step: compares two archives item by item (name, method, stored
// bytes, CRC-32, both sizes, time, internal and external attributes, general
// purpose flags, version made by). Prints "identical N items" and exits 0, or
// lists every difference and exits 1.
//
//   opcbench_check EXPECTED ACTUAL
#include "BenchCommon.h"

#include <unzip.h>

#include <map>

namespace {

// Loads both archives fully into maps keyed by item name and then compares the maps, so the order
// of items within an archive plays no part in the verdict. Each record pairs the directory's
// metadata with the item's bytes as they lie in the archive. The expected map is walked first for
// missing or differing items, then the actual map for extra ones, and one shared counter decides
// the exit code.
struct Item {
    unz_file_info64 info;
    std::string stored;
};

std::map<std::string, Item> load(const char* path) {
    unzFile file = unzOpen64(path);
    if (file == nullptr) {
        bench::fail(std::string("cannot open ") + path);
    }
    std::map<std::string, Item> items;
    char name[4096];
    std::vector<char> buffer(bench::chunkSize);
    for (int result = unzGoToFirstFile(file); result == UNZ_OK; result = unzGoToNextFile(file)) {
        Item item{};
        int method = 0;
        int level = 0;
        // The last argument, 1, opens the item raw: the reads below return the compressed bytes
        // without inflating them. Two items that inflate to the same content but were packed
        // differently therefore still differ. The null pointers leave out extra fields and
        // comments, which are not compared.
        if (unzGetCurrentFileInfo64(file, &item.info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
            unzOpenCurrentFile2(file, &method, &level, 1) != UNZ_OK) {
            bench::fail(std::string("cannot read an item of ") + path);
        }
        for (;;) {
            const int n = unzReadCurrentFile(file, buffer.data(), static_cast<unsigned>(buffer.size()));
            if (n < 0) {
                bench::fail(std::string("cannot read ") + name);
            }
            if (n == 0) {
                break;
            }
            item.stored.append(buffer.data(), static_cast<std::size_t>(n));
        }
        unzCloseCurrentFile(file);
        if (items.count(name) != 0) {
            std::printf("%s: item %s appears twice\n", path, name);
        }
        items[name] = std::move(item);
    }
    unzClose(file);
    return items;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        bench::fail("usage: opcbench_check EXPECTED ACTUAL");
    }
    const auto expected = load(argv[1]);
    const auto actual = load(argv[2]);
    std::size_t differences = 0;
    // a is the expected value and b the actual one, though the line prints b first. Past a count
    // of 20 a difference is still counted but no longer printed here; the missing and unexpected
    // lines have no such limit.
    auto report = [&](const std::string& name, const char* field, unsigned long long a, unsigned long long b) {
        if (a != b) {
            if (++differences <= 20) {
                std::printf("%s: %s %llu, expected %llu\n", name.c_str(), field, b, a);
            }
        }
    };
    for (const auto& entry : expected) {
        const auto found = actual.find(entry.first);
        if (found == actual.end()) {
            ++differences;
            std::printf("%s: missing\n", entry.first.c_str());
            continue;
        }
        const unz_file_info64& a = entry.second.info;
        const unz_file_info64& b = found->second.info;
        report(entry.first, "method", a.compression_method, b.compression_method);
        report(entry.first, "crc", a.crc, b.crc);
        report(entry.first, "compressed size", a.compressed_size, b.compressed_size);
        report(entry.first, "size", a.uncompressed_size, b.uncompressed_size);
        report(entry.first, "dos time", a.dosDate, b.dosDate);
        report(entry.first, "internal attributes", a.internal_fa, b.internal_fa);
        report(entry.first, "external attributes", a.external_fa, b.external_fa);
        report(entry.first, "flags", a.flag, b.flag);
        report(entry.first, "version made by", a.version, b.version);
        // Hands over 0 or 1 in place of the bytes, so a mismatch prints as 1, expected 0.
        report(entry.first, "stored bytes differ", 0, entry.second.stored == found->second.stored ? 0 : 1);
    }
    // The loop above looks up expected names only, so an item present in the actual archive alone
    // needs this second pass.
    for (const auto& entry : actual) {
        if (expected.count(entry.first) == 0) {
            ++differences;
            std::printf("%s: not expected\n", entry.first.c_str());
        }
    }
    if (differences != 0) {
        std::printf("%zu differences\n", differences);
        return 1;
    }
    std::printf("identical %zu items\n", expected.size());
    return 0;
}
