#!/usr/bin/env python3
"""Emulator test of the viewer ROM with the compressed files (viewer/viewer_zx0.s).

    python3 tests/viewer_zx0_test.py <path-to-pcebg> <repo-root>

COMPRESSED_CASES: the rose photograph with PCEBG_FLAGS="--compress zx0-vram" and
"--compress zx0", the 512 x 224 rose with --dither --compress zx0-vram (a 64 KiB ROM, where the
plain files need 128 KiB) and a 1024 x 512 picture with --dither --compress zx0-vram
TILE_BASE=512 (a 128 x 64 map, the BAT's largest, with the tiles right after it). Each ROM is
built with `make -f viewer/rom.mk rom` from a current directory of stray result files: it must
hold the streams of make's run from bank 1 on, and its screen in mednafen must show every pixel
as `pcebg --render` draws a second conversion (whose streams must be the same) and as `pcebg
--reverse --compress` draws the ROM's streams.

The decompressors alone are tested by zx0_rom_test.py. Exit status 0 when everything passed, 1
when something failed, 77 (skipped) when mednafen, cc65, make, Xvfb, xdotool or ImageMagick is
missing. Standard library only.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from viewer_emulator import ZX0_SETTLE, main, run  # noqa: E402
from viewer_screen import SCREEN_LINES, TestFailure, png_levels, rom_bytes  # noqa: E402

# The cases: name, picture, make variables, the pcebg options they imply, the picture's size,
# the mode whose screen the ROM shows.
COMPRESSED_CASES = (
    ("--compress zx0-vram", "rose", [("PCEBG_FLAGS", "--compress zx0-vram")],
     ["--compress", "zx0-vram"], (352, 224), 352),
    ("512 wide, --dither --compress zx0-vram", "mode512",
     [("PCEBG_FLAGS", "--dither --compress zx0-vram")], ["--dither", "--compress", "zx0-vram"],
     (512, 224), 512),
    ("1024 x 512, --dither --compress zx0-vram --tile-base 512", "big",
     [("PCEBG_FLAGS", "--dither --compress zx0-vram"), ("TILE_BASE", "512")],
     ["--dither", "--compress", "zx0-vram", "--tile-base", "512"], (1024, 512), 512),
    ("--compress zx0", "rose", [("PCEBG_FLAGS", "--compress zx0")], ["--compress", "zx0"],
     (352, 224), 352),
)


def make_pictures(tools, folder):
    """The pictures of COMPRESSED_CASES, in folder: the rose photograph at 352 and 512 x 224,
    and at 240 x 224 and 160 x 96 with flat shapes in console colours in a 1024 x 512 picture,
    which fits the 1536 characters from 512 on."""
    os.makedirs(folder)
    pictures = {}
    for name, width in (("rose", 352), ("mode512", 512)):
        path = os.path.join(folder, name + ".bmp")
        run([tools["convert"], "rose:", "-resize", f"{width}x224!", "-type", "truecolor",
             "BMP3:" + path])
        pictures[name] = path
    path = os.path.join(folder, "big.bmp")
    run([tools["convert"], "-size", "1024x512", "xc:rgb(36,109,182)",
         "(", "rose:", "-resize", "240x224!", ")", "-geometry", "+0+0", "-composite",
         "(", "rose:", "-resize", "160x96!", ")", "-geometry", "+600+300", "-composite",
         "+antialias", "-fill", "rgb(218,182,36)", "-draw", "rectangle 256,24 335,95",
         "-draw", "rectangle 700,40 1000,200", "-fill", "rgb(182,36,72)",
         "-draw", "circle 296,160 326,160", "-draw", "circle 400,400 480,400",
         "-type", "truecolor", "BMP3:" + path])
    pictures["big"] = path
    return pictures


def cases(session):
    tools, pcebg, work = session.tools, session.pcebg, session.work
    pictures = make_pictures(tools, os.path.join(work, "pictures"))

    def compressed_case(spec):
        name, picture_name, variables, options, size, mode = spec

        def body():
            picture = pictures[picture_name]
            rom = session.make_rom(picture, variables)
            # The ROM holds the streams that make's run wrote, the map's first, from bank 1.
            converted = session.rom_folder(picture)
            streams = [open(os.path.join(converted, f), "rb").read()
                       for f in ("bmp.map.zx0", "bmp.set.zx0")]
            image = open(rom, "rb").read()
            if len(image) != rom_bytes(*streams):
                raise TestFailure(f"{rom} is {len(image)} bytes, not the "
                                  f"{rom_bytes(*streams)} of its streams")
            if image[8192:8192 + len(streams[0]) + len(streams[1])] != b"".join(streams):
                raise TestFailure(f"{rom} does not hold bmp.map.zx0 and bmp.set.zx0 from "
                                  f"bank 1 on")
            # The screen must show the picture as pcebg --render draws a second conversion,
            # which must give the same streams, and as --reverse --compress draws the ROM's
            # streams.
            scratch = os.path.join(work, "compressed-" + name.replace(" ", "_"))
            os.makedirs(scratch)
            rendered = os.path.join(scratch, "render.png")
            run([pcebg, "--no-window", *options, "--render", rendered, "-o", scratch, picture])
            for file_name, data in zip(("bmp.map.zx0", "bmp.set.zx0"), streams):
                if open(os.path.join(scratch, file_name), "rb").read() != data:
                    raise TestFailure(f"the run with --render wrote another {file_name}")
            reversed_png = os.path.join(scratch, "reverse.png")
            layout = [option for option in options if option != "--dither"]
            run([pcebg, "--reverse", converted, *layout, "--size", f"{size[0]}x{size[1]}",
                 reversed_png])
            whole = png_levels(tools, rendered, size)
            if png_levels(tools, reversed_png, size) != whole:
                raise TestFailure("reverse.png of the streams differs from render.png")
            expected = [line[:3 * mode] for line in whole[:SCREEN_LINES]]
            report, mismatches, _ = session.show(rom, os.path.join(scratch, "run"), expected,
                                                 mode=mode, settle=ZX0_SETTLE)
            if mismatches:
                raise TestFailure(report)
            return (f"a {len(image) // 1024} KiB ROM of {len(streams[0])} + {len(streams[1])} "
                    f"bytes of streams; {report}, as render.png and reverse.png show it")
        return body

    for spec in COMPRESSED_CASES:
        session.check(spec[0], compressed_case(spec))


if __name__ == "__main__":
    sys.exit(main("viewer_zx0", 120, cases))
