// Packages that never touch a file of yours: a new package written into
// memory, read back from memory, and changed from one memory buffer into
// another.
//
//   opc_in_memory
//
// The package reads an opc::InputStream and writes an opc::OutputStream; here
// both are small classes over a std::string. (opc::StdInputStream and
// opc::StdOutputStream do the same for any std::istream and std::ostream.)
// The package still works in temporary files of its own ($TMPDIR).
#include <opc/core/Streams.h>
#include <opc/package/Package.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>

namespace {

// Reads a string that outlives it.
class StringInput : public opc::InputStream {
public:
    explicit StringInput(const std::string& bytes) : bytes(bytes) {}
    std::size_t read(char* buffer, std::size_t count) override {
        const std::size_t n = std::min(count, bytes.size() - position);
        std::memcpy(buffer, bytes.data() + position, n);
        position += n;
        return n;
    }

private:
    const std::string& bytes;
    std::size_t position = 0;
};

// Appends to a string.
class StringOutput : public opc::OutputStream {
public:
    void write(const char* buffer, std::size_t count) override { bytes.append(buffer, count); }
    std::string bytes;
};

void list(opc::zippackage::ZipPhysicalPackage& physical) {
    opc::package::Package package(physical);
    for (const std::string& name : package.partNames()) {
        std::cout << "  " << name << ": " << package.read(name) << "\n";
    }
}

} // namespace

int main() {
    try {
        // 1. A new package, written into memory at the commit.
        StringOutput first;
        {
            opc::zippackage::ZipPhysicalPackage physical(first);
            physical.open(opc::interfaces::OpenMode::Write);
            opc::package::Package package(physical);
            package.editContentTypes().setDefault("txt", "text/plain");
            package.addPart("/greeting.txt", "text/plain", "Hello");
            package.commit(); // writes [Content_Types].xml and closes physical
        }
        std::cout << "new package: " << first.bytes.size() << " bytes in memory\n";

        // 2. Read back from memory.
        {
            StringInput in(first.bytes);
            opc::zippackage::ZipPhysicalPackage package(in);
            package.open(opc::interfaces::OpenMode::Read);
            list(package);
            package.close(true);
        }

        // 3. Changed from one buffer into another: the untouched parts are
        // copied raw, the changed one written anew.
        StringOutput second;
        {
            StringInput in(first.bytes);
            opc::zippackage::ZipPhysicalPackage physical(in, second);
            physical.open(opc::interfaces::OpenMode::ReadWrite);
            opc::package::Package package(physical);
            package.write("/greeting.txt", "Hello again");
            package.addPart("/farewell.txt", "text/plain", "Goodbye");
            package.commit();
        }
        std::cout << "changed package: " << second.bytes.size() << " bytes in memory\n";
        StringInput in(second.bytes);
        opc::zippackage::ZipPhysicalPackage package(in);
        package.open(opc::interfaces::OpenMode::Read);
        list(package);
        package.close(true);
        return 0;
    } catch (const std::exception& error) { // opc::Exception, or XmlError for a damaged XML part
        std::cerr << "opc_in_memory: " << error.what() << "\n";
        return 1;
    }
}
