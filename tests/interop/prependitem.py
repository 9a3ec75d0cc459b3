"""Puts a stored item first in an archive and leaves everything else as it is.

    prependitem.py SOURCE OUTPUT NAME DATA

The item's local header and data go before the first local header and its
entry before the first directory entry; every offset moves by the bytes put
in front, and every item count of the end records grows by one the way the
archive counts (a 16-bit count wraps, 0xFFFF and 0xFFFFFFFF stay as they are,
since they defer to the ZIP64 end record). So an archive whose end record
counts its items wrongly still does after the change. The archive must have
no prefix, one disk, and local header offsets below 4 GiB.
"""

import struct
import sys
import zlib


def main():
    source, output, name, data = sys.argv[1], sys.argv[2], sys.argv[3].encode(), sys.argv[4].encode()
    archive = open(source, "rb").read()

    end = archive.rfind(b"PK\x05\x06")
    (_, _, _, count_disk, count, cd_size, cd_offset, comment_length) = struct.unpack(
        "<IHHHHIIH", archive[end:end + 22])
    locator = end - 20
    zip64 = locator >= 0 and archive[locator:locator + 4] == b"PK\x06\x07"
    if zip64:
        record_offset = struct.unpack("<Q", archive[locator + 8:locator + 16])[0]
        record = archive[record_offset:record_offset + 56]
        (_, record_size, made_by, needed, disk, cd_disk, count64_disk, count64, cd_size64,
         cd_offset64) = struct.unpack("<IQHHIIQQQQ", record)
        cd_start, cd_length = cd_offset64, cd_size64
    else:
        cd_start, cd_length = cd_offset, cd_size

    crc = zlib.crc32(data)
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, crc, len(data), len(data), len(name),
                        0) + name + data
    shift = len(local)
    entry = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0x21, crc, len(data), len(data),
                        len(name), 0, 0, 0, 0, 0, 0) + name

    directory = bytearray(archive[cd_start:cd_start + cd_length])
    position = 0
    while position < len(directory):
        if directory[position:position + 4] != b"PK\x01\x02":
            sys.exit("unexpected bytes in the directory at %d" % position)
        name_length, extra_length, comment = struct.unpack("<HHH", directory[position + 28:position + 34])
        offset = struct.unpack("<I", directory[position + 42:position + 46])[0]
        if offset == 0xFFFFFFFF:
            sys.exit("local header offsets in ZIP64 extra fields are not handled")
        directory[position + 42:position + 46] = struct.pack("<I", offset + shift)
        position += 46 + name_length + extra_length + comment

    def grown16(value):
        return value if value == 0xFFFF else (value + 1) & 0xFFFF

    def moved32(value, by):
        return value if value == 0xFFFFFFFF else value + by

    tail = b""
    new_cd_offset = cd_start + shift
    if zip64:
        record_at = new_cd_offset + len(entry) + len(directory) + (record_offset - (cd_start + cd_length))
        between = archive[cd_start + cd_length:record_offset]
        tail = between + struct.pack("<IQHHIIQQQQ", 0x06064B50, record_size, made_by, needed, disk, cd_disk,
                                     count64_disk + 1, count64 + 1, cd_size64 + len(entry), cd_offset64 + shift)
        tail += archive[record_offset + 56:locator]
        tail += archive[locator:locator + 8] + struct.pack("<Q", record_at) + archive[locator + 16:locator + 20]
    else:
        tail = archive[cd_start + cd_length:end]
    end_record = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, grown16(count_disk), grown16(count),
                             moved32(cd_size, len(entry)), moved32(cd_offset, shift), comment_length)
    with open(output, "wb") as out:
        out.write(local + archive[:cd_start] + entry + bytes(directory) + tail + end_record +
                  archive[end + 22:])


main()
