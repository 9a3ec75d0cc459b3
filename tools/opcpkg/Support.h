// Small pieces the opcpkg commands share: their two kinds of failure, part
// names, UTF-8, JSON and hex text, and the progress line.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace opcpkg {

// A failure of the work itself: "opcpkg: <what>: <why>", exit status 1.
class Failure : public std::runtime_error {
public:
    Failure(std::string what, const std::string& why) : std::runtime_error(why), subjectText(std::move(what)) {}
    const std::string& subject() const { return subjectText; }

private:
    std::string subjectText;
};

// The line that says what failed and why: what() of any failure, and for an
// opc::Exception its cause after it ("Could not open source package: not a
// ZIP archive").
std::string describeFailure(const std::exception& error);

// A command line that makes no sense: "opcpkg: <command>: <why>", exit status 2.
class UsageError : public std::runtime_error {
public:
    UsageError(std::string command, const std::string& why) : std::runtime_error(why), cmd(std::move(command)) {}
    const std::string& command() const { return cmd; }

private:
    std::string cmd;
};

// The part name an argument stands for: "word/document.xml" and
// "/word/document.xml" both give "/word/document.xml".
std::u16string partNameOf(const std::string& argument);

// How text that comes from a package (or from the command line) is written
// out. Such text is whoever made the package's: a control character in it
// could move the terminal's cursor, recolour it, forge a line of output or
// send a terminal a command (ESC, and CSI, the C1 character U+009B).
enum class Escape {
    // Valid UTF-8 as it is, but each control character of C0 (tab and
    // newline too: inside a field they would forge columns and lines), DEL
    // and each byte that is not part of valid UTF-8 as \xNN, and each C1
    // character (U+0080..U+009F) as \u00NN.
    Terminal,
    // The contents of a JSON string: '"' and '\\' escaped, C0, DEL and C1
    // as \u00nn, so that it decodes to exactly the text; a byte that is not
    // part of valid UTF-8 becomes U+FFFD, as JSON must be Unicode.
    Json,
};

// text escaped the given way: the one place where what is shown of a
// package's text is decided, for every listing, message and JSON string.
std::string escaped(const std::string& text, Escape style);

// Text from a package as it may reach a terminal: escaped(text, Terminal).
std::string printable(const std::string& text);
// The same, taking text's bytes for the result when there is nothing to
// escape (nearly always), so that no copy is made.
std::string printable(std::string&& text);
// A part name the same way.
std::string printable(const std::u16string& name);

// How a package argument is named in messages.
std::string packageLabel(const std::string& argument);

// The item name of the content-types part, with its leading "/".
const std::u16string& contentTypesPartName();

// True when bytes are valid UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF).
bool isValidUtf8(const std::string& bytes);

// A JSON string literal of bytes, escaped(bytes, Json) in quotes: valid
// UTF-8 whatever they are.
std::string jsonString(const std::string& bytes);

// Bytes as lower-case hex digits.
std::string hexOf(const std::string& bytes);

// Set while a progress line is on the screen, for a signal handler that
// must erase it.
extern volatile std::sig_atomic_t progressLineOnScreen;

// A one-line progress display on standard error. It shows only when standard
// error is a terminal and the work is larger than a few megabytes, and it is
// erased when the work is done.
class Progress {
public:
    explicit Progress(std::string label);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(std::uint64_t done, std::uint64_t total);
    // False when standard error is no terminal: the line never shows, and
    // the total need not be worked out.
    bool canShow() const { return terminal; }
    // Erases the line; later updates may show it again.
    void finish();

private:
    std::string label;
    bool terminal;
    bool shown = false;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastDrawn;
};

} // namespace opcpkg
