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
#include <opc/core/Exception.h>
#include <opc/core/Streams.h>
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalInputStream.h>
#include <opc/interfaces/IPhysicalOutputStream.h>
#include <opc/interfaces/IPhysicalPart.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time.hpp>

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

std::string readAll(opc::interfaces::IPhysicalInputStream& in) {
    std::string text;
    char buffer[4096];
    for (std::int64_t n; (n = in.read(buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

void write(opc::interfaces::IPhysicalOutputStream& out, const std::string& text) {
    out.write(text.data(), text.size());
}

opc::zippackage::ZipPartInfo newPartInfo() {
    return opc::zippackage::ZipPartInfo(opc::interfaces::CompressionType::DefaultCompression,
                                        boost::posix_time::second_clock::local_time(), 0, 0, false, false, u"", u"");
}

void list(opc::zippackage::ZipPhysicalPackage& package) {
    for (opc::interfaces::IPhysicalPart* part : package.getParts()) {
        std::cout << "  " << opc::toASCIIString(part->getName()) << ": " << readAll(*part->getInputStream()) << "\n";
    }
}

const char* const contentTypes = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                                 "<Default Extension=\"txt\" ContentType=\"text/plain\"/></Types>";

} // namespace

int main() {
    try {
        // 1. A new package, written into memory at the commit.
        StringOutput first;
        {
            opc::zippackage::ZipPhysicalPackage package(first);
            package.open(opc::interfaces::OpenMode::Write); // makes the content-types part
            write(*package.getContentTypeOutputStream(), contentTypes);
            write(*package.createPart(u"/greeting.txt", u"text/plain", newPartInfo())->getOutputStream(), "Hello");
            package.close(false);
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
            opc::zippackage::ZipPhysicalPackage package(in, second);
            package.open(opc::interfaces::OpenMode::ReadWrite);
            write(*package.getPart(u"/greeting.txt")->getOutputStream(), "Hello again");
            write(*package.createPart(u"/farewell.txt", u"text/plain", newPartInfo())->getOutputStream(), "Goodbye");
            package.close(false);
        }
        std::cout << "changed package: " << second.bytes.size() << " bytes in memory\n";
        StringInput in(second.bytes);
        opc::zippackage::ZipPhysicalPackage package(in);
        package.open(opc::interfaces::OpenMode::Read);
        list(package);
        package.close(true);
        return 0;
    } catch (const opc::Exception& error) {
        std::cerr << "opc_in_memory: " << error.what() << "\n";
        return 1;
    }
}
