#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Compares a display part's PNG with a picture drawn in text ('#' lit, '.' dark).

    check_png.py SCREEN.png SCALE EXPECTED.txt

The PNG (8-bit greyscale, as libpng wrote it) is decoded with zlib and its row filters undone;
every SCALE x SCALE block must be one level, lit (non-zero) where the picture has '#'.
"""
import struct
import sys
import zlib


def decode(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG")
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind, body = data[pos + 4 : pos + 8], data[pos + 8 : pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour != 0:
                sys.exit(f"{path}: depth {depth}, colour type {colour}, not 8-bit greyscale")
        elif kind == b"IDAT":
            idat += body
    raw, rows, prev = zlib.decompress(idat), [], bytearray(width)
    for y in range(height):
        f, line = raw[y * (width + 1)], bytearray(raw[y * (width + 1) + 1 : (y + 1) * (width + 1)])
        for x in range(width):
            a = line[x - 1] if x else 0
            b, c = prev[x], prev[x - 1] if x else 0
            if f == 1:
                line[x] = (line[x] + a) & 0xFF
            elif f == 2:
                line[x] = (line[x] + b) & 0xFF
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(line)
        prev = line
    return width, height, rows


def main():
    path, scale, expected = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    width, height, rows = decode(path)
    picture = []
    for y in range(0, height, scale):
        line = ""
        for x in range(0, width, scale):
            block = {rows[y + j][x + i] for j in range(scale) for i in range(scale)}
            if len(block) != 1:
                sys.exit(f"{path}: the {scale}x{scale} block at {x},{y} is not one level: {sorted(block)}")
            line += "#" if block.pop() else "."
        picture.append(line)
    want = open(expected).read().split("\n")
    want = [w for w in want if w]
    if picture != want:
        for y, (got, exp) in enumerate(zip(picture, want)):
            if got != exp:
                sys.exit(f"{path}: row {y} differs\n  got      {got}\n  expected {exp}")
        sys.exit(f"{path}: {len(picture)} rows, expected {len(want)}")
    print(f"{path}: {width}x{height}, as drawn in {expected}")


main()
