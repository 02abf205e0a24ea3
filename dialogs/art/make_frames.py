#!/usr/bin/env python3
"""Draws the progress indicator's eight frames: a gold eight-pointed star badge whose central
mark (a dark bar with a dot at its tip) turns by an eighth of a circle from one frame to the
next. Frame 2030 is upright; 2023 to 2029 follow, each 45 degrees further clockwise. Each frame
is written in 16, 24, 32 and 48 pixels as frame-<id>-<size>.png (RGBA), drawn at 4x4 samples
per pixel. Run it in this folder to make the files again; it needs nothing outside Python."""
import math
import struct
import zlib

FRAMES = [2030, 2023, 2024, 2025, 2026, 2027, 2028, 2029]
SIZES = [16, 24, 32, 48]
GOLD = (236, 178, 32)
RIM = (122, 76, 8)
MARK = (40, 48, 96)


def star_contains(x, y, r_out, r_in, points=8):
    """Whether (x, y), centred coordinates in units of the radius, lies in the star."""
    angle = math.atan2(y, x)
    dist = math.hypot(x, y)
    sector = 2 * math.pi / points
    a = (angle + math.pi / 2) % sector
    t = abs(a - sector / 2) / (sector / 2)  # 1 at a tip, 0 between tips
    edge = r_in + (r_out - r_in) * t
    return dist <= edge


def mark_contains(x, y, turn):
    """The central mark: a bar from the centre towards the turned 'up' direction, and a dot."""
    c, s = math.cos(turn), math.sin(turn)
    # Rotate the point back so that the mark points up (negative y).
    u = x * c + y * s
    v = -x * s + y * c
    if abs(u) <= 0.09 and -0.48 <= v <= 0.12:
        return True
    return math.hypot(u, v + 0.5) <= 0.14


def pixel(px, py, size, turn):
    samples = 4
    gold = rim = mark = 0
    for sy in range(samples):
        for sx in range(samples):
            x = ((px + (sx + 0.5) / samples) / size - 0.5) * 2
            y = ((py + (sy + 0.5) / samples) / size - 0.5) * 2
            if star_contains(x, y, 0.98, 0.62):
                if not star_contains(x, y, 0.86, 0.52):
                    rim += 1
                elif mark_contains(x, y, turn):
                    mark += 1
                else:
                    gold += 1
    n = samples * samples
    cover = gold + rim + mark
    if cover == 0:
        return (0, 0, 0, 0)
    rgb = [(GOLD[i] * gold + RIM[i] * rim + MARK[i] * mark) // cover for i in range(3)]
    return (*rgb, 255 * cover // n)


def png(size, rows):
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


for index, frame in enumerate(FRAMES):
    turn = index * math.pi / 4
    for size in SIZES:
        rows = [[pixel(x, y, size, turn) for x in range(size)] for y in range(size)]
        with open(f"frame-{frame}-{size}.png", "wb") as f:
            f.write(png(size, rows))
