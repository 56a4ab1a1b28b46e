"""Reading and rewriting a LevelDB MANIFEST for the by-hand damage scripts (no part of the suite).

The MANIFEST is a log: 32 KiB blocks of records, each "checksum (4 bytes, masked CRC-32C of the
type and the data), length (2 bytes, little-endian), type (1 byte: 1 full, 2 first, 3 middle,
4 last)" then the data. A logical record is one version edit: tagged fields, 1 comparator name,
2 log number, 3 next file number, 4 last sequence, 5 compact pointer, 6 deleted file, 7 new file
(level, number, size, smallest key, largest key), 9 previous log number.
"""

import os
import struct

BLOCK = 32768


def _crc32c_table():
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
        table.append(crc)
    return table


_TABLE = _crc32c_table()


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc = _TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def masked(crc):
    return (((crc >> 15) | (crc << 17)) + 0xA282EAD8) & 0xFFFFFFFF


def varint(data, pos):
    shift = value = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, pos
        shift += 7


def put_varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def put_bytes(data):
    return put_varint(len(data)) + data


def records(path):
    """The MANIFEST's logical records as (offset of their first fragment, end offset, data)."""
    with open(path, "rb") as f:
        data = f.read()
    found, pos, start, pieces = [], 0, None, []
    while pos + 7 <= len(data):
        room = BLOCK - pos % BLOCK
        if room < 7:
            pos += room
            continue
        length, kind = struct.unpack_from("<HB", data, pos + 4)
        if kind == 0 and length == 0:
            break
        body = data[pos + 7:pos + 7 + length]
        if kind in (1, 2):
            start, pieces = pos, [body]
        else:
            pieces.append(body)
        pos += 7 + length
        if kind in (1, 4):
            found.append((start, pos, b"".join(pieces)))
    return found


def parse_edit(edit):
    """A version edit as a dict: comparator, log, prev_log, next_file, last_sequence, deleted
    [(level, number)], added [(level, number, size, smallest, largest)]."""
    pos, fields = 0, {"deleted": [], "added": []}
    while pos < len(edit):
        tag, pos = varint(edit, pos)
        if tag == 1:
            n, pos = varint(edit, pos)
            fields["comparator"] = edit[pos:pos + n]
            pos += n
        elif tag in (2, 3, 4, 9):
            value, pos = varint(edit, pos)
            fields[{2: "log", 3: "next_file", 4: "last_sequence", 9: "prev_log"}[tag]] = value
        elif tag == 5:
            _, pos = varint(edit, pos)
            n, pos = varint(edit, pos)
            pos += n
        elif tag == 6:
            level, pos = varint(edit, pos)
            number, pos = varint(edit, pos)
            fields["deleted"].append((level, number))
        elif tag == 7:
            level, pos = varint(edit, pos)
            number, pos = varint(edit, pos)
            size, pos = varint(edit, pos)
            keys = []
            for _ in range(2):
                n, pos = varint(edit, pos)
                keys.append(edit[pos:pos + n])
                pos += n
            fields["added"].append((level, number, size, *keys))
        else:
            raise ValueError(f"unknown tag {tag} in a version edit")
    return fields


def live_version(path):
    """The state the MANIFEST at `path` describes: the scalar fields of its edits, last one
    winning, and `files`, {number: (level, number, size, smallest, largest)} of the live tables."""
    state, files = {}, {}
    for _, _, edit in records(path):
        fields = parse_edit(edit)
        for level, number in fields["deleted"]:
            files.pop(number, None)
        for added in fields["added"]:
            files[added[1]] = added
        for key in ("comparator", "log", "prev_log", "next_file", "last_sequence"):
            if key in fields:
                state[key] = fields[key]
    state["files"] = files
    return state


def write_without(path, number):
    """Rewrites the MANIFEST at `path` as one edit holding its live version without the table
    `number`: what a MANIFEST that lost that table's record leaves. Answers the table's level."""
    state = live_version(path)
    hidden = state["files"].pop(number)
    edit = put_varint(1) + put_bytes(state["comparator"])
    edit += put_varint(2) + put_varint(state["log"])
    if "prev_log" in state:
        edit += put_varint(9) + put_varint(state["prev_log"])
    edit += put_varint(3) + put_varint(state["next_file"])
    edit += put_varint(4) + put_varint(state["last_sequence"])
    for level, num, size, smallest, largest in sorted(state["files"].values()):
        edit += put_varint(7) + put_varint(level) + put_varint(num) + put_varint(size)
        edit += put_bytes(smallest) + put_bytes(largest)
    out, pos, first = bytearray(), 0, True
    while True:
        room = BLOCK - len(out) % BLOCK
        if room < 7:
            out += b"\0" * room
            continue
        piece = edit[pos:pos + room - 7]
        pos += len(piece)
        last = pos >= len(edit)
        kind = (1 if last else 2) if first else (4 if last else 3)
        out += struct.pack("<IHB", masked(crc32c(bytes([kind]) + piece)), len(piece), kind) + piece
        first = False
        if last:
            break
    temporary = path + ".new"
    with open(temporary, "wb") as f:
        f.write(out)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, path)
    return hidden[0]
