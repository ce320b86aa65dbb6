#!/usr/bin/env python3
"""The README's ca65 example, assembled and linked exactly as printed.

    python3 tests/readme_example_test.py <path-to-pcebg> <repo-root>

Takes the blocks "```asm title.s" and "```ld65 title.cfg" from README.md, converts a picture
of one tile and one whose 1232 tiles all differ (the largest set) into title/, and runs the
commands the README gives: `ca65 --cpu huc6280 title.s && ld65 -C title.cfg -o title.bin
title.o`. The image must hold bank 0 (code, palettes, map) and banks 1-5 with the whole set.

Exit status 0 when everything passed, 1 when something failed, 77 (skipped) when ca65 or ld65
is missing. Standard library only.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

WIDTH, HEIGHT = 352, 224
COMMAND = "ca65 --cpu huc6280 title.s && ld65 -C title.cfg -o title.bin title.o"
BANK = 0x2000
SET_AT = BANK                   # banks 1-5 follow bank 0 in the image
IMAGE_BYTES = BANK + 5 * BANK


def block(readme, opening):
    """The text of the fenced block that opens with the line `opening`."""
    lines = readme.splitlines(keepends=True)
    for i, line in enumerate(lines):
        if line.rstrip("\n") == opening:
            text = []
            for more in lines[i + 1:]:
                if more.startswith("```"):
                    return "".join(text)
                text.append(more)
    raise LookupError(f"README.md has no block opening with {opening!r}")


def bmp(pixel):
    """A 24-bit BMP of 352 x 224 pixels; pixel(x, y) gives (r, g, b), y from the top."""
    rows = bytearray()
    for y in reversed(range(HEIGHT)):
        for x in range(WIDTH):
            r, g, b = pixel(x, y)
            rows += bytes((b, g, r))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(rows), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    return header + info + bytes(rows)


def distinct_pixel(x, y):
    """Each 8 x 8 tile carries its own number in 11 bits: 1232 different tiles."""
    number = (y // 8) * (WIDTH // 8) + x // 8
    bit = (y % 8) * 8 + x % 8
    light = bit == 0 or (bit > 1 and (number >> ((bit - 2) % 11)) & 1)
    return (240, 220, 40) if light else (20, 30, 90)


def main():
    if len(sys.argv) != 3:
        print("usage: readme_example_test.py <path-to-pcebg> <repo-root>", file=sys.stderr)
        return 2
    pcebg, repo = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    for tool in ("ca65", "ld65"):
        if shutil.which(tool) is None:
            print(f"readme_example: skipped: {tool} is not installed (Debian package cc65)")
            return 77
    readme = open(os.path.join(repo, "README.md"), encoding="utf-8").read()
    failed = 0
    try:
        source = block(readme, "```asm title.s")
        config = block(readme, "```ld65 title.cfg")
        if f"`{COMMAND}`" not in readme:
            raise LookupError(f"README.md does not give the command `{COMMAND}`")
    except LookupError as error:
        print(f"readme_example: FAIL: {error}")
        return 1

    for name, pixel in (("one tile", lambda x, y: (200, 40, 40)), ("1232 tiles", distinct_pixel)):
        work = tempfile.mkdtemp(prefix="readme_example_test.")
        try:
            os.makedirs(os.path.join(work, "title"))
            picture = os.path.join(work, "title.bmp")
            open(picture, "wb").write(bmp(pixel))
            subprocess.run([pcebg, "--no-window", "-o", os.path.join(work, "title"), picture],
                           check=True, capture_output=True, timeout=60)
            open(os.path.join(work, "title.s"), "w").write(source)
            open(os.path.join(work, "title.cfg"), "w").write(config)
            done = subprocess.run(COMMAND, shell=True, cwd=work, capture_output=True, text=True,
                                  timeout=60)
            if done.returncode != 0:
                raise AssertionError(f"`{COMMAND}` exited {done.returncode}:\n"
                                     f"{done.stdout}{done.stderr}")
            image = open(os.path.join(work, "title.bin"), "rb").read()
            tiles = open(os.path.join(work, "title", "bmp.set"), "rb").read()
            palette = open(os.path.join(work, "title", "bmp.pal"), "rb").read()
            if len(image) != IMAGE_BYTES:
                raise AssertionError(f"title.bin is {len(image)} bytes, not {IMAGE_BYTES}")
            if image[SET_AT:SET_AT + len(tiles)] != tiles:
                raise AssertionError("banks 1-5 of title.bin do not hold bmp.set")
            if palette not in image[:BANK]:
                raise AssertionError("bank 0 of title.bin does not hold bmp.pal")
            print(f"readme_example: PASS {name}: {len(tiles) // 32} tiles assemble and link")
        except (AssertionError, OSError, subprocess.SubprocessError) as error:
            failed += 1
            print(f"readme_example: FAIL {name}: {error}")
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
