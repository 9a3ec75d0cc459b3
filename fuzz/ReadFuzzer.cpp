// Read target: the input is a package given through an input stream. It is
// opened in Read mode, every part and the content-types part are read to
// their end through decompressing streams, and the package is closed.
//
// Accepted outcomes: success, or opc::Exception with one of the messages
// that opening and reading raise. Anything else is a finding: another
// exception type, a sanitizer report, a crash, a hang, unbounded memory, a
// file operation outside the package's own temporary files, or a temporary
// file left behind.
#include "FuzzSupport.h"

#include <opc/interfaces/IPhysicalPart.h>

#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <typeinfo>

namespace {

using opc::fuzz::fail;

// Decompressed bytes one input may make us read in all. An archive can point
// many items at one compressed run; reading them all is the caller's choice,
// not the library's, so the target stops there.
constexpr std::uint64_t readBudget = std::uint64_t(256) << 20;

const std::string interleavedMessage =
    "Could not read from a stream that has been closed. Interleaved use of part input streams is not allowed.";

void expectReadMessage(const opc::Exception& error, const char* during) {
    const std::string problem = opc::fuzz::readFailureProblem(error);
    if (!problem.empty()) {
        fail(std::string("while ") + during + ": " + problem);
    }
}

void readPackage(const std::string& bytes) {
    std::istringstream source(bytes);
    opc::StdInputStream in(source);
    opc::fuzz::SandboxPackage package(in);
    try {
        package.open(opc::interfaces::OpenMode::Read);
    } catch (const opc::Exception& error) {
        expectReadMessage(error, "opening");
        if (package.isOpen()) {
            fail("a failed open left the package open");
        }
        return;
    }

    std::vector<opc::interfaces::IPhysicalPart*> parts = package.getParts();
    std::uint64_t budget = readBudget;
    opc::interfaces::IPhysicalInputStream* firstStream = nullptr;
    for (std::size_t i = 0; i <= parts.size() && budget > 0; ++i) {
        try {
            opc::interfaces::IPhysicalInputStream* stream = nullptr;
            if (i == parts.size()) {
                stream = package.getContentTypeInputStream();
            } else {
                const std::u16string name = parts[i]->getName();
                if (name.empty() || name.front() != u'/') {
                    fail("a part name without its leading slash");
                }
                (void)package.getPartInfo(name).getDetails();
                stream = parts[i]->getInputStream();
                if (parts[i]->getInputStream() != stream) {
                    fail("a part gave two different input streams");
                }
            }
            if (firstStream == nullptr) {
                firstStream = stream;
            }
            opc::fuzz::readToEnd(*stream, nullptr, 0, budget, nullptr);
            package.closeCurrentInputStream(false);
        } catch (const opc::Exception& error) {
            expectReadMessage(error, "reading a part");
            // The reader must stay usable for the next part.
            package.closeCurrentInputStream(true);
        }
    }
    if (firstStream != nullptr) {
        // Its item was closed when the next one opened: it must say so.
        try {
            char byte = 0;
            firstStream->read(&byte, 1);
            fail("a closed input stream could still be read");
        } catch (const opc::Exception& error) {
            if (error.what() != interleavedMessage) {
                fail(std::string("reading a closed stream raised '") + error.what() + "'");
            }
        }
    }
    try {
        package.close(false);
    } catch (const opc::Exception& error) {
        expectReadMessage(error, "closing");
    }
    if (package.isOpen() || !package.getParts().empty()) {
        fail("a closed package still holds parts");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    opc::fuzz::beginInput();
    try {
        readPackage(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const opc::Exception& error) {
        fail(std::string("opc::Exception escaped the checks: '") + error.what() + "'");
    } catch (const std::exception& error) {
        fail(std::string("exception of type ") + typeid(error).name() + ": '" + error.what() + "'");
    } catch (...) {
        fail("an exception that is not a std::exception");
    }
    opc::fuzz::endInput();
    return 0;
}
