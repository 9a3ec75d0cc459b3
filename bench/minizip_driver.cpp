// The straightforward use of minizip's calls doing the benchmark's work, with
// minizip's own (stdio) file layer: the reference that the check step compares
// this library's output against, and a peer in the tables.
//
//   opcbench_minizip list|read PACKAGE
//   opcbench_minizip write PARTS OUT
//   opcbench_minizip replace PACKAGE PARTNAME FILE
//   opcbench_minizip delete PACKAGE PARTNAME
//
// Listing visits every local header (an open and close of each item, which
// also gives its level) and keeps each item's position, so that reading goes
// straight to it. A commit writes the new item first, then copies the other
// items raw in name order, and replaces the package file durably.
#include "BenchCommon.h"

#include <unzip.h>
#include <zip.h>

#include <map>
#include <memory>

namespace {

// What a later step needs to reach and reproduce an item without searching the directory again:
// listItems fills it, copyRaw and the read loop in main use it.
struct Item {
    unz_file_info64 info;
    unz64_file_pos position;
    // Derived by minizip from bits 1 and 2 of the item's flags, since deflate data does not record
    // the level used: 2 gives 9, 4 gives 2, 6 gives 1, and 0 gives 6. It is therefore a class of
    // level, not the exact number the writer chose.
    int level;
};

using Items = std::map<std::string, Item>;

// Walks the central directory once and returns the items keyed by name, so every later loop runs
// in name order rather than archive order. If a name occurs twice, the later entry overwrites the
// earlier one and the item counts once.
Items listItems(unzFile file) {
    Items items;
    char name[1024];
    int result = unzGoToFirstFile(file);
    while (result == UNZ_OK) {
        Item item{};
        if (unzGetCurrentFileInfo64(file, &item.info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
            bench::fail("cannot read entry");
        }
        int method = 0;
        // No data is read here. Opening makes minizip check the local header against the directory
        // entry and is the call that hands out the level; the item is closed at once because only
        // one can be open per handle.
        if (unzOpenCurrentFile2(file, &method, &item.level, 0) != UNZ_OK || unzCloseCurrentFile(file) != UNZ_OK) {
            bench::fail("cannot open item");
        }
        // The position belongs to the directory entry, not the data, so it must be taken before
        // unzGoToNextFile moves on.
        unzGetFilePos64(file, &item.position);
        items[name] = item;
        result = unzGoToNextFile(file);
    }
    // The loop also stops on a damaged entry, so only the end-of-list code proves that the whole
    // directory was seen.
    if (result != UNZ_END_OF_LIST_OF_FILE) {
        bench::fail("cannot walk the directory");
    }
    return items;
}

// Carries an item's time and attributes over to the writer's structure. dosDate stays zero from
// the initialiser, which makes minizip pack the time from tmz_date; months count from 0 on both
// sides, so the fields copy across unchanged.
zip_fileinfo fileInfoFrom(const unz_file_info64& info) {
    zip_fileinfo fileInfo{};
    fileInfo.tmz_date.tm_sec = info.tmu_date.tm_sec;
    fileInfo.tmz_date.tm_min = info.tmu_date.tm_min;
    fileInfo.tmz_date.tm_hour = info.tmu_date.tm_hour;
    fileInfo.tmz_date.tm_mday = info.tmu_date.tm_mday;
    fileInfo.tmz_date.tm_mon = info.tmu_date.tm_mon;
    fileInfo.tmz_date.tm_year = info.tmu_date.tm_year;
    fileInfo.internal_fa = info.internal_fa;
    fileInfo.external_fa = info.external_fa;
    return fileInfo;
}

// One constant time for every item of a fresh archive, so that the clock and the source files'
// dates do not make two runs differ.
zip_fileinfo fixedFileInfo() {
    zip_fileinfo fileInfo{};
    fileInfo.tmz_date.tm_sec = bench::fixedSecond;
    fileInfo.tmz_date.tm_min = bench::fixedMinute;
    fileInfo.tmz_date.tm_hour = bench::fixedHour;
    fileInfo.tmz_date.tm_mday = bench::fixedDay;
    fileInfo.tmz_date.tm_mon = bench::fixedMonth0;
    fileInfo.tmz_date.tm_year = bench::fixedYear;
    return fileInfo;
}

void writeNewItem(zipFile out, const std::string& name, const zip_fileinfo& fileInfo, int level,
                  const std::string& source, std::vector<char>& buffer, unsigned long versionMadeBy = 0) {
    // The negative window size asks zlib for bare deflate data without its own header and trailer,
    // as ZIP stores it. The high byte of versionMadeBy names the host system that gives
    // external_fa its meaning: 0x0314 is host 3 (Unix), version 2.0. A replaced part therefore
    // passes its old value along with its old attributes.
    if (zipOpenNewFileInZip4_64(out, name.c_str(), &fileInfo, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, level, 0,
                                -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, versionMadeBy, 0,
                                0) != ZIP_OK) {
        bench::fail("cannot open new item " + name);
    }
    bench::readPieces(source, buffer, [&](const char* data, std::size_t n) {
        if (zipWriteInFileInZip(out, data, static_cast<unsigned>(n)) != ZIP_OK) {
            bench::fail("cannot write " + name);
        }
    });
    if (zipCloseFileInZip(out) != ZIP_OK) {
        bench::fail("cannot close " + name);
    }
}

void copyRaw(unzFile in, zipFile out, const std::string& name, Item& item, std::vector<char>& buffer) {
    if (unzGoToFilePos64(in, &item.position) != UNZ_OK) {
        bench::fail("cannot locate " + name);
    }
    int method = 0;
    int level = 0;
    // The final 1 opens the item raw: the reads below return the compressed bytes as stored, with
    // no inflating.
    if (unzOpenCurrentFile2(in, &method, &level, 1) != UNZ_OK) {
        bench::fail("cannot open " + name);
    }
    const zip_fileinfo fileInfo = fileInfoFrom(item.info);
    // The 1 after the level is the writer's raw flag, matching the raw read. The mask 0x801 keeps
    // bit 0 (encrypted) and bit 11 (UTF-8 name); minizip sets the level bits again from
    // item.level, so level 9 becomes 2. Bit 3, the trailing data descriptor, is dropped because
    // minizip goes back and fills in the local header on closing.
    if (zipOpenNewFileInZip4_64(out, name.c_str(), &fileInfo, nullptr, 0, nullptr, 0, nullptr,
                                static_cast<int>(item.info.compression_method), item.level, 1, -MAX_WBITS,
                                DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, item.info.version,
                                item.info.flag & 0x801, 0) != ZIP_OK) {
        bench::fail("cannot open copy of " + name);
    }
    // Needed on every path: in a delete no new item is written first, so the buffer arrives empty,
    // and a read of length 0 would look like the end of the item.
    buffer.resize(bench::chunkSize);
    for (;;) {
        const int n = unzReadCurrentFile(in, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n < 0) {
            bench::fail("cannot read " + name);
        }
        if (n == 0) {
            break;
        }
        if (zipWriteInFileInZip(out, buffer.data(), static_cast<unsigned>(n)) != ZIP_OK) {
            bench::fail("cannot write copy of " + name);
        }
    }
    // The writer saw only compressed bytes, so it cannot work out the original size and CRC; both
    // come from the source's directory entry.
    if (zipCloseFileInZipRaw64(out, item.info.uncompressed_size, item.info.crc) != ZIP_OK ||
        unzCloseCurrentFile(in) != UNZ_OK) {
        bench::fail("cannot close copy of " + name);
    }
}

void copyFileDurably(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) {
        bench::fail("cannot copy to " + to);
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            bench::fail("cannot read " + from);
        }
        if (n == 0) {
            break;
        }
        // A short write counts as a failure and is not resumed.
        if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) {
            bench::fail("cannot write " + to);
        }
    }
    // The flush has to come before close, while the descriptor is still valid; commit removes its
    // backup only after this function returns.
    if (::fsync(out) != 0 || ::close(out) != 0) {
        bench::fail("cannot flush " + to);
    }
    ::close(in);
}

// Writes the new archive (the rewritten part first, then raw copies) and puts
// it in place of the package: backup, copy, flush, remove the backup.
void commit(const std::string& path, const std::string& replaced, const std::string& newData) {
    unzFile in = unzOpen64(path.c_str());
    if (in == nullptr) {
        bench::fail("cannot open " + path);
    }
    // Taken before anything is written, since the loop below needs the stored positions and the
    // replaced item its old time, attributes and level.
    Items items = listItems(in);
    const char* folder = std::getenv("TMPDIR");
    std::string temp = std::string(folder != nullptr && *folder ? folder : "/tmp") + "/opcbench-XXXXXX";
    const int fd = ::mkstemp(&temp[0]);
    ::close(fd);
    zipFile out = zipOpen64(temp.c_str(), APPEND_STATUS_CREATE);
    std::vector<char> buffer;
    const auto found = items.find(replaced);
    if (found == items.end()) {
        bench::fail("no item " + replaced);
    }
    // An empty newData means delete: nothing is written for the part, and the erase below keeps it
    // out of the raw copies.
    if (!newData.empty()) {
        // A part written anew keeps its time, attributes, level and host.
        writeNewItem(out, replaced, fileInfoFrom(found->second.info), found->second.level, newData, buffer,
                     found->second.info.version);
    }
    // Must follow writeNewItem, which still reads through found; without it the old item would be
    // copied in beside the new one.
    items.erase(found);
    for (auto& entry : items) {
        copyRaw(in, out, entry.first, entry.second, buffer);
    }
    // zipClose writes the central directory, so the temporary file is a complete archive only from
    // here on.
    if (zipClose(out, nullptr) != ZIP_OK || unzClose(in) != UNZ_OK) {
        bench::fail("cannot close the archives");
    }
    const std::string backup = path + ".bak";
    // The old package stays whole under the .bak name while the new one is written; rename
    // replaces an earlier .bak.
    if (::rename(path.c_str(), backup.c_str()) != 0) {
        bench::fail("cannot move " + path);
    }
    // A copy rather than a rename, because the temporary folder may be on another file system,
    // which rename cannot cross.
    copyFileDurably(temp, path);
    const std::string parent = path.rfind('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dir);
    ::close(dir);
    ::unlink(backup.c_str());
    ::unlink(temp.c_str());
}

} // namespace

int main(int argc, char** argv) {
    const std::string op = argc > 1 ? argv[1] : "";
    if ((op == "list" || op == "read") && argc == 3) {
        unzFile file = unzOpen64(argv[2]);
        if (file == nullptr) {
            bench::fail("cannot open package");
        }
        Items items = listItems(file);
        std::uint64_t sum = 0;
        for (const auto& entry : items) {
            // Adds the same four fields as listAll in opc_driver.cpp. Addition makes the result
            // independent of the order of the items.
            sum += entry.second.info.crc + entry.second.info.uncompressed_size + entry.second.info.dosDate +
                   entry.second.info.compression_method;
        }
        if (op == "list") {
            std::printf("parts %zu sum %llu\n", items.size(), static_cast<unsigned long long>(sum));
        } else {
            std::vector<char> buffer(bench::chunkSize);
            std::uint64_t total = 0;
            for (auto& entry : items) {
                int method = 0;
                int level = 0;
                if (unzGoToFilePos64(file, &entry.second.position) != UNZ_OK ||
                    unzOpenCurrentFile2(file, &method, &level, 0) != UNZ_OK) {
                    bench::fail("cannot open " + entry.first);
                }
                for (;;) {
                    const int n = unzReadCurrentFile(file, buffer.data(), static_cast<unsigned>(buffer.size()));
                    if (n < 0) {
                        bench::fail("cannot read " + entry.first);
                    }
                    if (n == 0) {
                        break;
                    }
                    total += static_cast<std::uint64_t>(n);
                }
                // After a full read, closing is where minizip reports a CRC mismatch, so this
                // check also verifies the data.
                if (unzCloseCurrentFile(file) != UNZ_OK) {
                    bench::fail("bad item " + entry.first);
                }
            }
            std::printf("parts %zu bytes %llu\n", items.size(), static_cast<unsigned long long>(total));
        }
        unzClose(file);
    } else if (op == "write" && argc == 4) {
        const std::vector<std::string> names = bench::listParts(argv[2]);
        zipFile out = zipOpen64(argv[3], APPEND_STATUS_CREATE);
        if (out == nullptr) {
            bench::fail("cannot create output");
        }
        std::vector<char> buffer;
        const zip_fileinfo fileInfo = fixedFileInfo();
        for (const std::string& name : names) {
            // The name relative to the parts folder doubles as the item name, with no leading
            // slash added.
            writeNewItem(out, name, fileInfo, Z_DEFAULT_COMPRESSION, std::string(argv[2]) + "/" + name, buffer);
        }
        if (zipClose(out, nullptr) != ZIP_OK) {
            bench::fail("cannot close output");
        }
        std::printf("parts %zu\n", names.size());
    } else if (op == "replace" && argc == 5) {
        commit(argv[2], argv[3], argv[4]);
        std::printf("replaced %s\n", argv[3]);
    } else if (op == "delete" && argc == 4) {
        // The empty string selects the delete path in commit.
        commit(argv[2], argv[3], "");
        std::printf("deleted %s\n", argv[3]);
    } else {
        bench::fail("usage: opcbench_minizip list|read|write|replace|delete ...");
    }
    return 0;
}
