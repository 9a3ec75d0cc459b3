"""Checks packages changed in ReadWrite mode against their sources.

    rawcompare.py MANIFEST

Each manifest line, fields separated by tabs, hex-encoded:
    label  source  result  replaced-name  replaced-data  deleted-name  added-name  added-data
(deleted-name may be empty). For each line prints "OK label" or one
"FAIL label reason" line per fault:

- the result opens in zipfile and, when the source passes testzip(), so does
  the result;
- it holds each name once: the source's (folders aside, the later of two
  items of one name) without the deleted one, plus the added one;
- the replaced and the added item read back as the data given;
- every other item is the source's item carried over raw: the same method,
  CRC-32, sizes, general-purpose flags (bit 3 aside: a seekable writer puts
  the sizes in the local header, so it writes no data descriptor) and the
  very same compressed bytes, read from the local header on.
"""

import struct
import sys
import zipfile


def raw_name(info):
    return info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def passed_over_as_folder(info, name):
    if info.create_system == 0:
        return info.external_attr & 0x1A != 0
    return name.endswith(b"/")


def items_by_name(archive):
    items = {}
    for info in archive.infolist():
        name = raw_name(info)
        if not passed_over_as_folder(info, name):
            items[name.split(b"\0")[0]] = info
    return items


def raw_bytes(path, info):
    with open(path, "rb") as stream:
        stream.seek(info.header_offset)
        header = stream.read(30)
        if len(header) != 30 or header[:4] != b"PK\x03\x04":
            return None
        name_length, extra_length = struct.unpack("<HH", header[26:30])
        stream.seek(info.header_offset + 30 + name_length + extra_length)
        return stream.read(info.compress_size)


def passes_testzip(archive):
    try:
        return archive.testzip() is None
    except Exception:
        return False


def check(source_path, result_path, replaced, replaced_data, deleted, added, added_data):
    faults = []
    with zipfile.ZipFile(source_path) as source, zipfile.ZipFile(result_path) as result:
        if passes_testzip(source) and not passes_testzip(result):
            faults.append("result fails testzip()")
        names = [raw_name(info) for info in result.infolist()]
        if len(names) != len(set(names)):
            faults.append("a name occurs twice in the result")
        old = items_by_name(source)
        new = {raw_name(info): info for info in result.infolist()}
        expected = set(old) - {deleted} | {replaced, added}
        if set(new) != expected:
            faults.append("names: missing %r, unexpected %r" % (sorted(expected - set(new)),
                                                               sorted(set(new) - expected)))
        for name, data in ((replaced, replaced_data), (added, added_data)):
            if name in new and result.read(new[name]) != data:
                faults.append("%r does not read back as written" % name)
        for name, before in old.items():
            if name in (replaced, deleted, added) or name not in new:
                continue
            after = new[name]
            for field in ("compress_type", "CRC", "file_size", "compress_size"):
                if getattr(before, field) != getattr(after, field):
                    faults.append("%r: %s %r became %r" % (name, field, getattr(before, field),
                                                            getattr(after, field)))
            if before.flag_bits & ~0x8 != after.flag_bits & ~0x8:
                faults.append("%r: flags 0x%x became 0x%x" % (name, before.flag_bits, after.flag_bits))
            if raw_bytes(source_path, before) != raw_bytes(result_path, after):
                faults.append("%r: compressed bytes differ" % name)
    return faults


def main():
    with open(sys.argv[1]) as manifest:
        for line in manifest:
            fields = [bytes.fromhex(field) for field in line.rstrip("\n").split("\t")]
            label = fields[0].decode()
            try:
                replaced, replaced_data, deleted, added, added_data = fields[3:]
                faults = check(fields[1].decode(), fields[2].decode(), replaced, replaced_data, deleted or None,
                               added, added_data)
            except Exception as error:
                faults = ["%s: %s" % (type(error).__name__, error)]
            if faults:
                for fault in faults:
                    print("FAIL\t%s\t%s" % (label, fault))
            else:
                print("OK\t%s" % label)


main()
