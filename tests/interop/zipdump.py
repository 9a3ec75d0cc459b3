"""Writes what Python's zipfile makes of ZIP archives, for the interop tests.

    zipdump.py OUTPUT --tree ROOT      every file under ROOT (names relative to ROOT)
    zipdump.py OUTPUT FILE...          the files given (names as given)

One line per archive, then one line per item in central-directory order,
fields separated by tabs; text that may hold any byte is hex-encoded:

    A <path hex> ok|fail <testzip: clean|bad|error> <message hex>
    I <raw name hex> <method> <flags> <host> <external attributes> <size>
      <crc> <data: sha256 hex, or "-" when it could not be read>

The raw name is the byte string stored in the archive (zipfile decodes it as
UTF-8 or CP437 by flag bit 11; encoding it back gives the stored bytes).
"""

import hashlib
import os
import sys
import zipfile

SKIPPED = {"README.md", "MANIFEST.tsv"}


def raw_name(info):
    encoding = "utf-8" if info.flag_bits & 0x800 else "cp437"
    return info.orig_filename.encode(encoding)


def item_digest(archive, info):
    digest = hashlib.sha256()
    try:
        with archive.open(info) as stream:
            while True:
                chunk = stream.read(1 << 20)
                if not chunk:
                    break
                digest.update(chunk)
    except Exception:  # unsupported method, encryption, damaged data
        return "-"
    return digest.hexdigest()


def describe(path, label):
    lines = []
    try:
        with zipfile.ZipFile(path) as archive:
            infos = archive.infolist()
            items = []
            for info in infos:
                items.append("I\t%s\t%d\t%d\t%d\t%d\t%d\t%d\t%s" % (
                    raw_name(info).hex(), info.compress_type, info.flag_bits, info.create_system,
                    info.external_attr, info.file_size, info.CRC, item_digest(archive, info)))
            try:
                testzip = "clean" if archive.testzip() is None else "bad"
            except Exception:
                testzip = "error"
            lines.append("A\t%s\tok\t%s\t" % (label.encode().hex(), testzip))
            lines.extend(items)
    except Exception as error:  # what zipfile refuses to open
        message = "%s: %s" % (type(error).__name__, error)
        lines.append("A\t%s\tfail\terror\t%s" % (label.encode().hex(), message.encode().hex()))
    return lines


def main():
    output = sys.argv[1]
    if sys.argv[2] == "--tree":
        root = sys.argv[3]
        files = []
        for folder, _, names in os.walk(root):
            for name in names:
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, root)
                if relative not in SKIPPED:
                    files.append((path, relative))
        files.sort(key=lambda entry: entry[1])
    else:
        files = [(path, path) for path in sys.argv[2:]]
    with open(output, "w") as out:
        for path, label in files:
            for line in describe(path, label):
                out.write(line + "\n")


main()
