#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Copies one object out of an Allegro 4 datafile, unpacking it where Allegro packed it.

    python3 scripts/allegro-datafile.py GAME.dat OBJECT OUT

OBJECT is the object's NAME property, as Allegro's own "GAME.dat#OBJECT" names it; a nested
datafile's objects are reached as "FOLDER/OBJECT". Some games ship their music this way (kball
keeps its XM modules in music_l.dat), and the corpus of the tests takes modules from there.

The layout, all integers 32-bit big-endian:
- the file opens with "slh!" when everything after it is one packed stream, or "slh." when it
  is stored as it is (each object may still be packed on its own);
- then "ALL." and the count of objects; each object is its properties ("prop", a 4-character
  type such as "NAME", a size and that many bytes), its 4-character type ("XM  ", "FILE" for a
  nested datafile), the size of its stored bytes and the size of its data, then the stored
  bytes. A data size below 0 says that the bytes are packed and unpack to minus that size.

Packing is LZSS over a ring of 4096 bytes, zeros at the start, written from position 4078 on.
A flag byte precedes every 8 items, read from its lowest bit up: a set bit is one literal byte;
a clear bit is a reference of two bytes, b0 and b1: the ring position is b0 + 256 x (b1 >> 4),
the length (b1 & 15) + 3. Each packed object (or the packed file) starts with a fresh ring.
Anything that does not fit the layout is an error: a module cut short never reaches the cache.
"""
import struct
import sys

RING = 4096
LONGEST = 18
SHORTEST = 3


class DatafileError(Exception):
    pass


def unpack_lzss(data, size=None):
    """Unpacks `data` to `size` bytes, or, for size None (a packed file, which stores no size),
    up to its end."""
    ring = bytearray(RING)
    at = RING - LONGEST
    out = bytearray()
    pos = 0
    flags = 0
    while size is None or len(out) < size:
        flags >>= 1
        if not flags & 0x100:
            if pos >= len(data):
                break
            flags = data[pos] | 0xFF00
            pos += 1
        literal = flags & 1
        if pos + (1 if literal else 2) > len(data):
            break
        if literal:
            run = data[pos:pos + 1]
            pos += 1
        else:
            source = data[pos] | (data[pos + 1] & 0xF0) << 4
            length = (data[pos + 1] & 0x0F) + SHORTEST
            pos += 2
            # A reference may reach the bytes that it writes itself: one byte at a time.
            run = bytearray()
            for k in range(length):
                run.append(ring[(source + k) % RING])
                ring[at] = run[-1]
                at = (at + 1) % RING
            out += run
            continue
        out += run
        ring[at] = run[0]
        at = (at + 1) % RING
    if size is not None and len(out) < size:
        raise DatafileError(f"packed data ends after {len(out)} of {size} bytes")
    return bytes(out[:size] if size is not None else out)


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise DatafileError(f"the datafile ends at byte {len(self.data)}, inside an object")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def int32(self):
        return struct.unpack(">i", self.take(4))[0]


def objects(reader):
    """The objects of a datafile's body ("ALL." on): (name, type, data) in file order."""
    if reader.take(4) != b"ALL.":
        raise DatafileError('no "ALL." where a datafile begins')
    count = reader.int32()
    for _ in range(count):
        name = b""
        while True:
            kind = reader.take(4)
            if kind != b"prop":
                break
            prop = reader.take(4)
            value = reader.take(reader.int32())
            if prop == b"NAME":
                name = value
        stored, size = reader.int32(), reader.int32()
        raw = reader.take(stored)
        data = unpack_lzss(raw, -size) if size < 0 else raw
        if size >= 0 and stored != size:
            raise DatafileError(f"object {name!r}: {stored} bytes stored for {size} bytes")
        yield name.decode("latin-1"), kind, data


def find(body, path):
    head, _, rest = path.partition("/")
    for name, kind, data in objects(Reader(body)):
        if name == head:
            if not rest:
                return data
            if kind != b"FILE":
                raise DatafileError(f"{head} is no nested datafile")
            return find(data, rest)
    raise DatafileError(f"no object named {head}")


def extract(datafile, path):
    with open(datafile, "rb") as f:
        whole = f.read()
    magic, body = whole[:4], whole[4:]
    if magic == b"slh!":
        body = unpack_lzss(body)
    elif magic != b"slh.":
        raise DatafileError("not an Allegro datafile (no slh! or slh. at its start)")
    return find(body, path)


def main(argv):
    if len(argv) != 4:
        print("usage: allegro-datafile.py GAME.dat OBJECT OUT", file=sys.stderr)
        return 2
    try:
        data = extract(argv[1], argv[2])
    except (OSError, DatafileError) as e:
        print(f"allegro-datafile: {argv[1]}#{argv[2]}: {e}", file=sys.stderr)
        return 1
    with open(argv[3], "wb") as out:
        out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
