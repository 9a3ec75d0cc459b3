// The main of every test program. With OPC_TEST_THREADS=N in the
// environment, every package the program makes starts with N compression
// threads (0: one per core) instead of one, so that the whole suite can be
// run with its threads on as well as off.
#include "package/PackageCompression.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const char* threads = std::getenv("OPC_TEST_THREADS");
    if (threads != nullptr && *threads != '\0') {
        char* end = nullptr;
        const unsigned long count = std::strtoul(threads, &end, 10);
        if (*end != '\0' || count > 1024) {
            std::cerr << "OPC_TEST_THREADS must be a number of threads (0: one per core), not '" << threads << "'\n";
            return 2;
        }
        opc::zippackage::detail::setStartingCompressionThreads(static_cast<unsigned>(count));
    }
    return RUN_ALL_TESTS();
}
