// Helpers shared by the benchmark programs: the sorted file list of a folder
// of parts, whole-file reads, a monotonic clock and the fixed modification
// time that every written item carries, so that outputs compare item by item.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace bench {

// The fixed modification time of every written item: 2024-01-15 10:30:20.
constexpr unsigned fixedYear = 2024, fixedMonth0 = 0, fixedDay = 15, fixedHour = 10, fixedMinute = 30, fixedSecond = 20;

// Pieces in which the drivers hand bytes over.
constexpr std::size_t chunkSize = 65536;

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "error: %s\n", what.c_str());
    std::exit(1);
}

inline void walk(const std::string& root, const std::string& relative, std::vector<std::string>& out) {
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        fail("cannot open folder " + folder);
    }
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = relative.empty() ? name : relative + "/" + name;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            if (::stat((root + "/" + path).c_str(), &info) != 0) {
                fail("cannot stat " + path);
            }
            isFolder = S_ISDIR(info.st_mode);
        }
        if (isFolder) {
            walk(root, path, out);
        } else {
            out.push_back(path);
        }
    }
    ::closedir(dir);
}

// Every file below root, as item names ("a/b.xml"), in byte order.
inline std::vector<std::string> listParts(const std::string& root) {
    std::vector<std::string> names;
    walk(root, "", names);
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string readWhole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("cannot open " + path);
    }
    std::string data;
    struct stat info {};
    ::fstat(fd, &info);
    data.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(fd, &data[done], data.size() - done);
        if (n <= 0) {
            fail("cannot read " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return data;
}

// Calls sink(data, n) for each piece of the file, in pieces of chunkSize.
template <typename Sink> void readPieces(const std::string& path, std::vector<char>& buffer, Sink&& sink) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("cannot open " + path);
    }
    buffer.resize(chunkSize);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            fail("cannot read " + path);
        }
        if (n == 0) {
            break;
        }
        sink(buffer.data(), static_cast<std::size_t>(n));
        // A regular file reads short only at its end.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            break;
        }
    }
    ::close(fd);
}

inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A figure measured inside a program (the floors, with their data already in
// memory): the runner reads this line in place of the whole-process time.
inline void reportInnerSeconds(double seconds) {
    std::printf("inner-seconds %.6f\n", seconds);
}

} // namespace bench
