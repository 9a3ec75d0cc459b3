// opcpkg: look inside and change OPC packages (.docx, .xlsx, .pptx, .3mf,
// .nupkg ...) from a shell, through libqxopczippackage's public API.
#include "Commands.h"
#include "Support.h"

#include <opc/core/TempfileGuard.h>
#include <opc/zippackage/Version.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

namespace {

using opcpkg::Arguments;
using opcpkg::UsageError;

const char* const commonNotes = "PKG '-' reads the package from standard input; a changing command then\n"
                                "writes the new package to standard output, and nothing at all when the\n"
                                "change fails. PART is a part name such as /word/document.xml; the\n"
                                "leading '/' may be left out.\n";

const char* const changeNotes = "The package file is never edited in place: the new package is built in a\n"
                                "temporary file beside it, every untouched part is carried over raw (its\n"
                                "compressed bytes unchanged), and once on disk it takes PKG's place in one\n"
                                "rename. A failed change leaves PKG as it was; a change refused because\n"
                                "another program changed PKG meanwhile says so and exits 1.\n"
                                "\n"
                                "  --backup SUFFIX  keep the previous file as PKG followed by SUFFIX\n";

struct Command {
    const char* name;
    const char* synopsis;
    const char* summary;
    const char* description;
    std::size_t minOperands;
    std::size_t maxOperands;
    int packageOperand; // which operand is PKG
    bool json;
    bool store;
    bool backup;
    int (*run)(const Arguments&);
};

const Command commands[] = {
    {"ls", "ls [--json] PKG", "list every part with its size, method, CRC-32 and time",
     "Lists every part of PKG with its uncompressed size, compression method,\n"
     "CRC-32 and modification time, in the order the library lists parts. The\n"
     "content-types item [Content_Types].xml comes first, marked as such.\n"
     "\n"
     "  --json  print the same as JSON: {\"parts\": [{\"name\", \"contentTypes\",\n"
     "          \"size\", \"method\", \"crc32\", \"modified\"}, ...]}\n",
     1, 1, 0, true, false, false, opcpkg::listParts},
    {"cat", "cat PKG PART", "write a part's bytes to standard output",
     "Writes the bytes of PART to standard output. When they do not match the\n"
     "CRC-32 that the archive records, the bytes are written all the same and\n"
     "the command then fails.\n",
     2, 2, 0, false, false, false, opcpkg::catPart},
    {"verify", "verify PKG", "read every part and check its CRC-32",
     "Reads every part of PKG to its end and checks its size and CRC-32. Names\n"
     "each damaged part on standard error; exits 0 only when all are sound.\n",
     1, 1, 0, false, false, false, opcpkg::verifyPackage},
    {"extract", "extract PKG DIR", "write every part under DIR",
     "Writes every part of PKG, [Content_Types].xml included, as a file under\n"
     "DIR, which is created when it does not exist. A part whose name would\n"
     "land outside DIR (a '..' component, an absolute name, a path through a\n"
     "symbolic link) is refused, and no file outside DIR is ever touched; the\n"
     "other parts are still written, and the command fails.\n",
     2, 2, 0, false, false, false, opcpkg::extractParts},
    {"put", "put [--store] [--threads N] [--backup SUFFIX] PKG PART FILE", "add or replace a part",
     "Adds PART to PKG, or replaces it, with the bytes of FILE ('-' reads\n"
     "standard input). [Content_Types].xml is not edited: when a new part's\n"
     "extension has neither a Default nor an Override there, a warning says so\n"
     "(the package is still written).\n"
     "\n"
     "  --store          write the part without compression (deflate at level 0)\n"
     "  --threads N      deflate on N threads (default: one per core; 1 writes\n"
     "                   the bytes of a single-threaded deflate)\n",
     3, 3, 0, false, true, true, opcpkg::putPart},
    {"rm", "rm [--backup SUFFIX] PKG PART...", "delete parts",
     "Deletes the named parts from PKG. An unknown part name is an error, and\n"
     "PKG is then left unchanged.\n",
     2, std::numeric_limits<std::size_t>::max(), 0, false, false, true, opcpkg::removeParts},
    {"pack", "pack [--store] [--threads N] [--backup SUFFIX] DIR PKG", "make a new package from a folder",
     "Makes the package PKG from the files under DIR, which must hold\n"
     "[Content_Types].xml; each file becomes the part of its relative path.\n"
     "Symbolic links and special files are skipped with a warning. An existing\n"
     "PKG is replaced.\n"
     "\n"
     "  --store          write the parts without compression (deflate at level 0)\n"
     "  --threads N      deflate on N threads (default: one per core; 1 writes\n"
     "                   the bytes of a single-threaded deflate)\n",
     2, 2, 1, false, true, true, opcpkg::packFolder},
};

const Command* findCommand(const std::string& name) {
    for (const Command& command : commands) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

void printToolHelp(std::FILE* out) {
    std::fprintf(out, "Usage: opcpkg [--help] [--version] COMMAND [ARGS]\n"
                      "\n"
                      "Looks inside and changes Open Packaging Conventions packages: the ZIP\n"
                      "files behind .docx, .xlsx, .pptx, .3mf and .nupkg.\n"
                      "\n"
                      "Commands:\n");
    for (const Command& command : commands) {
        std::fprintf(out, "  %-46s %s\n", command.synopsis, command.summary);
    }
    std::fprintf(out,
                 "\n%s\n"
                 "Exit status: 0 success, 1 failure, 2 usage error.\n"
                 "Run 'opcpkg COMMAND --help' for the options of a command.\n",
                 commonNotes);
}

void printCommandHelp(const Command& command) {
    std::printf("Usage: opcpkg %s\n\n%s", command.synopsis, command.description);
    if (command.backup) {
        std::printf("%s", changeNotes);
    }
    std::printf("\n%s", commonNotes);
}

Arguments parseArguments(const Command& command, int argc, char** argv, bool& help) {
    Arguments arguments;
    bool optionsEnded = false;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            arguments.operands.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--help" || argument == "-h") {
            help = true;
        } else if (command.json && argument == "--json") {
            arguments.json = true;
        } else if (command.store && argument == "--store") {
            arguments.store = true;
        } else if (command.store && (argument == "--threads" || argument.compare(0, 10, "--threads=") == 0)) {
            const std::string count = argument == "--threads" ? (i + 1 < argc ? argv[++i] : "") : argument.substr(10);
            if (count.empty() || count.size() > 4 || count.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(count) == 0) {
                throw UsageError(command.name, "--threads needs a count of threads from 1 to 9999");
            }
            arguments.threads = static_cast<unsigned>(std::stoul(count));
        } else if (command.backup && argument == "--backup") {
            if (i + 1 >= argc) {
                throw UsageError(command.name, "--backup needs a SUFFIX");
            }
            arguments.hasBackup = true;
            arguments.backup = argv[++i];
        } else if (command.backup && argument.compare(0, 9, "--backup=") == 0) {
            arguments.hasBackup = true;
            arguments.backup = argument.substr(9);
        } else {
            throw UsageError(command.name, "unknown option '" + argument + "'");
        }
    }
    if (help) {
        return arguments;
    }
    if (arguments.operands.size() < command.minOperands) {
        throw UsageError(command.name, "missing operand; usage: opcpkg " + std::string(command.synopsis));
    }
    if (arguments.operands.size() > command.maxOperands) {
        throw UsageError(command.name, "unexpected operand '" + arguments.operands[command.maxOperands] + "'");
    }
    if (arguments.hasBackup && arguments.backup.empty()) {
        throw UsageError(command.name, "--backup needs a non-empty SUFFIX, such as .orig");
    }
    if (arguments.hasBackup && arguments.operands[static_cast<std::size_t>(command.packageOperand)] == "-") {
        throw UsageError(command.name, "--backup needs a package file; with '-' no file is replaced");
    }
    return arguments;
}

// Interrupted or told to stop, the tool removes the temporary files of the
// change under way before the signal ends it; PKG stays as it was.
extern "C" void removeTemporaryFilesAndDie(int signalNumber) {
    opc::util::removeTemporaryFilesNow();
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

void removeTemporaryFilesOnSignals() {
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        // A signal ignored by whoever started the tool (nohup) stays ignored.
        if (sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = removeTemporaryFilesAndDie;
        sigemptyset(&action.sa_mask);
        sigaction(signalNumber, &action, nullptr);
    }
}

} // namespace

int main(int argc, char** argv) {
    removeTemporaryFilesOnSignals();
    if (argc < 2) {
        printToolHelp(stderr);
        return 2;
    }
    const std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "help") {
        if (first == "help" && argc > 2) {
            if (const Command* command = findCommand(argv[2])) {
                printCommandHelp(*command);
                return 0;
            }
            std::fprintf(stderr, "opcpkg: %s: unknown command\nTry 'opcpkg --help'.\n", argv[2]);
            return 2;
        }
        printToolHelp(stdout);
        return 0;
    }
    if (first == "--version") {
        std::printf("opcpkg (libqxopczippackage) %s\n", libqxopczippackage_version);
        return 0;
    }
    const Command* command = findCommand(first);
    if (command == nullptr) {
        std::fprintf(stderr, "opcpkg: %s: unknown command\nTry 'opcpkg --help'.\n", first.c_str());
        return 2;
    }
    try {
        bool help = false;
        const Arguments arguments = parseArguments(*command, argc, argv, help);
        if (help) {
            printCommandHelp(*command);
            return 0;
        }
        return command->run(arguments);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "opcpkg: %s: %s\nTry 'opcpkg %s --help'.\n", error.command().c_str(), error.what(),
                     error.command().c_str());
        return 2;
    } catch (const opcpkg::Failure& error) {
        std::fprintf(stderr, "opcpkg: %s: %s\n", error.subject().c_str(), error.what());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "opcpkg: %s: %s\n", command->name, error.what());
        return 1;
    }
}
