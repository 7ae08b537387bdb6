#!/usr/bin/env python3
"""Draws the programs' icon, packaging/kalmet.ico: a teal disc with a white
"K", at 16, 32 and 48 pixels, 32-bit with alpha. Our own drawing, made
by this script so that it can be changed and made again:

    python3 packaging/make_icon.py packaging/kalmet.ico
"""
import math
import struct
import sys

TEAL = (0x1f, 0x8a, 0x8a)
WHITE = (0xff, 0xff, 0xff)


def distance_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def pixel(x, y, size):
    """RGBA of the pixel centre (x, y) in a unit square, 4x4 supersampled."""
    r = g = b = a = 0.0
    samples = 4
    stroke = 0.085
    strokes = [((0.36, 0.24), (0.36, 0.76)),
               ((0.38, 0.52), (0.66, 0.24)),
               ((0.44, 0.46), (0.68, 0.76))]
    for sy in range(samples):
        for sx in range(samples):
            u = (x + (sx + 0.5) / samples) / size
            v = (y + (sy + 0.5) / samples) / size
            if math.hypot(u - 0.5, v - 0.5) > 0.48:
                continue
            on_k = any(distance_to_segment(u, v, *p, *q) < stroke
                       for p, q in strokes)
            colour = WHITE if on_k else TEAL
            r += colour[0]
            g += colour[1]
            b += colour[2]
            a += 255
    n = samples * samples
    if a == 0:
        return (0, 0, 0, 0)
    covered = a / 255
    return (round(r / covered), round(g / covered), round(b / covered),
            round(a / n))


def image(size):
    """One icon image: BITMAPINFOHEADER, BGRA rows bottom-up, AND mask."""
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0,
                         0, 0, 0)
    rows = []
    for y in reversed(range(size)):
        row = bytearray()
        for x in range(size):
            red, green, blue, alpha = pixel(x, y, size)
            row += bytes((blue, green, red, alpha))
        rows.append(bytes(row))
    mask_row = b'\0' * (((size + 31) // 32) * 4)
    return header + b''.join(rows) + mask_row * size


def main():
    sizes = [16, 32, 48]
    images = [image(s) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32,
                           len(data), offset)
        offset += len(data)
    out += b''.join(images)
    with open(sys.argv[1], 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main()
