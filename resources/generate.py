#!/usr/bin/env python3
"""Draws the program's pictures, glyphs, icon and click sound.

The outputs are committed; run this again only to change them:
    python3 resources/generate.py
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# The 16 colours of the standard Windows palette, as (r, g, b).
PALETTE16 = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
    (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
    (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, DGREEN, GRAY, SILVER, GREEN, BLUE, WHITE, NAVY, RED, YELLOW = 0, 2, 8, 7, 10, 12, 15, 4, 9, 11
# 16-colour bitmaps mark transparency with the colour of their bottom-left pixel; these use
# a magenta ground for it.
MAGENTA = 13


def nearest16(rgb):
    return min(range(16), key=lambda i: sum((a - b) ** 2 for a, b in zip(PALETTE16[i], rgb)))


def dib4(pixels, w, h):
    """BITMAPINFOHEADER + palette + 4-bit rows, bottom-up."""
    stride = ((w * 4 + 31) // 32) * 4
    rows = b""
    for y in range(h - 1, -1, -1):
        row = bytearray(stride)
        for x in range(w):
            v = pixels[y][x]
            row[x // 2] |= v << 4 if x % 2 == 0 else v
        rows += bytes(row)
    header = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 4, 0, len(rows), 3780, 3780, 16, 0)
    pal = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE16)
    return header, pal, rows


def write_bmp4(path, pixels):
    h, w = len(pixels), len(pixels[0])
    header, pal, rows = dib4(pixels, w, h)
    off = 14 + len(header) + len(pal)
    data = struct.pack("<2sIHHI", b"BM", off + len(rows), 0, 0, off) + header + pal + rows
    with open(path, "wb") as f:
        f.write(data)


def canvas(w, h, colour=MAGENTA):
    return [[colour] * w for _ in range(h)]


def disc(px, cx, cy, r, colour):
    for y in range(len(px)):
        for x in range(len(px[0])):
            if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                px[y][x] = colour


def lamp(lit):
    px = canvas(15, 16)
    disc(px, 7, 8, 6.6, BLACK)
    disc(px, 7, 8, 5.6, GREEN if lit else DGREEN)
    if lit:
        disc(px, 5, 6, 1.6, WHITE)
    return px


def play_image(colour):
    px = canvas(16, 16)
    for y in range(3, 13):
        half = min(y - 3, 12 - y)
        for x in range(5, 5 + 2 * half + 1):
            px[y][x] = colour
    return px


def stop_image(colour):
    px = canvas(16, 16)
    for y in range(4, 12):
        for x in range(4, 12):
            px[y][x] = colour
    return px


def side_by_side(a, b):
    return [ra + rb for ra, rb in zip(a, b)]


def clock_image():
    px = canvas(15, 16)
    disc(px, 7, 8, 6.6, NAVY)
    disc(px, 7, 8, 5.6, WHITE)
    for y in range(4, 9):
        px[y][7] = BLACK
    for x in range(7, 11):
        px[8][x] = BLACK
    return px


def status_image():
    px = canvas(16, 16)
    for y in range(2, 14):
        for x in range(2, 14):
            px[y][x] = NAVY if y in (2, 13) or x in (2, 13) else WHITE
    for y, x in ((8, 5), (9, 6), (10, 7), (9, 8), (8, 9), (7, 10), (6, 11)):
        px[y][x] = GREEN
    return px


def about_image(colour, ground):
    px = canvas(18, 18)
    disc(px, 8.5, 8.5, 8, ground)
    for y in range(7, 15):
        for x in (8, 9):
            px[y][x] = colour
    for y in (3, 4):
        for x in (8, 9):
            px[y][x] = colour
    return px


def icon_rgba(size):
    """The main icon: a metronome lamp over a waveform, as RGBA rows top-down."""
    img = []
    c = (size - 1) / 2
    for y in range(size):
        row = []
        for x in range(size):
            d = math.hypot(x - c, y - c) / (size / 2)
            if d <= 0.95:
                wave = abs((y - c) / (size / 2) - 0.45 * math.sin(x / size * 2 * math.pi * 2)) < 0.09
                if wave:
                    rgba = (255, 255, 255, 255)
                elif d > 0.82:
                    rgba = (0, 0, 128, 255)
                else:
                    g = int(200 - 90 * d)
                    rgba = (0, g, 0, 255)
            else:
                rgba = (0, 0, 0, 0)
            row.append(rgba)
        img.append(row)
    return img


def palette256():
    pal = list(PALETTE16)
    for r in range(6):
        for g in range(6):
            for b in range(6):
                pal.append((r * 51, g * 51, b * 51))
    while len(pal) < 256:
        v = (len(pal) - 232) * 10 + 8
        pal.append((v, v, v))
    return pal[:256]


def icon_entry(size, bpp):
    img = icon_rgba(size)
    mask_stride = ((size + 31) // 32) * 4
    mask = b""
    for y in range(size - 1, -1, -1):
        row = bytearray(mask_stride)
        for x in range(size):
            if img[y][x][3] == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(row)
    if bpp == 32:
        rows = b"".join(
            struct.pack("<BBBB", b, g, r, a) for y in range(size - 1, -1, -1) for (r, g, b, a) in img[y])
        pal = b""
        ncol = 0
    else:
        pal_rgb = PALETTE16 if bpp == 4 else palette256()
        ncol = len(pal_rgb)
        stride = ((size * bpp + 31) // 32) * 4
        rows = b""
        for y in range(size - 1, -1, -1):
            row = bytearray(stride)
            for x in range(size):
                r, g, b, a = img[y][x]
                idx = 0 if a == 0 else min(range(ncol), key=lambda i: sum(
                    (p - q) ** 2 for p, q in zip(pal_rgb[i], (r, g, b))))
                if bpp == 4:
                    row[x // 2] |= idx << 4 if x % 2 == 0 else idx
                else:
                    row[x] = idx
            rows += bytes(row)
        pal = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in pal_rgb)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bpp, 0, len(rows) + len(mask), 0, 0, 0, 0)
    return header + pal + rows + mask, ncol


def write_icon(path):
    entries = []
    for bpp in (4, 8, 32):
        for size in (48, 32, 24, 16):
            data, ncol = icon_entry(size, bpp)
            entries.append((size, bpp, ncol, data))
    out = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    for size, bpp, ncol, data in entries:
        out += struct.pack("<BBBBHHII", size, size, ncol if ncol < 256 else 0, 0, 1, bpp, len(data), offset)
        offset += len(data)
    for *_, data in entries:
        out += data
    with open(path, "wb") as f:
        f.write(out)


def write_click(path):
    """A 25 ms click: a 2 kHz tone that starts at full swing and dies away."""
    rate = 44100
    n = int(rate * 0.025)
    samples = []
    for i in range(n):
        t = i / rate
        v = math.sin(2 * math.pi * 2000 * t) * math.exp(-t / 0.006)
        samples.append(int(max(-1.0, min(1.0, v)) * 30000))
    data = struct.pack("<%dh" % n, *samples)
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
    riff = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(riff)) + riff)


def main():
    data = os.path.join(HERE, "data")
    builtin = os.path.join(HERE, "builtin")
    os.makedirs(data, exist_ok=True)
    os.makedirs(builtin, exist_ok=True)
    write_bmp4(os.path.join(data, "GreenLight_On.bmp"), lamp(True))
    write_bmp4(os.path.join(data, "GreenLight_Off.bmp"), lamp(False))
    write_bmp4(os.path.join(data, "Play.bmp"), side_by_side(play_image(DGREEN), play_image(GRAY)))
    write_bmp4(os.path.join(data, "Stop.bmp"), side_by_side(stop_image(RED), stop_image(GRAY)))
    write_click(os.path.join(data, "PLIMO_Beep.wav"))
    write_bmp4(os.path.join(builtin, "Image_PLIMO.bmp"), lamp(False))
    write_bmp4(os.path.join(builtin, "Image_PLIMO_Timer.bmp"), clock_image())
    write_bmp4(os.path.join(builtin, "Image_PLIMO_Status.bmp"), status_image())
    write_bmp4(os.path.join(builtin, "SpeedBtn_PLIMO_Play.bmp"), side_by_side(play_image(DGREEN), play_image(GRAY)))
    write_bmp4(os.path.join(builtin, "BTN_About.bmp"),
               side_by_side(about_image(WHITE, BLUE), about_image(SILVER, GRAY)))
    write_icon(os.path.join(HERE, "PLIMO.ico"))


if __name__ == "__main__":
    main()
