// A program run as a child process with pipes to its standard input, output
// and error, for the tests in which processes race each other.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace opc {
namespace test {

class ChildProcess {
public:
    // Starts arguments[0] with the arguments; throws when it cannot.
    explicit ChildProcess(std::vector<std::string> arguments) {
        int input[2];
        int output[2];
        int error[2];
        if (::pipe(input) != 0 || ::pipe(output) != 0 || ::pipe(error) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);
        for (const int fd : {input[0], input[1], output[0], output[1], error[0], error[1]}) {
            posix_spawn_file_actions_addclose(&actions, fd);
        }
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        ::close(error[1]);
        toChild = input[1];
        fromChild = output[0];
        errorsOfChild = error[0];
        if (spawned != 0) {
            pid = -1;
            throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(spawned));
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            wait();
        }
        for (const int fd : {toChild, fromChild, errorsOfChild}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    pid_t id() const { return pid; }
    // True when the child writes the byte expected next on its output.
    bool says(char expected) {
        char byte = 0;
        ssize_t n;
        while ((n = ::read(fromChild, &byte, 1)) < 0 && errno == EINTR) {
        }
        return n == 1 && byte == expected;
    }
    void send(char byte) {
        if (::write(toChild, &byte, 1) != 1) {
            throw std::runtime_error("cannot write to the child");
        }
    }
    // Waits for the child's end; its wait status.
    int wait() {
        if (!reaped) {
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            reaped = true;
        }
        return status;
    }
    // Everything the child wrote on its standard error (after wait).
    std::string errors() {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(errorsOfChild, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    bool succeeded() {
        const int result = wait();
        return WIFEXITED(result) && WEXITSTATUS(result) == 0;
    }

private:
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
    int errorsOfChild = -1;
    int status = 0;
    bool reaped = false;
};

} // namespace test
} // namespace opc
