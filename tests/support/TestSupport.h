// Helpers shared by the test programs: temporary folders, archives built with
// minizip's writer, files, peer programs and the corpus of real archives.
#pragma once

#include <opc/core/Exception.h>
#include <opc/core/Streams.h>
#include <opc/interfaces/IPhysicalInputStream.h>
#include <opc/interfaces/IPhysicalOutputStream.h>
#include <opc/interfaces/IPhysicalPart.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace opc {
namespace test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return folder; }
    std::string file(const std::string& name) const { return folder + "/" + name; }
    std::u16string file16(const std::string& name) const;

private:
    std::string folder;
};

// Points $TMPDIR at folder for its lifetime, then puts the old value back.
class TmpdirGuard {
public:
    explicit TmpdirGuard(const std::string& folder);
    ~TmpdirGuard();
    TmpdirGuard(const TmpdirGuard&) = delete;
    TmpdirGuard& operator=(const TmpdirGuard&) = delete;

private:
    bool hadPrevious = false;
    std::string previous;
};

// One item of an archive that writeZip makes.
struct ItemSpec {
    std::string name;
    std::string data;
    int method = 8;    // 0 stored, 8 deflated
    int level = 6;     // for deflated items
    unsigned host = 0; // upper byte of version made by: 0 MS-DOS, 3 Unix
    unsigned long externalAttributes = 0;
    unsigned long internalAttributes = 0;
    unsigned long flagBase = 0; // extra general-purpose bits (bit 11: UTF-8 name)
    bool zip64 = false;
    // Modification time: year (full), month 0..11, day, hour, minute, second.
    unsigned year = 2024, month = 0, day = 15, hour = 10, minute = 30, second = 20;
};

// An item with the given name, bytes, method and extra general-purpose bits.
ItemSpec item(const std::string& name, const std::string& data, int method = 8, unsigned long flagBase = 0);

// Bytes that do not compress, the same for the same seed.
std::string randomBytes(std::size_t size, unsigned seed);

// Writes an archive with minizip's writer, items in the order given.
void writeZip(const std::string& path, const std::vector<ItemSpec>& items);
// The same, with "[Content_Types].xml" first, so that it opens as a package.
void writePackage(const std::string& path, std::vector<ItemSpec> items);
// A small valid content-types document.
std::string contentTypesXml();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
unsigned fileMode(const std::string& path); // st_mode & 07777
// The names in folder, "." and ".." left out; empty when it cannot be read.
std::set<std::string> entriesOf(const std::string& folder);

// What another program may do to a package file between its open and its
// commit: write other bytes into the same file, as cp does; save by writing
// temporary and renaming it over path; put a symbolic link to target in
// place of the file.
void overwriteInPlace(const std::string& path, const std::string& bytes);
void saveByRename(const std::string& temporary, const std::string& path, const std::string& bytes);
void plantLinkAt(const std::string& path, const std::string& target);

// The threads of this process. A sanitizer starts a thread of its own with
// the program's first thread: that one is there before the first count.
std::size_t threadsOfThisProcess();
// The threads of this process once their count is expected, or after two
// seconds: a joined thread can still be listed for a moment, until the
// kernel has finished with it.
std::size_t threadsOfThisProcessOnceSettled(std::size_t expected);

// A caller's input stream over bytes in memory.
class StringInput : public opc::InputStream {
public:
    explicit StringInput(std::string bytes) : bytes(std::move(bytes)) {}
    std::size_t read(char* buffer, std::size_t count) override {
        const std::size_t n = std::min(count, bytes.size() - position);
        bytes.copy(buffer, n, position);
        position += n;
        return n;
    }
    // A caller that hands the same bytes over again.
    void rewind() { position = 0; }

private:
    std::string bytes;
    std::size_t position = 0;
};

// A caller's output stream that keeps what it is given.
class StringOutput : public opc::OutputStream {
public:
    void write(const char* buffer, std::size_t count) override { bytes.append(buffer, count); }
    std::string bytes;
};

// Reads a part's stream to its end (through getInputStream).
std::string readPart(opc::interfaces::IPhysicalPart& part);
std::string readStream(opc::interfaces::IPhysicalInputStream& stream);
void writePart(opc::interfaces::IPhysicalPart& part, const std::string& bytes);

// Runs a shell command; returns its exit status and puts stdout+stderr in output.
int runCommand(const std::string& command, std::string* output = nullptr);
// Quotes text for the shell.
std::string shellQuote(const std::string& text);
// Debian's own interpreter, under which python3-docx and python3-openpyxl import.
std::string debianPython();
// Runs a Python script with Debian's interpreter, arguments appended quoted.
int runPython(const std::string& script, const std::vector<std::string>& arguments, std::string* output = nullptr);
// True when the program is on PATH.
bool haveProgram(const std::string& name);

// The corpus of real archives; empty when the folder is absent.
std::string corpusDir();
std::string sourceDir();
std::string binaryDir();

// Runs body and checks that it throws opc::Exception with exactly this
// message, error-code value and category ("system" or "generic").
void expectOpcException(const std::function<void()>& body, const std::string& message, int codeValue = 0,
                        const std::string& category = "system");

} // namespace test
} // namespace opc

// Standard stream buffers that fail the way devices do, for the tests of the
// stream adapters and of stream copying.
#include <streambuf>

namespace opc {
namespace test {

// Hands out prefix, then throws from underflow (std::istream turns that into
// badbit), as a broken device would.
class BreakingInputBuffer : public std::streambuf {
public:
    explicit BreakingInputBuffer(std::string prefix = std::string()) : prefix(std::move(prefix)) {
        setg(this->prefix.data(), this->prefix.data(), this->prefix.data() + this->prefix.size());
    }

protected:
    int_type underflow() override { throw std::runtime_error("device failed"); }

private:
    std::string prefix;
};

// Takes capacity bytes, then refuses more (a full disk). Unbuffered, so every
// refusal reaches the stream at once.
class FullOutputBuffer : public std::streambuf {
public:
    explicit FullOutputBuffer(std::size_t capacity) : capacity(capacity) {}
    std::string taken;

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()) || taken.size() >= capacity) {
            return traits_type::eof();
        }
        taken.push_back(traits_type::to_char_type(c));
        return c;
    }

private:
    std::size_t capacity;
};

// Buffers up to capacity bytes without complaint and fails when flushed (a
// close that reports a write-back error).
class FailingFlushBuffer : public std::streambuf {
public:
    explicit FailingFlushBuffer(std::size_t capacity) : area(capacity) { setp(area.data(), area.data() + area.size()); }

protected:
    int sync() override { return -1; }

private:
    std::vector<char> area;
};

} // namespace test
} // namespace opc

namespace opc {
namespace test {

// One item of an archive as Python's zipfile sees it.
struct PythonZipItem {
    std::string name;       // the stored name bytes
    unsigned flagBits = 0;  // general-purpose flags
    unsigned long crc = 0;  // CRC-32 in the directory
    int compressType = 0;   // method
    bool encrypted = false; // bit 0 set: not read
    bool crcOk = false;     // read in full and its CRC-32 checked out
    std::string data;       // the bytes read (empty when not read or bad)
};

// Lists an archive through Python's zipfile (Debian's interpreter) and reads
// every unencrypted item in full, which checks its CRC-32. Throws
// std::runtime_error when Python cannot open the archive.
std::vector<PythonZipItem> pythonZipItems(const std::string& path);

// The item of that name among items, or null.
const PythonZipItem* findItem(const std::vector<PythonZipItem>& items, const std::string& name);

} // namespace test
} // namespace opc

#include <map>
#include <optional>

namespace opc {
namespace test {

// Every item of the archive read through minizip's own reader, each CRC-32
// and size checked; nothing when the file is no sound archive (unreadable,
// a bad item, or two items of one name).
std::optional<std::map<std::string, std::string>> readZipItems(const std::string& path);

// An archive read as a streaming reader reads it (Java's ZipInputStream,
// bsdtar from a pipe): local headers from offset 0 on, each item's data and
// data descriptor skipped by the sizes its local header gives, until the
// central directory. localNames: the items met so; centralNames: the
// directory's, in its order; problem: empty, or why the walk stopped early
// (a record that is neither a local header nor the directory where the item
// before ends, a directory that is not where the end record says, bytes
// after the end record).
struct LocalHeaderWalk {
    std::vector<std::string> localNames;
    std::vector<std::string> centralNames;
    std::string problem;
};
LocalHeaderWalk walkLocalHeaders(const std::string& archive);
// How the archive at path differs from expected (item name to bytes), in a
// few words; empty when it holds exactly those items.
std::string zipMismatch(const std::string& path, const std::map<std::string, std::string>& expected);

} // namespace test
} // namespace opc
