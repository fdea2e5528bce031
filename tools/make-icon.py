#!/usr/bin/env python3
"""Draws the program's icon, src/app/vellbrook.ico: two boxes on a blue field with a yellow
arrow from the left one to the right one (a port of this computer mapped to a port out there).

One 32 x 32 image at 24 bits per pixel with an all-opaque mask, so the file is exactly
6 (header) + 16 (entry) + 40 (BITMAPINFOHEADER) + 3072 (pixels) + 128 (mask) = 3262 bytes.
    python3 tools/make-icon.py [output.ico]
"""
import os
import struct
import sys

SIZE = 32


def lerp(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def draw():
    top, bottom = (0x3A, 0x8D, 0xE0), (0x17, 0x4A, 0x9C)      # blue field, lighter at the top
    edge = (0x0E, 0x2F, 0x66)
    white, slot = (0xFA, 0xFC, 0xFF), (0x2B, 0x4F, 0x86)
    arrow = (0xFF, 0xC8, 0x3C)
    px = [[lerp(top, bottom, y / (SIZE - 1)) for _ in range(SIZE)] for y in range(SIZE)]
    for i in range(SIZE):                                     # a darker frame round the field
        for x, y in ((i, 0), (i, SIZE - 1), (0, i), (SIZE - 1, i)):
            px[y][x] = edge

    def rect(x0, y0, x1, y1, colour):                         # inclusive corners
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                px[y][x] = colour

    for x0 in (3, 20):                                        # the two boxes, each with a port slot
        rect(x0, 9, x0 + 8, 22, edge)
        rect(x0 + 1, 10, x0 + 7, 21, white)
        rect(x0 + 2, 17, x0 + 6, 19, slot)
        rect(x0 + 3, 18, x0 + 5, 18, white)
    rect(12, 14, 15, 16, arrow)                               # the arrow's shaft ...
    for i in range(4):                                        # ... and its head, pointing right
        rect(15 + i, 12 + i, 15 + i, 18 - i, arrow)
    return px


def ico(px):
    xor = b"".join(bytes(c for r, g, b in row for c in (b, g, r)) for row in reversed(px))
    mask = bytes(SIZE * SIZE // 8)                            # all opaque; rows of 4 bytes
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 24, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = header + xor + mask
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 24, len(image), 22) + image


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src", "app", "vellbrook.ico")
    data = ico(draw())
    assert len(data) == 3262, len(data)
    with open(out, "wb") as f:
        f.write(data)
    print(f"{out}: {len(data)} bytes")


if __name__ == "__main__":
    main()
