/*
 * Connects minizip to the package's File class through a table of callbacks. Opening a reader or
 * writer passes an OpenRequest to openFile, which creates the File; its pointer is then the stream
 * that minizip gives the other callbacks, until closeFile destroys it.
 */
#include "MinizipAdapter.h"

#include <memory>

namespace opc {
namespace zippackage {
namespace detail {

namespace {

// What the open callback needs; it lives for the one open call.
struct OpenRequest {
    const FileFaultHook* hook;
    File** openedFile;
};

voidpf ZCALLBACK openFile(voidpf opaque, const void* filename, int mode) {
    if (filename == nullptr) {
        return nullptr;
    }
    const auto* request = static_cast<const OpenRequest*>(opaque);
    File::Access access = File::Access::Create;
    // Reading is tested first because minizip's reader also sets the EXISTING bit: its mode 5 (1 +
    // 4) masked with 3 gives 1, so Read. The writer's create mode 11 (1 + 2 + 8) gives 3 and lacks
    // bit 4, so Create.
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
        access = File::Access::Read;
    } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
        access = File::Access::ReadWrite;
    }
    std::unique_ptr<File> file = File::open(static_cast<const char*>(filename), access, request->hook);
    if (file && request->openedFile != nullptr) {
        *request->openedFile = file.get();
    }
    // Ownership passes to minizip here, and closeFile takes it back. A failed open gives null,
    // which minizip takes as failure.
    return file.release();
}

uLong ZCALLBACK readFile(voidpf, voidpf stream, void* buf, uLong size) {
    return static_cast<uLong>(static_cast<File*>(stream)->read(buf, size));
}

uLong ZCALLBACK writeFile(voidpf, voidpf stream, const void* buf, uLong size) {
    // All or nothing: a failed write reports 0 bytes, which minizip sees as a short write.
    return static_cast<File*>(stream)->write(buf, size) ? size : 0;
}

ZPOS64_T ZCALLBACK tellFile(voidpf, voidpf stream) {
    return static_cast<File*>(stream)->position();
}

long ZCALLBACK seekFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    File::Origin from = File::Origin::Start;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        from = File::Origin::Current;
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        from = File::Origin::End;
        break;
    default:
        return -1;
    }
    return static_cast<File*>(stream)->seek(static_cast<std::int64_t>(offset), from) ? 0 : -1;
}

int ZCALLBACK closeFile(voidpf, voidpf stream) {
    // Owned again, so the File is destroyed whether or not its close succeeds.
    std::unique_ptr<File> file(static_cast<File*>(stream));
    // minizip drops the result of some of its writes (the last flush of an
    // item's compressed data among them): the file's close reports any
    // failure it saw, so the writer's close fails and a damaged archive is
    // never delivered.
    return file->close() ? 0 : -1;
}

int ZCALLBACK testErrorFile(voidpf, voidpf stream) {
    return static_cast<File*>(stream)->lastError();
}

zlib_filefunc64_def callbacks(OpenRequest& request) {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = openFile;
    functions.zread_file = readFile;
    functions.zwrite_file = writeFile;
    functions.ztell64_file = tellFile;
    functions.zseek64_file = seekFile;
    functions.zclose_file = closeFile;
    functions.zerror_file = testErrorFile;
    // Points to a local of the opening function and dangles once that returns. Only openFile may
    // use it, which is why the other callbacks leave the parameter unnamed.
    functions.opaque = &request;
    return functions;
}

} // namespace

// openedFile is to be used only when the result is not null: if minizip opens the file but finds
// no archive in it, it closes the File again.
unzFile openMinizipReader(const std::string& nativePath, const FileFaultHook* hook, File** openedFile) {
    OpenRequest request{hook, openedFile};
    zlib_filefunc64_def functions = callbacks(request);
    return unzOpen2_64(nativePath.c_str(), &functions);
}

zipFile openMinizipWriter(const std::string& nativePath, const FileFaultHook* hook, File** openedFile) {
    OpenRequest request{hook, openedFile};
    zlib_filefunc64_def functions = callbacks(request);
    return zipOpen2_64(nativePath.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
}

} // namespace detail
} // namespace zippackage
} // namespace opc
