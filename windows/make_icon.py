#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws velmar.ico, the icon of velmar.exe: the progress mark of the transcript (a white
square) on a rounded square of blue, at 16, 32, 48 and 64 pixels, as 32-bit images with an
alpha channel. Run it again after changing the drawing; the icon is kept in the tree so that
the build needs no Python.

    python3 windows/make_icon.py windows/velmar.ico
"""
import struct
import sys

BLUE = (0x2B, 0x59, 0xC3)
WHITE = (0xFF, 0xFF, 0xFF)


def pixel(size, x, y):
    """The colour and alpha of pixel (x, y), y from the top, of the icon at SIZE pixels."""
    # The rounded square: its corners cut by a quarter circle of a fifth of the size.
    radius = size / 5
    cx = min(max(x + 0.5, radius), size - radius)
    cy = min(max(y + 0.5, radius), size - radius)
    if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 > radius ** 2:
        return (0, 0, 0), 0
    # The mark: a square of half the size, in the middle.
    low, high = size / 4, size * 3 / 4
    if low <= x + 0.5 < high and low <= y + 0.5 < high:
        return WHITE, 255
    return BLUE, 255


def image(size):
    """One image of the icon file: a BITMAPINFOHEADER, the BGRA rows from the bottom up and the
    AND mask (all zero: the alpha channel decides)."""
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in reversed(range(size)):
        row = bytearray()
        for x in range(size):
            (r, g, b), a = pixel(size, x, y)
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    mask_row = bytes(((size + 31) // 32) * 4)
    return header + b''.join(rows) + mask_row * size


def icon(sizes):
    images = [image(size) for size in sizes]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b''.join(images)


if __name__ == '__main__':
    with open(sys.argv[1], 'wb') as f:
        f.write(icon([16, 32, 48, 64]))
