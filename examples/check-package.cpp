// Checks packages: opens each one, reads every part (which checks every
// CRC-32) and says what is wrong with each that fails.
//
//   opc_check_package PACKAGE...
//
// Every failure of the library is an opc::Exception: what() is a fixed
// English message, code() says what kind of failure it was. Value 0 of the
// system category marks the library's own checks (a damaged archive, a
// missing content-types part ...), the generic category carries the system's
// errno (a missing file: ENOENT; no permission: EACCES). Whatever failed, the
// package is left closed and the file untouched.
#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalInputStream.h>
#include <opc/interfaces/IPhysicalPart.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/system/error_code.hpp>

#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Reads every part to its end; the package checks each part's CRC-32 when its
// stream is closed, which close(false) does for the last one.
std::size_t readEveryPart(opc::zippackage::ZipPhysicalPackage& package) {
    std::vector<char> buffer(1 << 16);
    std::vector<opc::interfaces::IPhysicalPart*> parts = package.getParts();
    parts.push_back(package.getPart(u"/[Content_Types].xml"));
    for (opc::interfaces::IPhysicalPart* part : parts) {
        opc::interfaces::IPhysicalInputStream* in = part->getInputStream();
        while (in->read(buffer.data(), buffer.size()) > 0) {
        }
    }
    return parts.size();
}

// What the user is told, beyond the message itself.
std::string advice(const opc::Exception& error) {
    const boost::system::error_code& code = error.code();
    if (code == boost::system::errc::no_such_file_or_directory) {
        return "check the name";
    }
    if (code == boost::system::errc::permission_denied) {
        return "check the file's permissions";
    }
    if (code.category() == boost::system::system_category() && code.value() == 0) {
        return "the file is not a sound package";
    }
    return code.message();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: opc_check_package PACKAGE...\n"
                     "  reads every part of each package and reports what is wrong\n";
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string path = argv[i];
        try {
            opc::zippackage::ZipPhysicalPackage package(opc::toString(path, true));
            package.open(opc::interfaces::OpenMode::Read);
            const std::size_t parts = readEveryPart(package);
            package.close(false); // in Read mode: closes the last stream (checked) and the archive
            std::cout << path << ": sound, " << parts << " parts\n";
        } catch (const opc::Exception& error) {
            std::cout << path << ": " << error.what() << " (" << advice(error) << ")\n";
            status = 1;
        } catch (const std::exception& error) { // not the library's own: lack of memory, the clock ...
            std::cout << path << ": " << error.what() << "\n";
            status = 1;
        }
    }
    return status;
}
