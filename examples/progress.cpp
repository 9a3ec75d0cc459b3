// Replaces one part of a package and shows how far the commit has got.
//
//   opc_progress PACKAGE PART FILE
//   opc_progress talk.pptx /ppt/media/image1.png new-image.png
//
// A commit copies every untouched part raw into the new archive, which then
// takes the package file's place in one rename: with a package of hundreds
// of megabytes the raw copies take a while. The progress handler is told the
// bytes of those copies moved so far and in all; here it prints whole
// percents to standard error.
#include <opc/package/Package.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: opc_progress PACKAGE PART FILE\n"
                     "  replaces PART (for example /ppt/media/image1.png) with the bytes of FILE,\n"
                     "  showing the commit's progress\n";
        return 2;
    }
    const std::string packagePath = argv[1];
    std::ifstream file(argv[3], std::ios::binary);
    if (!file) {
        std::cerr << "opc_progress: " << argv[3] << ": cannot be read\n";
        return 1;
    }
    const std::string data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    try {
        opc::package::Package package(packagePath, opc::interfaces::OpenMode::ReadWrite);
        if (!package.hasPart(argv[2])) {
            std::cerr << "opc_progress: " << packagePath << ": no part " << argv[2] << "\n";
            return 1;
        }
        package.write(argv[2], data);

        int shown = -1;
        package.physical().setProgressHandler([&shown](std::uint64_t done, std::uint64_t total) {
            const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
            if (percent != shown) { // the handler runs often: print each percent once
                shown = percent;
                std::cerr << "saving: " << percent << "% (" << done << " of " << total << " bytes)\n";
            }
        });
        package.commit(); // the handler is called from inside it
        std::cout << "replaced " << argv[2] << " in " << packagePath << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "opc_progress: " << packagePath << ": " << error.what() << "\n";
        return 1;
    }
}
