"""Python's zipfile on the benchmark's operations (level 6, fixed times).

    zipfile_driver.py none
    zipfile_driver.py list|read PACKAGE
    zipfile_driver.py write PARTS OUT
    zipfile_driver.py pipe-list < PACKAGE

"none" imports zipfile and stops: the runner measures the interpreter's
start-up with it and reports it apart.
"""
import io
import os
import sys
import zipfile

FIXED_TIME = (2024, 1, 15, 10, 30, 20)
CHUNK = 65536


def list_parts(archive):
    total = 0
    infos = archive.infolist()
    for info in infos:
        total += info.CRC + info.file_size + info.compress_type
    print("parts %d sum %d" % (len(infos), total))


def main():
    op = sys.argv[1]
    if op == "none":
        print("nothing")
    elif op == "list":
        with zipfile.ZipFile(sys.argv[2]) as archive:
            list_parts(archive)
    elif op == "read":
        total = 0
        with zipfile.ZipFile(sys.argv[2]) as archive:
            names = sorted(archive.namelist())
            for name in names:
                with archive.open(name) as stream:
                    while True:
                        piece = stream.read(CHUNK)
                        if not piece:
                            break
                        total += len(piece)
        print("parts %d bytes %d" % (len(names), total))
    elif op == "write":
        root = sys.argv[2]
        names = []
        for folder, _, files in os.walk(root):
            for file in files:
                names.append(os.path.relpath(os.path.join(folder, file), root))
        names.sort(key=lambda name: name.encode())
        with zipfile.ZipFile(sys.argv[3], "w", zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
            for name in names:
                info = zipfile.ZipInfo(name, FIXED_TIME)
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(os.path.join(root, name), "rb") as source, archive.open(info, "w") as target:
                    while True:
                        piece = source.read(CHUNK)
                        if not piece:
                            break
                        target.write(piece)
        print("parts %d" % len(names))
    elif op == "pipe-list":
        # A pipe cannot seek: zipfile needs the whole package in memory.
        with zipfile.ZipFile(io.BytesIO(sys.stdin.buffer.read())) as archive:
            list_parts(archive)
    else:
        sys.exit("usage: zipfile_driver.py none|list|read|write|pipe-list ...")


main()
