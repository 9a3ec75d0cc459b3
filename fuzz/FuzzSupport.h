// What the fuzz targets share: a sandbox folder for the package's temporary
// files, a file system that refuses every path outside it, a watch over the
// files that the package opens, an in-memory output stream, and bounded
// reading.
//
// A target reports a finding with fail(), which prints what went wrong and
// aborts, so that libFuzzer (or the replay program) stops on it.
#pragma once

#include <opc/core/Exception.h>
#include <opc/core/FileSystemOps.h>
#include <opc/core/Streams.h>
#include <opc/interfaces/IPhysicalInputStream.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace opc {
namespace fuzz {

[[noreturn]] void fail(const std::string& what);

// Prepares the sandbox on first use: TMPDIR points to a fresh folder, which
// the package's temporary files go to and which is removed at exit. Call at
// the start of every input. From then on, whenever a watched package closes
// a file (see watchDescriptors), every descriptor opened since must lead into
// the sandbox: names from an archive never reach the file system.
void beginInput();
// Checks that the package left no temporary file and no open descriptor
// behind; call at the end of every input.
void endInput();

// The sandbox folder, with its trailing slash.
const std::string& sandboxFolder();

// Forwards to the local file system after checking that every path lies in
// the sandbox: names from an archive must never reach the file system.
class SandboxFileSystem : public opc::FileSystemOps {
public:
    std::u16string normalizePath(const std::u16string& path) override;
    bool exists(const std::u16string& path) override;
    bool isFolder(const std::u16string& path) override;
    std::shared_ptr<std::istream> createInputStream(const std::u16string& path, std::ios_base::openmode mode) override;
    std::shared_ptr<std::ostream> createOutputStream(const std::u16string& path, std::ios_base::openmode mode) override;
    void copy(const std::u16string& from, const std::u16string& to) override;
    void remove(const std::u16string& path) override;
    void rename(const std::u16string& from, const std::u16string& to) override;

private:
    void check(const std::u16string& path) const;
    opc::LocalFileSystemOps local;
};

// Has every file of package checked, as it closes, against the descriptors
// open before the input (a file must not close another's descriptor).
void watchDescriptors(opc::zippackage::ZipPhysicalPackage& package);

// A package whose file operations all go through a SandboxFileSystem.
class SandboxPackage : public opc::zippackage::ZipPhysicalPackage {
public:
    // The input is read in place, as the library reads any seekable stream
    // that the caller hands over that way: no temporary copy per input.
    explicit SandboxPackage(opc::InputStream& in) : ZipPhysicalPackage(in, opc::zippackage::StreamUse::InPlace) {
        useFileSystem(files);
        watchDescriptors(*this);
    }
    SandboxPackage(opc::InputStream& in, opc::OutputStream& out, bool cacheOnWrite)
        : ZipPhysicalPackage(in, out, cacheOnWrite, opc::zippackage::StreamUse::InPlace) {
        useFileSystem(files);
        watchDescriptors(*this);
    }

private:
    SandboxFileSystem files;
};

class MemoryOutputStream : public opc::OutputStream {
public:
    void write(const char* buffer, std::size_t count) override { bytes.append(buffer, count); }
    std::string bytes;
};

// Reads stream to its end, taking the bytes read from budget. Keeps them in
// *out while they stay within keepLimit (out is cleared and *kept set false
// past it); returns false when the budget ran out before the end. A stream
// that reports no end after its last byte is a finding.
bool readToEnd(opc::interfaces::IPhysicalInputStream& stream, std::string* out, std::size_t keepLimit,
               std::uint64_t& budget, bool* kept);

// True when message is one that opening and reading a package may raise.
bool isReadMessage(const std::string& message);
// What is wrong with a failure of opening or reading a package: a message
// that these do not raise, a check of the archive that does not name itself
// (FailureCause::detail), or a defect of one item that does not say which
// item. Empty when nothing is.
std::string readFailureProblem(const opc::Exception& error);

} // namespace fuzz
} // namespace opc
