// Deterministic workload generator: writes a folder of OPC-like parts
// ("[Content_Types].xml", relationships, XML-like compressible parts and
// incompressible binary ones). The same arguments always give the same bytes.
//
//   opcbench_gen small|medium|many|big FOLDER [PARTS]
//
// small: 50 parts, about 2 MB; medium: 2,000 parts, about 200 MB; many: PARTS
// (default 20,000) parts of about 1 KB; big: one part of 1 GiB.
#include "BenchCommon.h"

#include <cstring>
#include <string>

namespace {

// Fills a folder with synthetic parts whose sizes and contents are drawn from one seeded number
// stream per workload. Each part is built whole in memory and then written, with its folders
// created on the way. The draws are chained: one more or one fewer shifts the later sizes, words
// and bytes, so a small change to a generator changes the rest of the workload. Results measured
// on folders from before and after such a change do not compare.
struct Random {
    std::uint64_t state;
    explicit Random(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

// The order and number of the words are part of the output, as below(wordCount) picks them by
// index.
const char* const words[] = {"alpha",  "budget", "quarter", "revenue", "north",  "south", "total",  "margin",
                             "cost",   "item",   "region",  "sales",   "growth", "plan",  "actual", "forecast",
                             "east",   "west",   "product", "service", "client", "order", "amount", "balance",
                             "profit", "loss",   "tax",     "net",     "gross",  "unit",  "price",  "volume"};
constexpr unsigned wordCount = sizeof words / sizeof words[0];

// Spreadsheet-like XML of about size bytes.
std::string xmlPart(Random& random, std::size_t size) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                       "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    char cell[160];
    // Size is tested before each row and each cell, so the text passes it by no more than one
    // piece plus the closing tags. A size below the length of the opening tags gives a sheet
    // without rows.
    for (unsigned row = 1; text.size() < size; ++row) {
        std::snprintf(cell, sizeof cell, "<row r=\"%u\" spans=\"1:6\">", row);
        text += cell;
        for (unsigned column = 0; column < 6 && text.size() < size; ++column) {
            const char letter = static_cast<char>('A' + column);
            // About one cell in three holds two words as inline text; the others hold a style
            // number and a value below 100,000.
            if (random.below(3) == 0) {
                std::snprintf(cell, sizeof cell, "<c r=\"%c%u\" t=\"inlineStr\"><is><t>%s %s</t></is></c>", letter, row,
                              words[random.below(wordCount)], words[random.below(wordCount)]);
            } else {
                std::snprintf(cell, sizeof cell, "<c r=\"%c%u\" s=\"%u\"><v>%u</v></c>", letter, row, random.below(4),
                              random.below(100000));
            }
            text += cell;
        }
        text += "</row>";
    }
    text += "</sheetData></worksheet>";
    return text;
}

std::string binaryPart(Random& random, std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t value = random.next();
        // One draw fills 8 bytes and the last copy takes what is left: 20 bytes are written as 8,
        // 8 and 4.
        std::memcpy(&data[i], &value, std::min<std::size_t>(8, size - i));
    }
    return data;
}

void writeFile(const std::string& root, const std::string& name, const std::string& data) {
    std::string path = root + "/" + name;
    // The search starts behind the root, so only folders inside the item name are made: xl and
    // then xl/worksheets for a sheet. The result of mkdir is not tested, since the folder exists
    // from the second part on; a folder that is really absent shows up when fopen fails.
    for (std::size_t slash = path.find('/', root.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    // fclose belongs to the test because buffered bytes may reach the disk only then, and a full
    // disk can first show there.
    if (file == nullptr || std::fwrite(data.data(), 1, data.size(), file) != data.size() || std::fclose(file) != 0) {
        bench::fail("cannot write " + path);
    }
}

// Writes the two parts that mixed subtracts from its total. The three default extensions cover the
// file names this generator produces, so a new extension needs an entry here.
void commonParts(const std::string& root) {
    writeFile(root, "[Content_Types].xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
              "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
              "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
              "<Default Extension=\"bin\" ContentType=\"application/octet-stream\"/></Types>");
    writeFile(root, "_rels/.rels",
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
              "<Relationship Id=\"rId1\" "
              "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
              "Target=\"xl/workbook.xml\"/></Relationships>");
}

// parts in all: the two common ones, binaryCount binary parts of about
// binarySize bytes, the rest XML of about xmlSize bytes (both varied by +-50%).
void mixed(const std::string& root, unsigned parts, unsigned binaryCount, std::size_t xmlSize, std::size_t binarySize,
           bool flat) {
    Random random(parts);
    commonParts(root);
    char name[96];
    // The subtraction is unsigned, so parts must be at least binaryCount + 2. The small workload
    // gets 50 - 2 - 6 = 42 sheets.
    const unsigned xmlCount = parts - 2 - binaryCount;
    for (unsigned i = 1; i <= xmlCount; ++i) {
        // Half the nominal size plus a draw below the full size: 36,000 gives 18,000 to 53,999
        // bytes.
        const std::size_t size = xmlSize / 2 + random.below(static_cast<unsigned>(xmlSize));
        if (flat) {
            // Zero padding makes byte order equal number order up to 99,999; unpadded, sheet10
            // sorts before sheet2.
            std::snprintf(name, sizeof name, "xl/worksheets/sheet%05u.xml", i);
        } else {
            std::snprintf(name, sizeof name, "xl/worksheets/sheet%u.xml", i);
        }
        writeFile(root, name, xmlPart(random, size));
    }
    for (unsigned i = 1; i <= binaryCount; ++i) {
        const std::size_t size = binarySize / 2 + random.below(static_cast<unsigned>(binarySize));
        std::snprintf(name, sizeof name, "xl/media/image%u.bin", i);
        writeFile(root, name, binaryPart(random, size));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        bench::fail("usage: opcbench_gen small|medium|many|big FOLDER [PARTS]");
    }
    const std::string kind = argv[1];
    const std::string root = argv[2];
    ::mkdir(root.c_str(), 0755);
    if (kind == "small") {
        mixed(root, 50, 6, 36000, 60000, false);
    } else if (kind == "medium") {
        // 1,798 sheets of about 87,000 bytes and 200 binaries of about 220,000 add up to roughly
        // 200 MB.
        mixed(root, 2000, 200, 87000, 220000, false);
    } else if (kind == "many") {
        const unsigned parts = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 20000;
        // A binary size of 0 works only because the binary count is 0 too: below(0) would divide
        // by zero.
        mixed(root, parts, 0, 1000, 0, true);
    } else if (kind == "big") {
        Random random(1);
        commonParts(root);
        // The whole text is held in memory before it is written, so this workload needs more than
        // 1 GiB of RAM.
        writeFile(root, "ppt/media/movie1.xml", xmlPart(random, std::size_t(1) << 30));
    } else {
        bench::fail("unknown workload " + kind);
    }
    return 0;
}
