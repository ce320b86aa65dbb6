#!/usr/bin/env python3
"""Emulator test of the viewer ROM's screen modes and layouts (viewer/viewer.s).

    python3 tests/viewer_modes_test.py <path-to-pcebg> <repo-root>

MODE_CASES: the rose photograph at 256, 320, 336 (with MAP_WIDTH=128) and 512 x 224 with
--dither, each shown in the mode its width tells (the header's PICTURE_SCREEN_DOTS), the
512-wide one also with ROM_MODE=256 (its top-left screen), a 352 x 224 picture with
TILE_BASE=1024 PALETTES=4-15, and the rose at 352 x 224 with --dither --max-tiles 256 (its 256
tiles shared by the 1232 cells in several palettes). Each ROM is built with `make -f viewer/rom.mk rom` from a current
directory of stray result files and run in mednafen under Xvfb: every pixel of the screen must
match the picture decoded from the files of a separate pcebg run, mednafen's snapshot must be
as wide as the mode's dot clock makes it, every snapshot pixel around the picture must be the
background colour (a display wider than the mode's would show map cells there), and the ROM
must be 64 KiB or the power of two that holds its map and tiles (128 KiB at 512 x 224).

Exit status 0 when everything passed, 1 when something failed, 77 (skipped) when mednafen,
cc65, make, Xvfb, xdotool or ImageMagick is missing. Standard library only.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from viewer_emulator import convert_alone, main, run  # noqa: E402
from viewer_screen import (OFFSETS, SCREEN_LINES, TILE_BYTES, Layout,  # noqa: E402
                           TestFailure, decode, outside_pixels, rom_bytes)

# The cases: name, picture, make variables, the pcebg options they imply, the layout of the
# files, the mode whose screen the ROM shows (no ROM_MODE: the one the picture's width tells).
MODE_CASES = (
    ("256 wide, --dither", "mode256", [("PCEBG_FLAGS", "--dither")], ["--dither"],
     Layout(256), 256),
    ("320 wide, --dither", "mode320", [("PCEBG_FLAGS", "--dither")], ["--dither"],
     Layout(320), 320),
    ("336 wide, --dither --map-width 128", "mode336",
     [("PCEBG_FLAGS", "--dither"), ("MAP_WIDTH", "128")], ["--dither", "--map-width", "128"],
     Layout(336, map_columns=128), 336),
    ("512 wide, --dither", "mode512", [("PCEBG_FLAGS", "--dither")], ["--dither"],
     Layout(512), 512),
    ("352 wide, --tile-base 1024 --palettes 4-15", "base1024",
     [("PCEBG_FLAGS", "--dither"), ("TILE_BASE", "1024"), ("PALETTES", "4-15")],
     ["--dither", "--tile-base", "1024", "--palettes", "4-15"],
     Layout(352, tile_base=1024, first_palette=4, palettes=12), 352),
    ("512 wide in ROM_MODE=256", "mode512", [("PCEBG_FLAGS", "--dither"), ("ROM_MODE", "256")],
     ["--dither"], Layout(512), 256),
    ("352 wide, --dither --max-tiles 256", "mode352",
     [("PCEBG_FLAGS", "--dither --max-tiles 256")], ["--dither", "--max-tiles", "256"],
     Layout(352), 352),
)


def make_mode_pictures(tools, folder):
    """The pictures of MODE_CASES, in folder: the rose photograph at 256, 320, 336, 352 and
    512 x 224 (at 512 most of the 1792 cells differ, so the ROM needs more than 64 KiB), and at
    240 x 224 beside flat shapes in console colours, 352 x 224, which fits the 1024 characters
    from 1024 on."""
    os.makedirs(folder)
    pictures = {}
    for width in (256, 320, 336, 352, 512):
        path = os.path.join(folder, f"mode{width}.bmp")
        run([tools["convert"], "rose:", "-resize", f"{width}x224!", "-type", "truecolor",
             "BMP3:" + path])
        pictures[f"mode{width}"] = path
    path = os.path.join(folder, "base1024.bmp")
    run([tools["convert"], "-size", "352x224", "xc:rgb(36,109,182)",
         "(", "rose:", "-resize", "240x224!", ")", "-geometry", "+0+0", "-composite",
         "+antialias", "-fill", "rgb(218,182,36)", "-draw", "rectangle 256,24 335,95",
         "-fill", "rgb(182,36,72)", "-draw", "circle 296,160 326,160",
         "-type", "truecolor", "BMP3:" + path])
    pictures["base1024"] = path
    return pictures


def cases(session):
    work = session.work
    pictures = make_mode_pictures(session.tools, os.path.join(work, "pictures"))

    def mode_case(spec):
        name, picture_name, variables, options, layout, mode = spec

        def body():
            picture = pictures[picture_name]
            rom = session.make_rom(picture, variables)
            pal, tiles, cells = convert_alone(session.pcebg, picture,
                                              os.path.join(work, "alone", name), options, layout)
            if os.path.getsize(rom) != rom_bytes(cells, tiles):
                raise TestFailure(f"{rom} is {os.path.getsize(rom)} bytes, not the "
                                  f"{rom_bytes(cells, tiles)} of its {len(cells)}-byte map "
                                  f"and {len(tiles)}-byte tile set")
            # The screen: the picture's top left, as wide as the mode and 224 lines.
            expected = [line[:3 * mode]
                        for line in decode(pal, tiles, cells, layout)[:SCREEN_LINES]]
            report, mismatches, snapshot = session.show(rom, os.path.join(work, "run-" + name),
                                                        expected, mode=mode)
            if mismatches:
                raise TestFailure(report)
            background = bytes(((pal[0] | pal[1] << 8) >> s & 7) for s in (3, 6, 0))
            odd = outside_pixels(snapshot, OFFSETS[mode, len(expected[0])],
                                 len(expected[0]) // 3, len(expected), background)
            if odd:
                raise TestFailure(f"{report}; but {len(odd)} snapshot pixels outside the "
                                  f"picture are not its background colour, first {odd[0]}")
            return (f"{len(tiles) // TILE_BYTES} tiles, a {os.path.getsize(rom) // 1024} KiB "
                    f"ROM; {report}, the background colour around it")
        return body

    for spec in MODE_CASES:
        session.check(spec[0], mode_case(spec))


if __name__ == "__main__":
    sys.exit(main("viewer_modes", 120, cases))
