// The package a command works on, and the plain I/O the commands share.
#pragma once

#include "Support.h"

#include <opc/core/Streams.h>
#include <opc/package/Package.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace opcpkg {

// "opcpkg: <what>: <why>" on standard error.
void report(const std::string& what, const std::string& why);
void writeStdout(const char* data, std::size_t size);
void flushStdout();

// A file descriptor that is closed when it goes.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd, bool owned = true) : fd(fd), owned(owned) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd; }
    // Closes now, reporting the failure that a delayed write may show only here.
    void close(const std::string& label);

private:
    int fd;
    bool owned;
};

// Writes all of data to fd; reads up to size bytes from fd (0 at its end).
void writeAll(int fd, const char* data, std::size_t size, const std::string& label);
std::size_t readSome(int fd, char* data, std::size_t size, const std::string& label);

// The package in a file or on standard input. A change to "-" reaches
// standard output only when the whole commit has succeeded. A session that is not committed discards its changes.
class Session {
public:
    enum class Use { Read, Change, Create };

    Session(const std::string& argument, Use use, const std::string& backupSuffix);

    opc::zippackage::ZipPhysicalPackage& package() { return *package_; }
    // The package layer over it, through which parts are read, edited and
    // committed.
    opc::package::Package& layer() { return *layer_; }
    const std::string& label() const { return labelText; }
    // "<package>: <part>", how messages name a part.
    std::string partLabel(const std::u16string& name) const;

    // Every part name in the order the library lists them, the
    // content-types part first.
    std::vector<std::u16string> partNames();
    opc::zippackage::ZipPartDetails detailsOf(const std::u16string& name);
    // The ZIP facts and stored size of a part the package gave, without a
    // search by its name; null stands for the content-types part.
    opc::zippackage::ZipPartDetails detailsOf(opc::interfaces::IPhysicalPart* part);
    std::uint64_t compressedSizeOf(opc::interfaces::IPhysicalPart* part);

    // The whole of a part, through the layer. Throws Failure when it cannot
    // be read or its bytes do not match their CRC-32. A part's stream can be
    // read once, so the layer keeps the bytes for the next call (commands
    // read this way only the small XML parts they edit).
    std::string read(const std::u16string& name);
    // Gives a part new bytes, written at the commit (an existing part keeps
    // its compression).
    void write(const std::u16string& name, const std::string& bytes);
    // The part of this name, or null. Changes made through the package
    // itself must be followed by forgetParts().
    opc::interfaces::IPhysicalPart* findPart(const std::u16string& name);
    void forgetParts() { partsKnown = false; }

    void commit();

private:
    // Standard output as the package's output stream. The package writes it
    // only once its commit has succeeded (a discard writes the unchanged
    // input, which the tool drops: only a committed change reaches standard
    // output), so the bytes pass straight through, however large the package.
    class StdoutOutput : public opc::OutputStream {
    public:
        void write(const char* buffer, std::size_t count) override;
        bool open = false; // set only for the commit
    };

    std::string labelText;
    bool toStdout;
    // The streams outlive the package, which refers to them until it is destroyed.
    std::unique_ptr<opc::StdInputStream> input;
    StdoutOutput output;
    std::unique_ptr<opc::zippackage::ZipPhysicalPackage> package_;
    std::unique_ptr<opc::package::Package> layer_;
    std::map<std::u16string, opc::interfaces::IPhysicalPart*> parts;
    bool partsKnown = false;
};

// Reads parts of an open package one after the other and keeps, for each,
// what the library found wrong with it (a read that fails, bytes that do
// not match the CRC-32 recorded, checked when the stream is closed).
class PartReader {
public:
    using Sink = std::function<void(const char*, std::size_t)>;

    explicit PartReader(Session& session, Progress* progress = nullptr, std::uint64_t total = 0);

    // Reads the part named name to its end and hands its bytes to sink.
    // Returns false when the part is damaged.
    bool read(const std::u16string& name, const Sink& sink);
    // The same for a part already at hand (null: the content-types part).
    bool read(opc::interfaces::IPhysicalPart* part, const Sink& sink);
    // Closes the package.
    void finish();
    // What was wrong with the part; empty when it was sound.
    std::string problemOf(const std::u16string& name) const;
    // Every damaged part with what was wrong with it.
    const std::map<std::u16string, std::string>& problemsFound() const { return problems; }

private:
    opc::interfaces::IPhysicalPart* find(const std::u16string& name);

    Session& session;
    Progress* progress;
    std::uint64_t total;
    std::uint64_t done = 0;
    std::vector<char> buffer;
    std::map<std::u16string, std::string> problems;
};

} // namespace opcpkg
