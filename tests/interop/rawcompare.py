"""Checks packages changed in ReadWrite mode against their sources.

    rawcompare.py MANIFEST

Each manifest line, fields separated by tabs, hex-encoded:
    label  source  result  replaced-name  replaced-data  deleted-name  added-name  added-data
(deleted-name may be empty). For each line prints "OK label" or one
"FAIL label reason" line per fault:

- the result opens in zipfile and, when the source passes testzip(), so does
  the result;
- it holds each name once: the source's (the later of two items of one
  name) without the deleted one, plus the added one; and each item the
  listing passes over (a folder, an MS-DOS item marked hidden or as the
  volume label) whose name no part of the result has, as often as the
  source holds it;
- the replaced and the added item read back as the data given;
- every other item, passed-over ones included, is the source's item carried
  over raw: the same method,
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


def passed_over_items(archive):
    return [(raw_name(info).split(b"\0")[0], info) for info in archive.infolist()
            if passed_over_as_folder(info, raw_name(info))]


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
        old = items_by_name(source)
        parts = set(old) - {deleted} | {replaced, added}
        carried = [(name, info) for name, info in passed_over_items(source) if name not in parts]
        names = [raw_name(info) for info in result.infolist()]
        carried_names = [name for name, _ in carried]
        if any(names.count(name) > max(1, carried_names.count(name)) for name in set(names)):
            faults.append("a name occurs twice in the result")
        new = {raw_name(info): info for info in result.infolist() if not passed_over_as_folder(info, raw_name(info))}
        new_carried = passed_over_items(result)
        if sorted(carried_names) != sorted(name for name, _ in new_carried):
            faults.append("passed-over items: %r became %r" % (sorted(carried_names),
                                                              sorted(name for name, _ in new_carried)))
        expected = parts
        if set(new) != expected:
            faults.append("names: missing %r, unexpected %r" % (sorted(expected - set(new)),
                                                               sorted(set(new) - expected)))
        for name, data in ((replaced, replaced_data), (added, added_data)):
            if name in new and result.read(new[name]) != data:
                faults.append("%r does not read back as written" % name)
        kept = [(name, before, new.get(name)) for name, before in old.items()
                if name not in (replaced, deleted, added) and name in new]
        remaining = list(new_carried)
        for name, before in carried:
            match = next((entry for entry in remaining if entry[0] == name), None)
            if match is not None:
                remaining.remove(match)
                kept.append((name, before, match[1]))
                if before.external_attr != match[1].external_attr:
                    faults.append("%r: attributes 0x%x became 0x%x" % (name, before.external_attr,
                                                                      match[1].external_attr))
        for name, before, after in kept:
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
