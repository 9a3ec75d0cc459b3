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
#include <sys/stat.h>
#include <unistd.h>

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
                                "A PKG that may not be written (its permissions deny it, or it has no\n"
                                "write bit at all) is refused with \"Permission denied\" and left as it\n"
                                "is: the rename would replace it all the same, since replacing a file\n"
                                "takes only the right to write its folder.\n"
                                "\n"
                                "  --backup SUFFIX  keep the previous file as PKG followed by SUFFIX\n"
                                "  --force          replace a write-protected PKG all the same (for rm it\n"
                                "                   also means what rm --help says)\n";

// The options a command may take; each command names its own.
enum Option : unsigned {
    JsonOption = 1u << 0,
    StoreOption = 1u << 1,
    LevelOption = 1u << 2,
    BackupOption = 1u << 3,
    ContentTypeOption = 1u << 4,
    PruneOption = 1u << 5,
    ForceOption = 1u << 6,
    StrictOption = 1u << 7,
    XmlOption = 1u << 8,
    ExcludeOption = 1u << 9,
    ThreadsOption = 1u << 10,
};

struct OptionSpec {
    Option bit;
    const char* name;  // with its "--"
    const char* value; // what it takes, or null for a flag
    void (*apply)(Arguments&, const std::string& command, const std::string& value);
};

int levelOf(const std::string& command, const std::string& value) {
    if (value.size() != 1 || value[0] < '0' || value[0] > '9') {
        throw UsageError(command, "--level takes a number from 0 to 9, not '" + value + "'");
    }
    return value[0] - '0';
}

unsigned threadsOf(const std::string& command, const std::string& value) {
    if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(value) == 0) {
        throw UsageError(command, "--threads needs a count of threads from 1 to 9999");
    }
    return static_cast<unsigned>(std::stoul(value));
}

void setLevel(Arguments& arguments, const std::string& command, int level) {
    if (arguments.level >= 0 && arguments.level != level) {
        throw UsageError(command, "--store and --level " + std::to_string(arguments.level) + " disagree");
    }
    arguments.level = level;
}

const OptionSpec optionSpecs[] = {
    {JsonOption, "--json", nullptr, [](Arguments& a, const std::string&, const std::string&) { a.json = true; }},
    {StoreOption, "--store", nullptr,
     [](Arguments& a, const std::string& c, const std::string&) { setLevel(a, c, 0); }},
    {LevelOption, "--level", "N",
     [](Arguments& a, const std::string& c, const std::string& v) { setLevel(a, c, levelOf(c, v)); }},
    {BackupOption, "--backup", "SUFFIX",
     [](Arguments& a, const std::string& c, const std::string& v) {
         if (v.empty()) {
             throw UsageError(c, "--backup needs a non-empty SUFFIX, such as .orig");
         }
         a.hasBackup = true;
         a.backup = v;
     }},
    {ContentTypeOption, "--content-type", "TYPE",
     [](Arguments& a, const std::string& c, const std::string& v) {
         if (v.empty() || v.find('/') == std::string::npos) {
             throw UsageError(c, "--content-type needs a TYPE such as image/png, not '" + v + "'");
         }
         a.hasContentType = true;
         a.contentType = v;
     }},
    {PruneOption, "--prune", nullptr, [](Arguments& a, const std::string&, const std::string&) { a.prune = true; }},
    {ForceOption, "--force", nullptr, [](Arguments& a, const std::string&, const std::string&) { a.force = true; }},
    {StrictOption, "--strict", nullptr, [](Arguments& a, const std::string&, const std::string&) { a.strict = true; }},
    {XmlOption, "--xml", nullptr, [](Arguments& a, const std::string&, const std::string&) { a.xml = true; }},
    {ExcludeOption, "--exclude", "PATTERN",
     [](Arguments& a, const std::string&, const std::string& v) { a.excludes.push_back(v); }},
    {ThreadsOption, "--threads", "N",
     [](Arguments& a, const std::string& c, const std::string& v) { a.threads = threadsOf(c, v); }},
};

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

struct Command {
    const char* name;
    const char* synopsis;
    const char* summary;
    const char* description;
    std::size_t minOperands;
    std::size_t maxOperands;
    int packageOperand; // which operand is the package that a change replaces
    unsigned options;
    int (*run)(const Arguments&);
};

const Command commands[] = {
    {"ls", "ls [--json] PKG", "list every part with its sizes, CRC-32, time and content type",
     "Lists every part of PKG with its uncompressed and compressed size,\n"
     "compression method, CRC-32, modification time and content type, in the\n"
     "order the library lists parts. The content-types item [Content_Types].xml\n"
     "comes first, marked as such; a part that gets no content type shows\n"
     "\"(no content type)\".\n"
     "\n"
     "  --json  print the same as JSON: {\"format\": \"opcpkg-ls/1\", \"parts\":\n"
     "          [{\"name\", \"contentTypes\", \"contentType\", \"size\",\n"
     "          \"compressedSize\", \"method\", \"crc32\", \"modified\"}, ...]}.\n"
     "          crc32 is 8 hex digits, modified is ISO 8601 with the offset of\n"
     "          the local time zone (ZIP stores local time), contentType is null\n"
     "          for a part without one. A name that is not valid UTF-8 shows its\n"
     "          bad bytes as U+FFFD and gets \"nameHex\", its bytes in hex.\n",
     1, 1, 0, JsonOption, opcpkg::listParts},
    {"rels", "rels [--json] PKG [PART]", "list relationships and the parts they lead to",
     "Lists the relationships of every relationships part of PKG, the\n"
     "package's own first, or only those of PART ('/' for the package's own):\n"
     "source, Id, Type, Target, TargetMode, and the part an internal target\n"
     "resolves to (relative to its source, percent-encoding undone), marked\n"
     "\"(missing)\" when there is no such part. External targets are left\n"
     "alone.\n"
     "\n"
     "  --json  print the same as JSON: {\"format\": \"opcpkg-rels/1\",\n"
     "          \"relationships\": [{\"source\", \"id\", \"type\", \"target\",\n"
     "          \"targetMode\", \"part\", \"exists\"}, ...]}; part is null for an\n"
     "          external target.\n",
     1, 2, 0, JsonOption, opcpkg::listRelationships},
    {"types", "types [--json] PKG", "list the Defaults and Overrides of [Content_Types].xml",
     "Lists the Default entries (extension and content type) and the Override\n"
     "entries (part name and content type) of PKG's [Content_Types].xml.\n"
     "\n"
     "  --json  print the same as JSON: {\"format\": \"opcpkg-types/1\",\n"
     "          \"defaults\": [{\"extension\", \"contentType\"}, ...],\n"
     "          \"overrides\": [{\"partName\", \"contentType\"}, ...]}\n",
     1, 1, 0, JsonOption, opcpkg::listContentTypes},
    {"cat", "cat PKG PART...", "write parts' bytes to standard output",
     "Writes the bytes of each PART to standard output, one after the other.\n"
     "When a part's bytes do not match the CRC-32 that the archive records,\n"
     "they are written all the same and the command then fails.\n",
     2, unlimited, 0, 0, opcpkg::catParts},
    {"verify", "verify [--strict] PKG", "check every part's data and the package's structure",
     "Reads every part of PKG to its end; the library checks each one's size\n"
     "and CRC-32. Names each damaged part on standard error. Then warns about\n"
     "what a consumer of the package would reject: two part names equal apart\n"
     "from ASCII case, an item name that the archive holds more than once, a\n"
     "part with no content type, an internal relationship whose target does\n"
     "not exist, and a [Content_Types].xml or relationships part that is not\n"
     "well-formed XML. Exits 0 when no part is damaged, warnings or not, and 1\n"
     "when one is.\n"
     "\n"
     "  --strict  exit 1 on warnings too\n",
     1, 1, 0, StrictOption, opcpkg::verifyPackage},
    {"extract", "extract PKG DIR [PART...]", "write parts as files under DIR",
     "Writes every part of PKG, [Content_Types].xml included, or only each\n"
     "PART given, as a file under DIR, which is created when it does not exist.\n"
     "A part whose name would land outside DIR (a '..' component, an absolute\n"
     "name, a path through a symbolic link) is refused, and no file outside DIR\n"
     "is ever touched; the other parts are still written, and the command\n"
     "fails.\n",
     2, unlimited, 0, 0, opcpkg::extractParts},
    {"diff", "diff [--xml] PKG1 PKG2", "show the parts added, removed and changed",
     "Compares two packages part by part: a part only in PKG2 is \"added\", one\n"
     "only in PKG1 \"removed\", one in both whose size or CRC-32 differ\n"
     "\"changed\". Exits 0 when none differ, 1 when some do and 2 on trouble\n"
     "(a package that cannot be read), as diff(1) does.\n"
     "\n"
     "  --xml  also show a line diff of each changed XML part, both sides\n"
     "         indented the same way first\n",
     2, 2, -1, XmlOption, opcpkg::diffPackages},
    {"put",
     "put [--content-type TYPE] [--level N] [--store] [--threads N] [--backup SUFFIX] [--force] PKG PART "
     "FILE [PART FILE]...",
     "add or replace parts",
     "Adds each PART to PKG, or replaces it, with the bytes of its FILE ('-'\n"
     "reads standard input), all in one change. When a new part gets no\n"
     "content type from [Content_Types].xml, a warning says so (the package is\n"
     "still written).\n"
     "\n"
     "  --content-type TYPE  give each PART an Override with content type TYPE\n"
     "  --level N            deflate the new parts at zlib level N, 0 to 9\n"
     "  --store              the same as --level 0\n"
     "  --threads N          deflate on N threads (default: one per core; 1 writes\n"
     "                       the bytes of a single-threaded deflate)\n",
     3, unlimited, 0, ContentTypeOption | LevelOption | StoreOption | ThreadsOption | BackupOption | ForceOption,
     opcpkg::putParts},
    {"rm", "rm [--prune | --force] [--backup SUFFIX] PKG PART...", "delete parts",
     "Deletes the named parts from PKG. An unknown part name, or a pattern\n"
     "that matches no part, is an error, and PKG is then left unchanged. When a\n"
     "relationship targets a part being deleted, rm refuses, names each such\n"
     "relationship and leaves PKG unchanged, unless told what to do:\n"
     "\n"
     "  --prune  also delete those relationships, the parts' Overrides, the\n"
     "           parts' own relationships parts, and the references to the\n"
     "           deleted relationships in their source parts (an element such\n"
     "           as a slide list entry that holds nothing else goes, from any\n"
     "           other element just the reference)\n"
     "  --force  delete just the parts, leaving the relationships dangling\n",
     2, unlimited, 0, PruneOption | ForceOption | BackupOption, opcpkg::removeParts},
    {"mv", "mv [--backup SUFFIX] [--force] PKG PART NEWNAME", "rename a part, its references following",
     "Renames PART to NEWNAME. The part moves raw: its compressed bytes, CRC-32\n"
     "and time are unchanged. Its Override and every relationship that targets\n"
     "it follow the new name; so does its own relationships part, whose\n"
     "relative targets are rewritten when the part changes folder. When the\n"
     "new extension's Default would give the part another content type, it\n"
     "gets an Override with its old one. NEWNAME must not name a part, apart\n"
     "from ASCII case either.\n",
     3, 3, 0, BackupOption | ForceOption, opcpkg::movePart},
    {"pack", "pack [--exclude PATTERN]... [--level N] [--store] [--threads N] [--backup SUFFIX] [--force] DIR PKG",
     "make a new package from a folder",
     "Makes the package PKG from the files under DIR, which must hold\n"
     "[Content_Types].xml; each file becomes the part of its relative path.\n"
     "Symbolic links and special files are skipped with a warning, and so is\n"
     "nothing else: a file that gets no content type from [Content_Types].xml\n"
     "is packed with a warning. An existing PKG is replaced.\n"
     "\n"
     "  --exclude PATTERN  leave out the files and folders that the shell\n"
     "                     pattern matches: a PATTERN without '/' is matched\n"
     "                     against each name ('.DS_Store', '*~'), one with '/'\n"
     "                     against the whole path under DIR; may be repeated\n"
     "  --level N          deflate the parts at zlib level N, 0 to 9\n"
     "  --store            the same as --level 0\n"
     "  --threads N        deflate on N threads (default: one per core; 1 writes\n"
     "                     the bytes of a single-threaded deflate)\n",
     2, 2, 1, ExcludeOption | LevelOption | StoreOption | ThreadsOption | BackupOption | ForceOption,
     opcpkg::packFolder},
};

const char* const patternNotes = "PART may also be a quoted shell pattern such as 'word/*.xml' ('*' and '?'\n"
                                 "do not match '/'); it is taken as a name first, so '[Content_Types].xml'\n"
                                 "names that part. A pattern that matches no part is an error.\n";

const Command* findCommand(const std::string& name) {
    for (const Command& command : commands) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

// A changing command leaves a package file alone that the user may not
// write, as zip does: the library would replace it, since a rename needs
// only the folder's permission. A file with no write bit counts as
// protected for root too, for whom access() allows everything.
void refuseWriteProtectedPackage(const Command& command, const Arguments& arguments) {
    const bool changes = (command.options & BackupOption) != 0;
    if (!changes || arguments.force || command.packageOperand < 0 ||
        static_cast<std::size_t>(command.packageOperand) >= arguments.operands.size()) {
        return;
    }
    const std::string& path = arguments.operands[static_cast<std::size_t>(command.packageOperand)];
    struct stat info {};
    if (path == "-" || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return; // a new package, or one the command itself reports on
    }
    if (::access(path.c_str(), W_OK) != 0 || (info.st_mode & 0222) == 0) {
        throw opcpkg::Failure(path, "Permission denied: the package file is write-protected (--force replaces it "
                                    "all the same)");
    }
}

bool takesPatterns(const Command& command) {
    const std::string name = command.name;
    return name == "rm" || name == "cat" || name == "extract";
}

void printToolHelp(std::FILE* out) {
    std::fprintf(out, "Usage: opcpkg [--help] [--version] COMMAND [ARGS]\n"
                      "\n"
                      "Looks inside and changes Open Packaging Conventions packages: the ZIP\n"
                      "files behind .docx, .xlsx, .pptx, .3mf and .nupkg.\n"
                      "\n"
                      "Commands:\n");
    for (const Command& command : commands) {
        std::fprintf(out, "  %-8s %s\n", command.name, command.summary);
    }
    std::fprintf(out,
                 "\n%s\n"
                 "Exit status: 0 success, 1 failure, 2 usage error (diff: 0 the same,\n"
                 "1 different, 2 trouble).\n"
                 "Run 'opcpkg COMMAND --help' for the options of a command.\n",
                 commonNotes);
}

void printCommandHelp(const Command& command) {
    std::printf("Usage: opcpkg %s\n\n%s", command.synopsis, command.description);
    if (takesPatterns(command)) {
        std::printf("\n%s", patternNotes);
    }
    if ((command.options & BackupOption) != 0) {
        std::printf("\n%s", changeNotes);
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
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument == "--help" || argument == "-h") {
            help = true;
            continue;
        }
        const OptionSpec* matched = nullptr;
        for (const OptionSpec& candidate : optionSpecs) {
            const std::size_t length = std::strlen(candidate.name);
            if ((command.options & candidate.bit) != 0 && argument.compare(0, length, candidate.name) == 0 &&
                (argument.size() == length || (candidate.value != nullptr && argument[length] == '='))) {
                matched = &candidate;
                break;
            }
        }
        if (matched == nullptr) {
            throw UsageError(command.name, "unknown option '" + argument + "'");
        }
        std::string value;
        if (matched->value != nullptr) {
            const std::size_t length = std::strlen(matched->name);
            if (argument.size() > length) {
                value = argument.substr(length + 1);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                throw UsageError(command.name, std::string(matched->name) + " needs a " + matched->value);
            }
        }
        matched->apply(arguments, command.name, value);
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
    if (arguments.prune && arguments.force) {
        throw UsageError(command.name, "--prune and --force exclude each other");
    }
    if (arguments.hasBackup && command.packageOperand >= 0 &&
        arguments.operands[static_cast<std::size_t>(command.packageOperand)] == "-") {
        throw UsageError(command.name, "--backup needs a package file; with '-' no file is replaced");
    }
    return arguments;
}

// diff keeps 1 for "the packages differ".
int troubleStatus(const Command& command) {
    return std::string(command.name) == "diff" ? 2 : 1;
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
        refuseWriteProtectedPackage(*command, arguments);
        return command->run(arguments);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "opcpkg: %s: %s\nTry 'opcpkg %s --help'.\n", error.command().c_str(), error.what(),
                     error.command().c_str());
        return 2;
    } catch (const opcpkg::Failure& error) {
        std::fprintf(stderr, "opcpkg: %s: %s\n", error.subject().c_str(), error.what());
        return troubleStatus(*command);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "opcpkg: %s: %s\n", command->name, opcpkg::describeFailure(error).c_str());
        return troubleStatus(*command);
    }
}
