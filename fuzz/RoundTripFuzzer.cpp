// Round-trip target: the input is a package, and its last bytes choose what
// to do with it. The last byte gives the length of a script that ends just
// before it; the package is the whole input (the reader finds the archive's
// end record before such trailing bytes). The script's first byte picks direct
// or cache-on-write mode, each later pair of bytes one operation: write a
// part, create a part (plain or from another part's information), delete a
// part, read a part.
//
// The package is first read in Read mode to learn its parts and their bytes.
// Then it is opened in ReadWrite mode over a memory output stream, the
// operations run against a model of the package's two part maps and its
// one open item, and the package is committed. The output is reopened: it
// must hold exactly the expected parts with the expected bytes, and the raw
// copies must keep their ZIP facts. Every departure aborts.
#include "FuzzSupport.h"
#include "package/ZipPart.h"
#include "read/SourceCatalogue.h"

#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalOutputStream.h>
#include <opc/interfaces/IPhysicalPart.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using opc::fuzz::fail;
using opc::interfaces::IPhysicalPart;
using opc::interfaces::OpenMode;
using opc::zippackage::ZipPartDetails;
using opc::zippackage::ZipPartInfo;

constexpr std::size_t keepLimit = std::size_t(8) << 20;
constexpr std::uint64_t readBudget = std::uint64_t(128) << 20;

const std::string readInterleaved =
    "Could not read from a stream that has been closed. Interleaved use of part input streams is not allowed.";
const std::string writeInterleaved = "Could not write to a stream that has been closed. Interleaved use of part "
                                     "output streams is not allowed unless in cache-on-write mode.";
const std::u16string contentTypesName = u"/[Content_Types].xml";

std::string narrow(const std::u16string& name) {
    return opc::toASCIIString(name);
}

// OPC_FUZZ_TRACE=FILE prints the operations that an input chooses and
// writes the committed package to FILE.
bool tracing() {
    static const bool on = std::getenv("OPC_FUZZ_TRACE") != nullptr;
    return on;
}

struct Known {
    std::optional<std::string> bytes; // empty when the part could not be read whole
    ZipPartDetails details;
};
using Catalogue = std::map<std::u16string, Known>;

std::vector<IPhysicalPart*> allParts(opc::zippackage::ZipPhysicalPackage& package) {
    std::vector<IPhysicalPart*> parts = package.getParts();
    parts.push_back(package.getContentTypesPart());
    return parts;
}

// Opens bytes in Read mode and reads every part. Returns false with the
// message when the package does not open.
bool learn(const std::string& bytes, Catalogue& catalogue, std::string& openError) {
    std::istringstream source(bytes);
    opc::StdInputStream in(source);
    opc::fuzz::SandboxPackage package(in);
    try {
        package.open(OpenMode::Read);
    } catch (const opc::Exception& error) {
        const std::string problem = opc::fuzz::readFailureProblem(error);
        if (!problem.empty()) {
            fail("opening: " + problem);
        }
        openError = error.what();
        return false;
    }
    std::uint64_t budget = readBudget;
    for (IPhysicalPart* part : allParts(package)) {
        const std::u16string name = part->getName();
        Known known;
        known.details = package.getPartInfo(name).getDetails();
        try {
            std::string data;
            bool kept = false;
            if (opc::fuzz::readToEnd(*part->getInputStream(), &data, keepLimit, budget, &kept) && kept) {
                package.closeCurrentInputStream(false);
                known.bytes = std::move(data);
            } else {
                package.closeCurrentInputStream(true);
            }
        } catch (const opc::Exception& error) {
            const std::string problem = opc::fuzz::readFailureProblem(error);
            if (!problem.empty()) {
                fail("reading: " + problem);
            }
            package.closeCurrentInputStream(true);
        }
        if (!catalogue.emplace(name, std::move(known)).second) {
            fail("a part listed twice in Read mode: " + narrow(name));
        }
    }
    package.close(true);
    return true;
}

template <typename Body> void expectError(const Body& body, const std::string& message, const std::string& what) {
    try {
        body();
    } catch (const opc::Exception& error) {
        if (error.what() != message) {
            fail(what + ": expected '" + message + "', got '" + error.what() + "'");
        }
        return;
    }
    fail(what + ": expected '" + message + "', got success");
}

// The model of one part record of the ReadWrite package.
struct Record {
    IPhysicalPart* part = nullptr;
    std::u16string name;
    std::optional<std::string> sourceBytes; // records of the source archive
    bool fromSource = false;
    std::string written;
    enum class Output { None, Open, Closed } output = Output::None;
    bool inputMade = false;
};

class Editor {
public:
    Editor(opc::zippackage::ZipPhysicalPackage& package, bool cacheOnWrite, const std::string& input,
           const Catalogue& catalogue)
        : package(package), cacheOnWrite(cacheOnWrite), input(input), catalogue(catalogue) {
        for (IPhysicalPart* part : allParts(package)) {
            const std::u16string name = part->getName();
            const auto known = catalogue.find(name);
            if (known == catalogue.end()) {
                fail("ReadWrite mode lists a part that Read mode does not: " + narrow(name));
            }
            Record& record = make(part, name);
            record.fromSource = true;
            record.sourceBytes = known->second.bytes;
            originals[name] = &record;
            pool.push_back(name);
        }
        if (originals.size() != catalogue.size()) {
            fail("ReadWrite mode lists fewer parts than Read mode");
        }
        for (const char16_t* extra : {u"/fuzz/a.bin", u"/fuzz/b.xml", u"/fuzz/c", contentTypesName.c_str()}) {
            pool.push_back(extra);
        }
    }

    void run(std::uint8_t kind, std::uint8_t argument) {
        const std::u16string& name = pool[argument % pool.size()];
        if (tracing()) {
            static const char* const kinds[] = {"write", "create", "create-like", "delete", "read"};
            std::fprintf(stderr, "op %s %s (kind %u)\n", kinds[kind % 5], narrow(name).c_str(), kind);
        }
        switch (kind % 5) {
        case 0:
            write(target(name, kind), payload(kind, argument));
            break;
        case 1:
            create(name, plainInfo(kind));
            break;
        case 2:
            createLike(name, pool[(argument / 3 + kind) % pool.size()], kind);
            break;
        case 3:
            remove(name);
            break;
        default:
            read(name);
            break;
        }
    }

    // What the committed archive must hold: the bytes of each part (empty
    // when they cannot be known) and, for raw copies, the source's facts.
    struct Expected {
        std::optional<std::string> bytes;
        std::optional<ZipPartDetails> copiedFrom;
    };
    std::map<std::u16string, Expected> expected() const {
        std::map<std::u16string, Expected> result;
        for (const auto& entry : originals) {
            result[entry.first] = Expected{entry.second->sourceBytes, catalogue.at(entry.first).details};
        }
        for (const auto& entry : created) {
            result[entry.first] = Expected{entry.second->written, std::nullopt};
        }
        return result;
    }

    // A commit may fail only while it must copy source items raw: an item
    // that reads whole can still have a directory entry whose compressed
    // size runs past its data, and its raw copy then fails.
    bool commitMustSucceed() const { return originals.empty(); }

private:
    Record& make(IPhysicalPart* part, const std::u16string& name) {
        records.emplace_back();
        Record& record = records.back();
        record.part = part;
        record.name = name;
        return record;
    }

    static ZipPartInfo plainInfo(std::uint8_t kind) {
        const boost::posix_time::ptime time(boost::gregorian::date(2020, 2, 29),
                                            boost::posix_time::time_duration(13, 14, 16));
        const auto type = (kind & 8) != 0 ? opc::interfaces::CompressionType::NoCompression
                                          : opc::interfaces::CompressionType::DefaultCompression;
        return ZipPartInfo(type, time, 0, 0, false, false, u"", u"");
    }

    std::string payload(std::uint8_t kind, std::uint8_t argument) const {
        if (input.empty()) {
            return std::string();
        }
        const std::size_t start = (argument * 7919u) % input.size();
        const std::size_t length = ((kind >> 3) * 23u) % 301u;
        return input.substr(start, length);
    }

    // The record a write goes to: the created one, else the source one, else
    // a new part made for it.
    Record* target(const std::u16string& name, std::uint8_t kind) {
        if (const auto found = created.find(name); found != created.end()) {
            return found->second;
        }
        if (const auto found = originals.find(name); found != originals.end()) {
            return found->second;
        }
        return create(name, plainInfo(kind));
    }

    void write(Record* record, const std::string& data) {
        if (record == nullptr) {
            return;
        }
        opc::interfaces::IPhysicalOutputStream* stream = record->part->getOutputStream();
        if (stream == nullptr) {
            fail("no output stream for " + narrow(record->name));
        }
        if (record->output == Record::Output::None) {
            // The first output stream takes the name out of the source
            // items to copy, and in direct mode closes the open item.
            originals.erase(record->name);
            created[record->name] = record;
            if (!cacheOnWrite && currentOutput != nullptr && currentOutput != record) {
                currentOutput->output = Record::Output::Closed;
            }
            currentOutput = cacheOnWrite ? nullptr : record;
            record->output = Record::Output::Open;
        }
        if (record->output == Record::Output::Closed) {
            expectError([&] { stream->write(data.data(), data.size()); }, writeInterleaved,
                        "writing a stream closed by another part's stream");
            return;
        }
        const std::size_t count = stream->write(data.data(), data.size());
        if (count != data.size()) {
            fail("write returned " + std::to_string(count) + " for " + std::to_string(data.size()) + " bytes");
        }
        record->written += data;
    }

    // Whether createPart writes an item of this name: "/" and non-empty
    // segments, none "." or "..", no NUL. A source archive may list parts
    // that it refuses ("/dir/" from an item "dir/").
    static bool writable(const std::u16string& name) {
        if (name.size() < 2 || name.front() != u'/' || name.find(u'\0') != std::u16string::npos) {
            return false;
        }
        for (std::size_t start = 1; start <= name.size();) {
            const std::size_t slash = std::min(name.find(u'/', start), name.size());
            const std::u16string segment = name.substr(start, slash - start);
            if (segment.empty() || segment == u"." || segment == u"..") {
                return false;
            }
            start = slash + 1;
        }
        return true;
    }

    // The new record, or null when createPart refuses the name (and changes nothing).
    Record* create(const std::u16string& name, const ZipPartInfo& info) {
        if (!writable(name)) {
            expectError([&] { package.createPart(name, u"application/octet-stream", info); }, "Invalid part name",
                        "creating " + narrow(name));
            return nullptr;
        }
        IPhysicalPart* part = package.createPart(name, u"application/octet-stream", info);
        if (part == nullptr || part->getName() != name) {
            fail("createPart gave no part named " + narrow(name));
        }
        if (const auto found = created.find(name); found != created.end()) {
            // The displaced record goes, with its streams.
            if (currentOutput == found->second) {
                currentOutput = nullptr;
            }
            if (currentInput == found->second) {
                currentInput = nullptr;
            }
        }
        Record& record = make(part, name);
        created[name] = &record;
        return &record;
    }

    void createLike(const std::u16string& name, const std::u16string& model, std::uint8_t kind) {
        const bool exists = created.count(model) != 0 || originals.count(model) != 0;
        if (!exists) {
            expectError([&] { package.getPartInfo(model); }, "Part does not exist", "information of no part");
            return;
        }
        const ZipPartInfo info = package.getPartInfo(model);
        Record* record = create(name, info);
        if ((kind & 8) != 0) {
            write(record, payload(kind, static_cast<std::uint8_t>(name.size())));
        }
    }

    void remove(const std::u16string& name) {
        const auto found = originals.find(name);
        if (found == originals.end()) {
            expectError([&] { package.deletePart(name); }, "Part does not exist", "deleting " + narrow(name));
            return;
        }
        package.deletePart(name);
        if (currentInput == found->second) {
            currentInput = nullptr;
        }
        originals.erase(found);
    }

    // Only source records whose bytes are known are read, so that closing
    // their streams later can never fail.
    void read(const std::u16string& name) {
        const auto found = originals.find(name);
        if (found == originals.end() || !found->second->sourceBytes) {
            return;
        }
        Record* record = found->second;
        opc::interfaces::IPhysicalInputStream* stream = record->part->getInputStream();
        if (record->inputMade && currentInput != record) {
            expectError(
                [&] {
                    char byte;
                    stream->read(&byte, 1);
                },
                readInterleaved, "reading a stream closed by another part's stream");
            return;
        }
        std::string data;
        bool kept = false;
        std::uint64_t budget = readBudget;
        opc::fuzz::readToEnd(*stream, &data, keepLimit, budget, &kept);
        if (!record->inputMade && data != *record->sourceBytes) {
            fail("ReadWrite mode reads other bytes than Read mode for " + narrow(name));
        }
        record->inputMade = true;
        currentInput = record;
    }

    opc::zippackage::ZipPhysicalPackage& package;
    bool cacheOnWrite;
    const std::string& input;
    const Catalogue& catalogue;
    std::deque<Record> records;
    std::map<std::u16string, Record*> originals; // the package's originalParts
    std::map<std::u16string, Record*> created;   // its newParts
    std::vector<std::u16string> pool;
    Record* currentOutput = nullptr;
    Record* currentInput = nullptr;
};

// The stored names of the items that the listing of archive passes over
// (folders, hidden or volume items), as the package's catalogue reads them;
// none when it does not read.
std::multiset<std::string> passedOverNames(const std::string& archive) {
    struct Bytes : opc::zippackage::detail::ArchiveSource {
        explicit Bytes(const std::string& bytes) : bytes(bytes) {}
        std::uint64_t size() const override { return bytes.size(); }
        bool readAt(std::uint64_t offset, void* out, std::size_t length) override {
            if (offset > bytes.size() || bytes.size() - offset < length) {
                return false;
            }
            bytes.copy(static_cast<char*>(out), length, static_cast<std::size_t>(offset));
            return true;
        }
        const std::string& bytes;
    } source(archive);
    std::multiset<std::string> names;
    try {
        const opc::zippackage::detail::SourceCatalogue catalogue(source);
        for (const auto& item : catalogue.passedOver()) {
            // The package's names end at their first NUL byte.
            names.insert(item.storedName.substr(0, item.storedName.find('\0')));
        }
    } catch (const opc::Exception&) {
    }
    return names;
}

// The items of the input that the listing passed over and the commit must
// carry over: all but those a part of the same name takes the place of.
std::multiset<std::string> passedOverToCarry(const std::string& input,
                                             const std::map<std::u16string, Editor::Expected>& expected) {
    std::multiset<std::string> wanted = passedOverNames(input);
    for (auto it = wanted.begin(); it != wanted.end();) {
        bool replaced = false;
        try {
            replaced = expected.count(u"/" + opc::toString(*it, true)) != 0;
        } catch (const std::exception&) {
        }
        it = replaced ? wanted.erase(it) : std::next(it);
    }
    return wanted;
}

// Every item of the input that the listing passed over is carried over by
// the commit, unless a part of its name took its place.
void checkCarriedOver(const std::string& input, const std::string& archive,
                      const std::map<std::u16string, Editor::Expected>& expected) {
    const std::multiset<std::string> wanted = passedOverToCarry(input, expected);
    const std::multiset<std::string> carried = passedOverNames(archive);
    for (const std::string& name : wanted) {
        if (carried.count(name) == 0) {
            fail("an item the listing passes over was dropped: " + name);
        }
    }
}

void checkOutput(const std::string& archive, const std::map<std::u16string, Editor::Expected>& expected,
                 bool carriesPassedOver) {
    std::istringstream source(archive);
    opc::StdInputStream in(source);
    opc::fuzz::SandboxPackage package(in);
    if (expected.empty() && carriesPassedOver) {
        // Only the items that the listing passes over are left.
        expectError([&] { package.open(OpenMode::Read); }, "Content types stream does not exist",
                    "reopening a package of passed-over items only");
        return;
    }
    if (expected.empty()) {
        // An archive of no items is its bare end record, at offset 0, where
        // the reader takes it for a missing one.
        expectError([&] { package.open(OpenMode::Read); }, "Could not open source package",
                    "reopening a package without parts");
        return;
    }
    if (expected.count(contentTypesName) == 0) {
        expectError([&] { package.open(OpenMode::Read); }, "Content types stream does not exist",
                    "reopening a package without its content-types part");
        return;
    }
    try {
        package.open(OpenMode::Read);
    } catch (const opc::Exception& error) {
        fail(std::string("the committed package does not open: '") + error.what() + "'");
    }
    std::map<std::u16string, IPhysicalPart*> found;
    for (IPhysicalPart* part : allParts(package)) {
        if (!found.emplace(part->getName(), part).second) {
            fail("the committed package lists a part twice: " + narrow(part->getName()));
        }
    }
    for (const auto& entry : expected) {
        if (found.count(entry.first) == 0) {
            fail("the committed package lacks " + narrow(entry.first));
        }
    }
    for (const auto& entry : found) {
        const auto want = expected.find(entry.first);
        if (want == expected.end()) {
            fail("the committed package has an unexpected part " + narrow(entry.first));
        }
        if (want->second.copiedFrom) {
            const ZipPartDetails was = *want->second.copiedFrom;
            const ZipPartDetails now = package.getPartInfo(entry.first).getDetails();
            if (was.method != now.method || was.crc32 != now.crc32 || was.uncompressedSize != now.uncompressedSize ||
                was.dosDateTime != now.dosDateTime || was.externalAttributes != now.externalAttributes ||
                was.internalAttributes != now.internalAttributes) {
                fail("the raw copy of " + narrow(entry.first) + " changed its ZIP facts");
            }
        }
        std::string data;
        bool kept = false;
        std::uint64_t budget = readBudget;
        try {
            opc::fuzz::readToEnd(*entry.second->getInputStream(), &data, keepLimit, budget, &kept);
            package.closeCurrentInputStream(false);
        } catch (const opc::Exception& error) {
            if (want->second.bytes) {
                fail("reading " + narrow(entry.first) + " of the committed package raised '" + error.what() + "'");
            }
            if (!opc::fuzz::isReadMessage(error.what())) {
                fail(std::string("reading a copied part raised '") + error.what() + "'");
            }
            package.closeCurrentInputStream(true);
            continue;
        }
        if (want->second.bytes && (!kept || data != *want->second.bytes)) {
            fail("the committed part " + narrow(entry.first) + " holds other bytes (" + std::to_string(data.size()) +
                 " instead of " + std::to_string(want->second.bytes->size()) + ")");
        }
    }
    package.close(false);
}

void roundTrip(const std::string& input) {
    Catalogue catalogue;
    std::string openError;
    const bool opens = learn(input, catalogue, openError);

    const std::size_t scriptLength =
        input.empty() ? 0 : std::min<std::size_t>(static_cast<unsigned char>(input.back()) % 64, input.size() - 1);
    const std::string script = input.substr(input.size() - (input.empty() ? 0 : 1) - scriptLength, scriptLength);
    const bool cacheOnWrite = !script.empty() && (script[0] & 1) != 0;
    if (tracing()) {
        std::fprintf(stderr, "%s mode, %zu script bytes\n", cacheOnWrite ? "cache-on-write" : "direct", script.size());
    }

    std::istringstream source(input);
    opc::StdInputStream in(source);
    opc::fuzz::MemoryOutputStream out;
    std::map<std::u16string, Editor::Expected> expected;
    {
        opc::fuzz::SandboxPackage package(in, out, cacheOnWrite);
        if (!opens) {
            expectError([&] { package.open(OpenMode::ReadWrite); }, openError,
                        "ReadWrite mode opening what Read mode refused");
            return;
        }
        try {
            package.open(OpenMode::ReadWrite);
        } catch (const opc::Exception& error) {
            fail(std::string("ReadWrite mode refused what Read mode opened: '") + error.what() + "'");
        }
        Editor editor(package, cacheOnWrite, input, catalogue);
        for (std::size_t i = 1; i + 1 < script.size(); i += 2) {
            editor.run(static_cast<std::uint8_t>(script[i]), static_cast<std::uint8_t>(script[i + 1]));
        }
        expected = editor.expected();
        try {
            package.close(false);
        } catch (const opc::Exception& error) {
            // Items the listing passed over are copied raw as well, and
            // may fail to read as untouched parts may.
            const bool copiesRaw = !editor.commitMustSucceed() || !passedOverToCarry(input, expected).empty();
            if (!copiesRaw || !opc::fuzz::isReadMessage(error.what())) {
                fail(std::string("the commit failed: '") + error.what() + "'");
            }
            if (!out.bytes.empty()) {
                fail("a failed commit wrote into the output stream");
            }
            if (package.isOpen() || !package.getParts().empty()) {
                fail("a failed commit left the package open");
            }
            return;
        }
        if (package.isOpen() || !package.getParts().empty()) {
            fail("a closed package still holds parts");
        }
    }
    if (tracing()) {
        const char* dump = std::getenv("OPC_FUZZ_TRACE");
        if (FILE* file = std::fopen(dump, "wb")) {
            std::fwrite(out.bytes.data(), 1, out.bytes.size(), file);
            std::fclose(file);
        }
    }
    const bool carriesPassedOver = !passedOverNames(out.bytes).empty();
    checkCarriedOver(input, out.bytes, expected);
    checkOutput(out.bytes, expected, carriesPassedOver);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    opc::fuzz::beginInput();
    try {
        roundTrip(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const opc::Exception& error) {
        fail(std::string("unexpected opc::Exception: '") + error.what() + "'");
    } catch (const std::exception& error) {
        fail(std::string("exception of type ") + typeid(error).name() + ": '" + error.what() + "'");
    } catch (...) {
        fail("an exception that is not a std::exception");
    }
    opc::fuzz::endInput();
    return 0;
}
