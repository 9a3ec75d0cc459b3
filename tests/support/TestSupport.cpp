#include "TestSupport.h"

#include <opc/core/StringConversion.h>

#include <zip.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace opc {
namespace test {

// The same seed gives the same bytes everywhere, because the standard fixes the sequence of
// mt19937. Each byte is the low 8 bits of one output.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/opc-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable copy that ends in a null
    // character.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    folder = buffer.data();
}

TempDir::~TempDir() {
    // The folder is quoted because TMPDIR may hold spaces or quotes. The exit status is ignored,
    // so a failed removal does not fail the test.
    runCommand("rm -rf " + shellQuote(folder));
}

std::u16string TempDir::file16(const std::string& name) const {
    return opc::toString(file(name), true);
}

// Changes the environment of the whole process. The old value is copied before setenv, which may
// invalidate the pointer from getenv. A variable that was set but empty comes back empty, not
// unset. Nested guards must end in reverse order to restore the first value.
TmpdirGuard::TmpdirGuard(const std::string& folder) {
    if (const char* old = std::getenv("TMPDIR")) {
        hadPrevious = true;
        previous = old;
    }
    ::setenv("TMPDIR", folder.c_str(), 1);
}

TmpdirGuard::~TmpdirGuard() {
    if (hadPrevious) {
        ::setenv("TMPDIR", previous.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

ItemSpec item(const std::string& name, const std::string& data, int method, unsigned long flagBase) {
    ItemSpec made;
    made.name = name;
    made.data = data;
    made.method = method;
    made.flagBase = flagBase;
    return made;
}

// Writes the items in the order given, with names and flags passed on as they are, so that tests
// can build unusual archives. An existing file at path is replaced.
void writeZip(const std::string& path, const std::vector<ItemSpec>& items) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr) {
        throw std::runtime_error("zipOpen64 failed for " + path);
    }
    for (const ItemSpec& item : items) {
        zip_fileinfo info{};
        info.tmz_date.tm_year = item.year;
        info.tmz_date.tm_mon = item.month;
        info.tmz_date.tm_mday = item.day;
        info.tmz_date.tm_hour = item.hour;
        info.tmz_date.tm_min = item.minute;
        info.tmz_date.tm_sec = item.second;
        info.external_fa = item.externalAttributes;
        info.internal_fa = item.internalAttributes;
        // Negative window bits make zlib write raw deflate data without its own header, as zip
        // entries need. The host goes into the high byte of the "version made by" field: host 3
        // gives 0x0300. Method 0 stores the data, so its level is forced to 0.
        const int opened =
            zipOpenNewFileInZip4_64(zip, item.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, item.method,
                                    item.method == 0 ? 0 : item.level, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                    nullptr, 0, item.host << 8, item.flagBase, item.zip64 ? 1 : 0);
        // The checks run in order and stop at the first failure. The archive is then closed before
        // the throw, because zipClose also frees the handle.
        if (opened != ZIP_OK || zipWriteInFileInZip(zip, item.data.data(), item.data.size()) != ZIP_OK ||
            zipCloseFileInZip(zip) != ZIP_OK) {
            zipClose(zip, nullptr);
            throw std::runtime_error("writing item " + item.name + " failed");
        }
    }
    // zipClose writes the central directory, without which the file is no readable archive, so its
    // result counts as much as those of the items.
    if (zipClose(zip, nullptr) != ZIP_OK) {
        throw std::runtime_error("zipClose failed for " + path);
    }
}

// Only the extension xml gets a content type here; a part with another extension has none.
std::string contentTypesXml() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>";
}

// Puts the content types item in front of the others; items is taken by value, so the caller's
// list stays as it was. A list that already holds [Content_Types].xml, such as that of
// linkedDocument, belongs in writeZip, or the archive would have two.
void writePackage(const std::string& path, std::vector<ItemSpec> items) {
    ItemSpec types;
    types.name = "[Content_Types].xml";
    types.data = contentTypesXml();
    items.insert(items.begin(), types);
    writeZip(path, items);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream out;
    // For an empty file this sets the fail bit of out, but the string is still empty, which is the
    // right result.
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// lstat does not follow links, so a symbolic link counts as existing even when its target does
// not.
bool fileExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// A folder that cannot be opened gives an empty set, the same as an empty folder. Hidden names are
// included.
std::set<std::string> entriesOf(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        ::closedir(dir);
    }
    return names;
}

// Keeps the inode, so a process that has the file open sees the new bytes. The file must exist,
// since there is no O_CREAT.
void overwriteInPlace(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// The counterpart of overwriteInPlace: path gets a new inode, and whoever has the old file open
// keeps the old bytes. Both paths must be on the same file system, or rename fails.
void saveByRename(const std::string& temporary, const std::string& path, const std::string& bytes) {
    writeFile(temporary, bytes);
    ASSERT_EQ(::rename(temporary.c_str(), path.c_str()), 0);
}

// Something other than a folder must exist at path, or unlink fails. The target is stored as given
// and need not exist; a relative one is resolved from the link's folder.
void plantLinkAt(const std::string& path, const std::string& target) {
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
}

std::size_t threadsOfThisProcess() {
    // Runs once, at the first call: anything the runtime sets up along with a first thread is then
    // in place before the first count.
    static const bool warm = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warm;
    // Linux keeps one entry per thread in this folder, the calling thread included, so the count
    // is at least 1.
    return entriesOf("/proc/self/task").size();
}

// A joined thread can stay listed in /proc for a moment, so this polls every millisecond for up to
// two seconds. It returns the last count even if it is not the expected one; the caller must
// compare.
std::size_t threadsOfThisProcessOnceSettled(std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::size_t count = threadsOfThisProcess();
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = threadsOfThisProcess();
    }
    return count;
}

unsigned fileMode(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw std::runtime_error("cannot stat " + path);
    }
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
    // becomes 0644. Unlike fileExists, stat follows links.
    return info.st_mode & 07777;
}

std::string readStream(opc::interfaces::IPhysicalInputStream& stream) {
    std::string data;
    std::array<char, 8192> buffer{};
    for (;;) {
        const std::int64_t n = stream.read(buffer.data(), buffer.size());
        // A read may give fewer bytes than the buffer holds; only a result of 0 or less ends the
        // loop.
        if (n <= 0) {
            break;
        }
        data.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return data;
}

std::string readPart(opc::interfaces::IPhysicalPart& part) {
    return readStream(*part.getInputStream());
}

void writePart(opc::interfaces::IPhysicalPart& part, const std::string& bytes) {
    part.getOutputStream()->write(bytes.data(), bytes.size());
}

// Returns the exit status, or -1 when the command could not be started or the shell was ended by a
// signal. The redirection is appended as text, so in a list such as "a; b" it covers only b.
int runCommand(const std::string& command, std::string* output) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::string text;
    std::array<char, 4096> buffer{};
    std::size_t n;
    // Reads to the end even when output is null, so that the command never blocks on a full pipe
    // or dies of a closed one.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        text.append(buffer.data(), n);
    }
    const int status = ::pclose(pipe);
    if (output != nullptr) {
        *output = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Between single quotes the shell treats only the single quote specially, so each one closes the
// quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'. Empty text becomes
// '', which still counts as an argument.
std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string debianPython() {
    return "/usr/bin/python3";
}

// The script goes in as one quoted argument, line breaks and all, and sees the first of arguments
// as sys.argv[1].
int runPython(const std::string& script, const std::vector<std::string>& arguments, std::string* output) {
    std::string command = debianPython() + " -c " + shellQuote(script);
    for (const std::string& argument : arguments) {
        command += " " + shellQuote(argument);
    }
    return runCommand(command, output);
}

bool haveProgram(const std::string& name) {
    return runCommand("command -v " + shellQuote(name)) == 0;
}

// The environment variable wins over the path built in. The result is empty when the folder does
// not exist, so setting the variable to an empty value turns the corpus off.
std::string corpusDir() {
    const char* fromEnvironment = std::getenv("OPC_CORPUS_DIR");
    const std::string folder = fromEnvironment != nullptr ? fromEnvironment : OPC_CORPUS_DIR;
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? folder : std::string();
}

std::string sourceDir() {
    return OPC_SOURCE_DIR;
}
std::string binaryDir() {
    return OPC_BINARY_DIR;
}

void expectOpcException(const std::function<void()>& body, const std::string& message, int codeValue,
                        const std::string& category) {
    try {
        body();
        ADD_FAILURE() << "expected opc::Exception \"" << message << "\"";
    } catch (const opc::Exception& error) {
        // what() is compared with a std::string, so by content; the category names are both plain
        // pointers and need EXPECT_STREQ for that.
        EXPECT_EQ(error.what(), message);
        EXPECT_EQ(error.code().value(), codeValue);
        EXPECT_STREQ(error.code().category().name(), category.c_str());
    } catch (const std::exception& error) {
        ADD_FAILURE() << "expected opc::Exception \"" << message << "\", got another exception: " << error.what();
    }
}

} // namespace test
} // namespace opc

namespace opc {
namespace test {

namespace {
// A lone "-" stands for no bytes, since an empty field would vanish when the line is split at
// spaces. "504b" gives the two bytes 0x50 and 0x4b.
std::string fromHex(const std::string& hex) {
    std::string bytes;
    if (hex == "-") {
        return bytes;
    }
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}
} // namespace

std::vector<PythonZipItem> pythonZipItems(const std::string& path) {
    // Prints six fields per entry, with name and data in hex so that no byte can break the line.
    // Flag 0x800 marks a UTF-8 name; zipfile decodes other names as cp437, so encoding them the
    // same way restores the stored bytes. Encrypted entries (flag 1) are listed but not read.
    static const char* const script = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        name = i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
        status, data = 'enc', b''
        if not i.flag_bits & 1:
            try:
                data, status = z.read(i), 'ok'
            except zipfile.BadZipFile:
                status = 'bad'
        print(name.hex() or '-', i.flag_bits, i.CRC, i.compress_type, status, data.hex() or '-')
)PY";
    std::string output;
    if (runPython(script, {path}, &output) != 0) {
        throw std::runtime_error("Python's zipfile could not read " + path + ": " + output);
    }
    std::vector<PythonZipItem> items;
    std::istringstream lines(output);
    std::string nameHex, status, dataHex;
    PythonZipItem item;
    // Every field of item is set anew in each round, so reusing it carries nothing over. An
    // encrypted entry has crcOk false as well, because its data was not checked.
    while (lines >> nameHex >> item.flagBits >> item.crc >> item.compressType >> status >> dataHex) {
        item.name = fromHex(nameHex);
        item.encrypted = status == "enc";
        item.crcOk = status == "ok";
        item.data = fromHex(dataHex);
        items.push_back(item);
    }
    return items;
}

// Gives the first entry of that name. The pointer leads into items, so it holds only while that
// vector lives unchanged.
const PythonZipItem* findItem(const std::vector<PythonZipItem>& items, const std::string& name) {
    for (const auto& entry : items) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace test
} // namespace opc

#include <unzip.h>

namespace opc {
namespace test {

// All or nothing: one unreadable entry, wrong checksum, wrong size or repeated name gives nullopt
// rather than a partial map.
std::optional<std::map<std::string, std::string>> readZipItems(const std::string& path) {
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr) {
        return std::nullopt;
    }
    std::map<std::string, std::string> items;
    unz_global_info64 global{};
    bool sound = unzGetGlobalInfo64(zip, &global) == UNZ_OK;
    for (int result = unzGoToFirstFile(zip); sound && result == UNZ_OK; result = unzGoToNextFile(zip)) {
        // A zip name has a 16-bit length, at most 65535 bytes, which leaves room for the final
        // null character.
        std::vector<char> name(65536);
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(zip, &info, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK ||
            unzOpenCurrentFile(zip) != UNZ_OK) {
            sound = false;
            break;
        }
        std::string data;
        std::vector<char> buffer(1 << 16);
        int n;
        while ((n = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
            data.append(buffer.data(), static_cast<std::size_t>(n));
        }
        // A negative n is a read error. unzCloseCurrentFile reports a CRC mismatch once all data
        // has been read, so its result matters. The size is compared before emplace moves the data
        // away, and emplace fails on a name already seen.
        sound = n == 0 && unzCloseCurrentFile(zip) == UNZ_OK && data.size() == info.uncompressed_size &&
                items.emplace(name.data(), std::move(data)).second;
    }
    unzClose(zip);
    // The loop also ends when unzGoToNextFile fails, so the count from the end record shows
    // whether every entry was reached.
    if (!sound || items.size() != global.number_entry) {
        return std::nullopt;
    }
    return items;
}

LocalHeaderWalk walkLocalHeaders(const std::string& archive) {
    LocalHeaderWalk walk;
    const auto le = [&](std::uint64_t at, int size) -> std::uint64_t {
        std::uint64_t value = 0;
        for (int i = size; i-- > 0;) {
            value = value << 8 | static_cast<unsigned char>(archive.at(at + static_cast<std::uint64_t>(i)));
        }
        return value;
    };
    try {
        std::uint64_t at = 0;
        for (;;) {
            const std::uint64_t signature = le(at, 4);
            if (signature == 0x02014b50) {
                break;
            }
            if (signature != 0x04034b50) {
                walk.problem = "no local header at offset " + std::to_string(at);
                break;
            }
            const std::uint64_t flags = le(at + 6, 2);
            std::uint64_t compressed = le(at + 18, 4);
            const std::uint64_t nameLength = le(at + 26, 2);
            const std::uint64_t extraLength = le(at + 28, 2);
            walk.localNames.push_back(archive.substr(at + 30, nameLength));
            bool zip64 = false;
            for (std::uint64_t field = at + 30 + nameLength; field + 4 <= at + 30 + nameLength + extraLength;) {
                const std::uint64_t size = le(field + 2, 2);
                if (le(field, 2) == 1) {
                    zip64 = true;
                    if (compressed == 0xffffffff) {
                        compressed = le(field + 12, 8);
                    }
                }
                field += 4 + size;
            }
            at += 30 + nameLength + extraLength + compressed;
            if ((flags & 8) != 0) {
                if (le(at, 4) == 0x08074b50) {
                    at += 4;
                }
                at += 4 + (zip64 ? 16 : 8);
            }
        }
        const std::uint64_t directoryAt = at;
        if (archive.size() < 22 || le(archive.size() - 22, 4) != 0x06054b50) {
            walk.problem += (walk.problem.empty() ? "" : "; ") + std::string("no end record at the file's end");
            return walk;
        }
        const std::uint64_t end = archive.size() - 22;
        std::uint64_t count = le(end + 10, 2);
        std::uint64_t offset = le(end + 16, 4);
        if (offset == 0xffffffff || count == 0xffff) {
            const std::uint64_t record = le(end - 20 + 8, 8);
            count = le(record + 32, 8);
            offset = le(record + 48, 8);
        }
        if (walk.problem.empty() && offset != directoryAt) {
            walk.problem =
                "the directory is at " + std::to_string(offset) + ", the items end at " + std::to_string(directoryAt);
        }
        for (std::uint64_t i = 0, entry = offset; i < count; ++i) {
            if (le(entry, 4) != 0x02014b50) {
                walk.problem += "; a directory entry is damaged";
                break;
            }
            const std::uint64_t nameLength = le(entry + 28, 2);
            walk.centralNames.push_back(archive.substr(entry + 46, nameLength));
            entry += 46 + nameLength + le(entry + 30, 2) + le(entry + 32, 2);
        }
    } catch (const std::out_of_range&) {
        walk.problem += (walk.problem.empty() ? "" : "; ") + std::string("a record runs past the file's end");
    }
    return walk;
}

// An empty result means that names and bytes match exactly; otherwise it lists every difference
// for the test's message. An item a of 3 bytes where 5 were expected gives " wrong bytes in a (3
// of 5);".
std::string zipMismatch(const std::string& path, const std::map<std::string, std::string>& expected) {
    const auto items = readZipItems(path);
    if (!items) {
        return "no sound archive";
    }
    std::string differences;
    for (const auto& item : expected) {
        const auto found = items->find(item.first);
        if (found == items->end()) {
            differences += " missing " + item.first + ";";
        } else if (found->second != item.second) {
            differences += " wrong bytes in " + item.first + " (" + std::to_string(found->second.size()) + " of " +
                           std::to_string(item.second.size()) + ");";
        }
    }
    for (const auto& item : *items) {
        if (expected.count(item.first) == 0) {
            differences += " unexpected " + item.first + ";";
        }
    }
    return differences;
}

} // namespace test
} // namespace opc
