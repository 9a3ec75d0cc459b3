// libzip on the benchmark's operations, deflating at level 6 so that the work
// is the same as this library's.
//
//   opcbench_libzip list|read PACKAGE
//   opcbench_libzip write PARTS OUT
//   opcbench_libzip replace PACKAGE PARTNAME FILE
//   opcbench_libzip delete PACKAGE PARTNAME
//   opcbench_libzip pipe-list < PACKAGE
#include "BenchCommon.h"

#include <zip.h>

#include <ctime>
#include <utility>

namespace {

// Performs one archive operation per run through libzip and prints a short total. Changes made by
// write, replace and delete are only recorded at first; libzip reads the sources, compresses and
// writes the result when the archive is closed, so most of their cost and many of their errors
// appear there. Added or replaced items go through the same step that sets compression and time,
// while listing and reading end by discarding the handle, which writes nothing. The time is built
// as local time, matching how libzip stores it.
std::time_t fixedTime() {
    std::tm time{};
    time.tm_year = static_cast<int>(bench::fixedYear) - 1900;
    time.tm_mon = static_cast<int>(bench::fixedMonth0);
    time.tm_mday = static_cast<int>(bench::fixedDay);
    time.tm_hour = static_cast<int>(bench::fixedHour);
    time.tm_min = static_cast<int>(bench::fixedMinute);
    time.tm_sec = static_cast<int>(bench::fixedSecond);
    time.tm_isdst = -1;
    return std::mktime(&time);
}

zip_t* openArchive(const char* path, int flags) {
    int error = 0;
    zip_t* archive = zip_open(path, flags, &error);
    if (archive == nullptr) {
        bench::fail(std::string("cannot open ") + path);
    }
    return archive;
}

void list(zip_t* archive) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    // Adding fields of each entry makes the listing use the metadata and gives a figure to compare
    // between runs. The unsigned sum may wrap without harm.
    std::uint64_t sum = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) {
            bench::fail("cannot stat entry");
        }
        sum += stat.crc + stat.size + static_cast<std::uint64_t>(stat.mtime) + stat.comp_method;
    }
    std::printf("parts %lld sum %llu\n", static_cast<long long>(count), static_cast<unsigned long long>(sum));
}

// To be called after an item is added or replaced, with an index already checked to be
// non-negative. Without the time set here, the item would carry the modification time of its
// source file.
void setDeflate(zip_t* archive, zip_int64_t index) {
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), fixedTime(), 0) != 0) {
        bench::fail("cannot set compression");
    }
}

zip_source_t* fileSource(zip_t* archive, const std::string& path) {
    // Start 0 and length -1 take the whole file. The contents are read while zip_close runs, so
    // the file must stay in place and unchanged until then. A successful add or replace passes
    // ownership of the source to the archive.
    zip_source_t* source = zip_source_file(archive, path.c_str(), 0, -1);
    if (source == nullptr) {
        bench::fail("cannot make source " + path);
    }
    return source;
}

void closeArchive(zip_t* archive) {
    // After a failed close the handle is still valid, which is what allows zip_strerror to be
    // called on it.
    if (zip_close(archive) != 0) {
        bench::fail(std::string("cannot close: ") + zip_strerror(archive));
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string op = argc > 1 ? argv[1] : "";
    if (op == "list" && argc == 3) {
        zip_t* archive = openArchive(argv[2], ZIP_RDONLY);
        list(archive);
        zip_discard(archive);
    } else if (op == "read" && argc == 3) {
        zip_t* archive = openArchive(argv[2], ZIP_RDONLY);
        const zip_int64_t count = zip_get_num_entries(archive, 0);
        std::vector<std::pair<std::string, zip_uint64_t>> names;
        for (zip_int64_t i = 0; i < count; ++i) {
            // Keeps the index beside the name, so that after sorting by name each item can still
            // be opened directly, without a lookup.
            names.emplace_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0), static_cast<zip_uint64_t>(i));
        }
        std::sort(names.begin(), names.end());
        std::vector<char> buffer(bench::chunkSize);
        std::uint64_t total = 0;
        for (const auto& entry : names) {
            zip_file_t* file = zip_fopen_index(archive, entry.second, 0);
            if (file == nullptr) {
                bench::fail("cannot open " + entry.first);
            }
            for (;;) {
                // Reading on until 0 matters: libzip compares the CRC-32 at the end of the data
                // and reports a mismatch as a negative result.
                const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
                if (n < 0) {
                    bench::fail("cannot read " + entry.first);
                }
                if (n == 0) {
                    break;
                }
                total += static_cast<std::uint64_t>(n);
            }
            zip_fclose(file);
        }
        std::printf("parts %zu bytes %llu\n", names.size(), static_cast<unsigned long long>(total));
        zip_discard(archive);
    } else if (op == "write" && argc == 4) {
        const std::vector<std::string> names = bench::listParts(argv[2]);
        // With both flags a missing file is accepted and an existing archive counts as empty, so
        // old items do not carry over.
        zip_t* archive = openArchive(argv[3], ZIP_CREATE | ZIP_TRUNCATE);
        for (const std::string& name : names) {
            const zip_int64_t index =
                zip_file_add(archive, name.c_str(), fileSource(archive, std::string(argv[2]) + "/" + name), 0);
            if (index < 0) {
                bench::fail("cannot add " + name);
            }
            setDeflate(archive, index);
        }
        closeArchive(archive);
        std::printf("parts %zu\n", names.size());
    } else if (op == "replace" && argc == 5) {
        zip_t* archive = openArchive(argv[2], 0);
        const zip_int64_t index = zip_name_locate(archive, argv[3], 0);
        // The index test comes first and short-circuits, so a name that was not found is not cast
        // to a huge unsigned index.
        if (index < 0 ||
            zip_file_replace(archive, static_cast<zip_uint64_t>(index), fileSource(archive, argv[4]), 0) != 0) {
            bench::fail("cannot replace");
        }
        setDeflate(archive, index);
        closeArchive(archive);
        std::printf("replaced %s\n", argv[3]);
    } else if (op == "delete" && argc == 4) {
        zip_t* archive = openArchive(argv[2], 0);
        const zip_int64_t index = zip_name_locate(archive, argv[3], 0);
        if (index < 0 || zip_delete(archive, static_cast<zip_uint64_t>(index)) != 0) {
            bench::fail("cannot delete");
        }
        // The deletion takes effect on disk only here, when libzip writes the archive without the
        // item.
        closeArchive(archive);
        std::printf("deleted %s\n", argv[3]);
    } else if (op == "pipe-list" && argc == 2) {
        // A pipe cannot seek: libzip reads it whole into memory first.
        std::string data;
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t n = ::read(0, buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            data.append(buffer.data(), static_cast<std::size_t>(n));
        }
        zip_error_t error;
        zip_error_init(&error);
        // The 0 tells libzip not to free the buffer. The source reads straight from data, so the
        // string must stay alive and unchanged until the archive is discarded below.
        zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
        // On success the archive takes over the source, so discarding the archive releases both. A
        // null source skips the open and ends in the same error message.
        zip_t* archive = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
        if (archive == nullptr) {
            bench::fail("cannot open the piped package");
        }
        list(archive);
        zip_discard(archive);
    } else {
        bench::fail("usage: opcbench_libzip list|read|write|replace|delete|pipe-list ...");
    }
    return 0;
}
