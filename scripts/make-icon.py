#!/usr/bin/env python3
"""Draws the Tessaryn window icon and writes icons/icon.png (512 x 512 RGBA)
and icons/32x32.png (the same picture at 32 x 32).

A dark square with rounded, transparent corners; on it a light "T" under two
radio arcs. Only the standard library is used (zlib for the PNG stream).
Run from anywhere: python3 scripts/make-icon.py
"""
import math
import os
import struct
import zlib

SIZE = 512
SS = 3  # samples per axis per pixel (anti-aliasing)
BG = (4, 5, 7)          # same dark as the main window background
FG = (226, 236, 248)
ACCENT = (64, 156, 255)


def rounded_square(x, y):
    r = 104.0
    lo, hi = 16.0, SIZE - 16.0
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and lo <= x <= hi and lo <= y <= hi


def letter_t(x, y):
    bar = 150 <= x <= 362 and 236 <= y <= 282
    stem = 232 <= x <= 280 and 236 <= y <= 430
    return bar or stem


def arcs(x, y):
    # Two arcs centred above the T, opening upwards like radio waves.
    cx, cy = 256.0, 236.0
    d = math.hypot(x - cx, y - cy)
    if y > cy - 24:
        return False
    angle = math.degrees(math.atan2(cy - y, x - cx))
    if not 35 <= angle <= 145:
        return False
    return 70 <= d <= 96 or 126 <= d <= 152


def sample(x, y):
    if not rounded_square(x, y):
        return (0, 0, 0, 0)
    if letter_t(x, y):
        return FG + (255,)
    if arcs(x, y):
        return ACCENT + (255,)
    return BG + (255,)


def render():
    px = bytearray(SIZE * SIZE * 4)
    step = 1.0 / SS
    offsets = [(i + 0.5) * step for i in range(SS)]
    n = SS * SS
    for y in range(SIZE):
        for x in range(SIZE):
            r = g = b = a = 0
            for oy in offsets:
                for ox in offsets:
                    sr, sg, sb, sa = sample(x + ox, y + oy)
                    r += sr * sa
                    g += sg * sa
                    b += sb * sa
                    a += sa
            i = (y * SIZE + x) * 4
            if a:
                px[i:i + 4] = bytes((r // a, g // a, b // a, a // n))
    return px


def downscale(px, size, factor):
    out_size = size // factor
    out = bytearray(out_size * out_size * 4)
    for oy in range(out_size):
        for ox in range(out_size):
            r = g = b = a = 0
            for y in range(oy * factor, (oy + 1) * factor):
                for x in range(ox * factor, (ox + 1) * factor):
                    i = (y * size + x) * 4
                    pa = px[i + 3]
                    r += px[i] * pa
                    g += px[i + 1] * pa
                    b += px[i + 2] * pa
                    a += pa
            j = (oy * out_size + ox) * 4
            if a:
                out[j:j + 4] = bytes((r // a, g // a, b // a, a // (factor * factor)))
    return out, out_size


def png(px, size):
    raw = b"".join(b"\x00" + bytes(px[y * size * 4:(y + 1) * size * 4]) for y in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "icons")
    os.makedirs(out_dir, exist_ok=True)
    px = render()
    with open(os.path.join(out_dir, "icon.png"), "wb") as f:
        f.write(png(px, SIZE))
    small, small_size = downscale(px, SIZE, SIZE // 32)
    with open(os.path.join(out_dir, "32x32.png"), "wb") as f:
        f.write(png(small, small_size))


if __name__ == "__main__":
    main()
