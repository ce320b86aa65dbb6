#!/usr/bin/env python3
"""Decodes pcebg's result files into a picture, and measures pictures against each other.

  quality_tool.py decode DIR OUT.ppm     bmp.pal, bmp.set and bmp.map of DIR as a 352 x 224 PPM
  quality_tool.py snap IN.ppm OUT.ppm    every pixel at the nearest of the 512 hardware colours
  quality_tool.py psnr A.ppm B.ppm       the PSNR of B against A in dB, over the three channels

A level L of a hardware colour is shown as floor(L * 255 / 7).
"""
import math
import os
import sys

WIDTH, HEIGHT = 352, 224
MAP_COLUMNS, MAP_ROWS = WIDTH // 8, HEIGHT // 8
FIRST_CHARACTER = 256
SHOWN = [level * 255 // 7 for level in range(8)]


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6" or int(fields[3]) != 255:
        sys.exit(f"{path}: not an 8-bit binary PPM")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[at + 1:at + 1 + 3 * width * height]
    return width, height, pixels


def write_ppm(path, width, height, pixels):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height))
        f.write(bytes(pixels))


def decode(directory, out_path):
    def read(name):
        with open(os.path.join(directory, name), "rb") as f:
            return f.read()

    palette, tiles, words = read("bmp.pal"), read("bmp.set"), read("bmp.map")
    if len(palette) != 512 or len(words) != 2 * MAP_COLUMNS * MAP_ROWS or len(tiles) % 32:
        sys.exit(f"{directory}: result files of the wrong size")
    colours = []
    for e in range(256):
        word = palette[2 * e] | palette[2 * e + 1] << 8
        colours.append((SHOWN[(word >> 3) & 7], SHOWN[(word >> 6) & 7], SHOWN[word & 7]))
    pixels = bytearray(3 * WIDTH * HEIGHT)
    for r in range(MAP_ROWS):
        for c in range(MAP_COLUMNS):
            at = 2 * (MAP_COLUMNS * r + c)
            word = words[at] | words[at + 1] << 8
            p, t = word >> 12, (word & 0xFFF) - FIRST_CHARACTER
            if not 0 <= t < len(tiles) // 32:
                sys.exit(f"{directory}: map cell ({r}, {c}) names a missing tile")
            record = tiles[32 * t:32 * t + 32]
            for y in range(8):
                planes = (record[2 * y], record[2 * y + 1], record[16 + 2 * y], record[17 + 2 * y])
                for x in range(8):
                    bit = 7 - x
                    index = sum(((planes[q] >> bit) & 1) << q for q in range(4))
                    o = 3 * ((8 * r + y) * WIDTH + 8 * c + x)
                    pixels[o:o + 3] = bytes(colours[16 * p + index])
    write_ppm(out_path, WIDTH, HEIGHT, pixels)


def snap(in_path, out_path):
    width, height, pixels = read_ppm(in_path)
    nearest = [min(SHOWN, key=lambda s: (abs(s - v), s)) for v in range(256)]
    write_ppm(out_path, width, height, bytes(nearest[v] for v in pixels))


def psnr(a_path, b_path):
    wa, ha, a = read_ppm(a_path)
    wb, hb, b = read_ppm(b_path)
    if (wa, ha) != (wb, hb):
        sys.exit("pictures of different sizes")
    squares = sum((x - y) * (x - y) for x, y in zip(a, b))
    if squares == 0:
        return math.inf
    return 10 * math.log10(255 * 255 * len(a) / squares)


def main(argv):
    if len(argv) == 4 and argv[1] == "decode":
        decode(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "snap":
        snap(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "psnr":
        print(f"{psnr(argv[2], argv[3]):.2f}")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
