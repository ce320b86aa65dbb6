#!/usr/bin/env python3
"""Emulator test of the viewer ROM with a sprite sheet (viewer/viewer_sprites.s).

    python3 tests/viewer_sprites_test.py <path-to-pcebg> <repo-root>

SPRITE_CASES: sheets made in the test (shapes and the rose photograph on a transparent sheet of
32 x 32 frames, some frames mirrors of others; 128 different 16 x 16 frames; 22 opaque 32 x 32
frames in one 352-wide sheet), each built with `make -f viewer/rom.mk rom PICTURE=sheet.png
PCEBG_FLAGS="--sprites WxH --quality"` from a current directory of stray result files and run
in mednafen under Xvfb. The screen must show every pixel as `pcebg --render` draws a second
conversion of the sheet (whose spr.pat, spr.pal and spr.tab must be make's), frames on the
sheet's grid from the screen's top left, in the narrowest mode that holds the grid's width, up
to the frames that the hardware can show: the first ones of the sheet until one whose cell
leaves the screen, whose sprites pass the 64 of the SAT or with which a line would hold more
than 16 sprite columns of 16 dots. The cells of the frames after it show the backdrop, as does
the border. Each case says how many frames that leaves: all 32, the first 64 of 128 (the SAT
full) and the first 8 of 22 (the scan lines full: each frame a 32-wide sprite, two columns).

Exit status 0 when everything passed, 1 when something failed, 77 (skipped) when mednafen,
cc65, make, Xvfb, xdotool or ImageMagick is missing. Standard library only.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from viewer_emulator import main, run  # noqa: E402
from viewer_screen import (OFFSETS, SCREEN_LINES, TestFailure, outside_pixels,  # noqa: E402
                           png_levels, read_png)

SPRITE_FILES = ("spr.pat", "spr.pal", "spr.tab")
MODES = (256, 320, 336, 352, 512)
SAT_SPRITES = 64
LINE_HALVES = 16
BACKDROP = bytes(3)             # the levels of the colour where no sprite shows: black

# The cases: name, sheet, the frame size, more PCEBG_FLAGS, more make variables and the pcebg
# options they imply, the grid's columns, the frames the screen must show.
SPRITE_CASES = (
    ("shapes, 32 x 32 frames", "shapes", (32, 32), [], [], [], 8, 32),
    ("128 frames of 16 x 16: the SAT's 64", "many", (16, 16), [], [], [], 16, 64),
    ("22 frames of 32 x 32: 16 columns a line", "wide", (32, 32), [], [], [], 11, 8),
    ("--sprite-base 0, PALETTES=4-15: the SATB after the patterns", "shapes", (32, 32),
     ["--sprite-base", "0"], [("PALETTES", "4-15")], ["--palettes", "4-15"], 8, 32),
    ("--columns 4: the rows on the screen", "shapes", (32, 32), ["--columns", "4"], [], [], 4,
     28),
)


def make_sheets(tools, folder):
    """The sheets of SPRITE_CASES, PNG files with alpha in folder."""
    os.makedirs(folder)
    sheets = {}
    path = os.path.join(folder, "shapes.png")
    run([tools["convert"], "-size", "256x128", "xc:none", "+antialias",
         "-fill", "rgb(218,36,36)", "-draw", "circle 16,16 16,4",
         "-fill", "rgb(36,218,36)", "-draw", "rectangle 36,4 59,27",
         "-fill", "rgb(255,255,0)", "-draw", "rectangle 40,8 50,20",
         "-fill", "rgb(36,36,218)", "-draw", "polygon 66,30 80,2 94,30",
         "-fill", "rgb(182,109,255)", "-draw", "rectangle 100,0 127,10",
         "-fill", "rgb(255,146,0)", "-draw", "rectangle 100,20 110,31",
         "-fill", "white", "-draw", "line 130,0 159,31",
         "-fill", "rgb(0,218,218)", "-draw", "ellipse 176,16 14,6 0,360",
         "-fill", "rgb(255,0,255)", "-draw", "rectangle 196,2 200,29",
         "-draw", "rectangle 210,2 214,29",
         "-fill", "rgb(146,73,0)", "-draw", "circle 240,8 240,2", "-draw", "circle 240,24 244,24",
         "(", "rose:", "-resize", "32x32!", ")", "-geometry", "+0+32", "-composite",
         "(", "rose:", "-resize", "32x32!", "-flop", ")", "-geometry", "+32+32", "-composite",
         "(", "rose:", "-resize", "24x20!", "-flip", ")", "-geometry", "+196+70", "-composite",
         "-fill", "rgb(218,36,36)", "-draw", "circle 80,48 80,36",
         "-fill", "rgb(36,218,36)", "-draw", "rectangle 100,40 123,63",
         "-draw", "rectangle 132,100 155,123",
         "-depth", "8", "PNG32:" + path])
    sheets["shapes"] = path
    # Frame n shows bits of its number in a colour of its own; no two frames are alike.
    pixels = bytearray()
    for y in range(128):
        for x in range(256):
            n, row, column = (y // 16) * 16 + x // 16, y % 16, x % 16
            inside = 2 <= row < 14 and 2 <= column < 14
            if inside and ((n >> ((row // 3 + column // 3) % 7)) & 1 or (row + column) % 5 == 0):
                pixels += bytes((255 - n * 7 % 200, n * 37 % 256, 60 + y // 16 * 20, 255))
            else:
                pixels += bytes(4)
    sheets["many"] = rgba_png(tools, folder, "many", 256, 128, pixels)
    # Every frame opaque, one 32 x 32 sprite each.
    pixels = bytearray()
    for y in range(64):
        for x in range(352):
            n = (y // 32) * 11 + x // 32
            pixels += bytes((n * 23 % 256, 255 - n * 11 % 256, x % 32 * 8, 255))
    sheets["wide"] = rgba_png(tools, folder, "wide", 352, 64, pixels)
    return sheets


def rgba_png(tools, folder, name, width, height, pixels):
    raw = os.path.join(folder, name + ".rgba")
    open(raw, "wb").write(pixels)
    path = os.path.join(folder, name + ".png")
    run([tools["convert"], "-size", f"{width}x{height}", "-depth", "8", "rgba:" + raw,
         "PNG32:" + path])
    os.remove(raw)
    return path


def frames_shown(table, frame, columns, mode):
    """The frames of spr.tab that the ROM shows: the first ones, up to the first whose cell
    leaves the screen, whose sprites would pass 64, or with which a displayed line would hold
    more than 16 sprite columns of 16 dots."""
    width, height = frame
    visible_columns, visible_rows = mode // width, SCREEN_LINES // height
    if visible_rows == 0:
        cells = 0
    elif columns <= visible_columns:
        cells = columns * visible_rows
    else:
        cells = visible_columns
    halves = [0] * SCREEN_LINES
    sprites = at = shown = 0
    while at + 2 <= len(table) and shown < cells:
        count = struct.unpack_from("<H", table, at)[0]
        if sprites + count > SAT_SPRITES:
            break
        top = shown // columns * height
        for e in range(count):
            y, _, _, attributes = struct.unpack_from("<hhHH", table, at + 2 + 8 * e)
            tall = {0: 16, 1: 32}.get(attributes >> 12 & 3, 64)
            for line in range(max(0, top + y), min(SCREEN_LINES, top + y + tall)):
                halves[line] += 2 if attributes & 0x0100 else 1
        if max(halves) > LINE_HALVES:
            break
        sprites += count
        at += 2 + 8 * count
        shown += 1
    return shown


def cases(session):
    tools, pcebg, work = session.tools, session.pcebg, session.work
    sheets = make_sheets(tools, os.path.join(work, "sheets"))

    def sprite_case(spec):
        number, (name, sheet_name, frame, flags, variables, implied, columns, wanted) = spec

        def body():
            sheet = sheets[sheet_name]
            options = ["--sprites", f"{frame[0]}x{frame[1]}", "--quality", *flags]
            rom = session.make_rom(sheet, [("PCEBG_FLAGS", " ".join(options)), *variables])
            converted = session.rom_folder(sheet)
            files = [open(os.path.join(converted, f), "rb").read() for f in SPRITE_FILES]
            if os.path.getsize(rom) != 65536:
                raise TestFailure(f"{rom} is {os.path.getsize(rom)} bytes, not 64 KiB")
            image = open(rom, "rb").read()
            banked = files[0] + files[2]
            if image[8192:8192 + len(banked)] != banked:
                raise TestFailure(f"{rom} does not hold spr.pat and spr.tab from bank 1 on")
            # A second conversion with --render, which must write make's files.
            scratch = os.path.join(work, f"render-{number}")
            os.makedirs(scratch)
            rendered = os.path.join(scratch, "render.png")
            run([pcebg, "--no-window", *options, *implied, "--render", rendered, "-o", scratch,
                 sheet])
            for file_name, data in zip(SPRITE_FILES, files):
                if open(os.path.join(scratch, file_name), "rb").read() != data:
                    raise TestFailure(f"the run with --render wrote another {file_name}")
            grid_width, grid_height, _ = read_png(rendered)
            if grid_width != columns * frame[0]:
                raise TestFailure(f"render.png is {grid_width} wide, not {columns} columns of "
                                  f"frames")
            grid = png_levels(tools, rendered, (grid_width, grid_height))
            # The screen: the grid from its top left, in the narrowest mode that holds it, the
            # frames that it does not show and the rest of the screen in the backdrop colour.
            mode = next((m for m in MODES if m >= grid_width), MODES[-1])
            shown = frames_shown(files[2], frame, columns, mode)
            if shown != wanted:
                raise TestFailure(f"the rule leaves {shown} frames to show, not {wanted}")
            expected = [bytearray(BACKDROP * mode) for _ in range(SCREEN_LINES)]
            for f in range(shown):
                left, top = f % columns * frame[0], f // columns * frame[1]
                for y in range(top, top + frame[1]):
                    expected[y][3 * left:3 * (left + frame[0])] = \
                        grid[y][3 * left:3 * (left + frame[0])]
            expected = [bytes(line) for line in expected]
            report, mismatches, snapshot = session.show(rom, os.path.join(scratch, "run"),
                                                        expected, mode=mode)
            if mismatches:
                raise TestFailure(report)
            odd = outside_pixels(snapshot, OFFSETS[mode, 3 * mode], mode, SCREEN_LINES,
                                 BACKDROP)
            if odd:
                raise TestFailure(f"{report}; but {len(odd)} snapshot pixels around the screen "
                                  f"are not the backdrop colour, first {odd[0]}")
            return (f"{shown} of {len(frames_of(files[2]))} frames, "
                    f"{sum(frames_of(files[2])[:shown])} sprites, in the {mode}-dot mode; "
                    f"{report}, as render.png shows them")
        return body

    for spec in enumerate(SPRITE_CASES):
        session.check(spec[1][0], sprite_case(spec))


def frames_of(table):
    """The entries of each frame of spr.tab."""
    counts, at = [], 0
    while at + 2 <= len(table):
        counts.append(struct.unpack_from("<H", table, at)[0])
        at += 2 + 8 * counts[-1]
    return counts


if __name__ == "__main__":
    sys.exit(main("viewer_sprites", 120, cases))
