#!/usr/bin/env python3
"""Draws the Palvex System mark and writes the icon files next to this script.

The mark: a rounded square (corner radius a quarter of its side) in dark
green #1e4636 with a light #f7f4ee letter P. Drawn by geometry with
supersampling and written as PNG, ICNS and ICO with the standard library
only, so the files can be made again anywhere:

    python3 icons/make_icons.py
"""
import os
import struct
import zlib

GREEN = (0x1E, 0x46, 0x36)
LIGHT = (0xF7, 0xF4, 0xEE)
HERE = os.path.dirname(os.path.abspath(__file__))


def coverage(x, y):
    """0 outside the square, 1 on green, 2 on the letter (unit coordinates)."""
    r = 0.25
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return 0
    stem = 0.30 <= x <= 0.42 and 0.22 <= y <= 0.78
    bands = 0.42 <= x <= 0.52 and (0.22 <= y <= 0.32 or 0.46 <= y <= 0.56)
    d = ((x - 0.52) ** 2 + (y - 0.39) ** 2) ** 0.5
    bowl = x >= 0.52 and 0.07 <= d <= 0.17
    return 2 if stem or bands or bowl else 1


def draw(size):
    samples = 4 if size <= 128 else 2
    rows = []
    step = 1.0 / (size * samples)
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            hits = [0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    x = (px * samples + sx + 0.5) * step
                    y = (py * samples + sy + 0.5) * step
                    hits[coverage(x, y)] += 1
            inside = hits[1] + hits[2]
            if inside == 0:
                row += bytes(4)
                continue
            colour = [(GREEN[c] * hits[1] + LIGHT[c] * hits[2]) // inside for c in range(3)]
            row += bytes(colour) + bytes([255 * inside // (samples * samples)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(draw(size), 9))
            + chunk(b"IEND", b""))


def icns(pngs):
    kinds = {16: b"icp4", 32: b"icp5", 64: b"icp6", 128: b"ic07", 256: b"ic08", 512: b"ic09"}
    body = b"".join(kinds[s] + struct.pack(">I", len(pngs[s]) + 8) + pngs[s] for s in sorted(kinds))
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(pngs):
    sizes = [16, 32, 48, 256]
    head = struct.pack("<HHH", 0, 1, len(sizes))
    offset = len(head) + 16 * len(sizes)
    entries, data = b"", b""
    for s in sizes:
        image = pngs[s]
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return head + entries + data


def main():
    pngs = {s: png(s) for s in (16, 32, 48, 64, 128, 256, 512)}
    outputs = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.icns": icns(pngs),
        "icon.ico": ico(pngs),
    }
    for name, data in outputs.items():
        with open(os.path.join(HERE, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
