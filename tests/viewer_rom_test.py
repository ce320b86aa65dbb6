#!/usr/bin/env python3
"""Emulator test of the viewer ROM (viewer/viewer.s) with the plain files.

    python3 tests/viewer_rom_test.py <path-to-pcebg> <repo-root>

For a photograph-like picture, a picture whose 1232 tiles all differ and a flat picture of few
colours, all three in one folder, it builds each HuCard image with `make -f viewer/rom.mk rom
PICTURE=folder/NAME.bmp`, one after the other, from a current directory that holds stray
bmp.pal, bmp.set and bmp.map files. It runs each ROM in mednafen under Xvfb, takes mednafen's
own screenshot and compares every one of the 352 x 224 pixels (as 3-bit colour levels) with the
picture decoded from the files of a separate pcebg run on the same picture, so that a ROM built
from another picture's files fails. The pictures' folder must then hold only the pictures and
their .pce files. For each picture it also renders the results to a PNG, with `pcebg --render`
in a second conversion and with `pcebg --reverse` from the files the ROM was built from: both
PNGs must show every pixel as mednafen's screenshot shows it, each channel at exactly
floor(L x 255 / 7) for its level L, and ImageMagick must read the same pixels from them.

A --shared pair, the rose and the rose with a 64 x 48 block painted over, is converted to one palette
file and tile set, and a ROM for each map, built with `make rom-asm` from the shared files and
that map as bmp.map, must show every pixel as the shared files decode with that map.

An 8-bit picture drawn with 16 palettes of its own is converted with --indexed, its decoded
files first checked against the picture's own indices, and shown in the same way. `make
rom-asm` must refuse a folder without picture.inc and headers whose counts are not the files'
(HEADER_CASES). Then it damages one palette word, one tile byte and one map word, rebuilds with
`make rom-asm`, reruns, and checks that the comparison fails and names exactly the damaged
places, and that `pcebg --reverse` renders the damaged files as mednafen shows them.

The screen modes are tested by viewer_modes_test.py, the compressed files by
viewer_zx0_test.py. Exit status 0 when everything passed, 1 when something failed, 77
(skipped) when mednafen, cc65, make, Xvfb, xdotool or ImageMagick is missing. Standard library
only.
"""

import os
import shutil
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from viewer_emulator import convert_alone, main, run, run_status  # noqa: E402
from viewer_screen import (COLUMNS, FIRST_CHARACTER, HEIGHT, TILE_BYTES, WIDTH,  # noqa: E402
                           CELLS, TestFailure, compare, decode, differing_pixels, load_outputs,
                           place, png_levels)

MAX_TILES = 1232

# The headers that make rom-asm must refuse: name, the line of the rose's picture.inc and what
# it becomes (None: no picture.inc), and what the refusal must say.
HEADER_CASES = (
    ("no picture.inc", None, None, "picture.inc: no such file"),
    ("a tile less", "PICTURE_TILES = ", "PICTURE_TILES = -1 + ", "bmp.set is not the TILES"),
    ("a map row more", "PICTURE_MAP_ROWS = ", "PICTURE_MAP_ROWS = 1 + ", "bmp.map is not the"),
    ("a palette less", "PICTURE_PALETTES = ", "PICTURE_PALETTES = -1 + ", "bmp.pal is not the"),
)


def make_pictures(tools, work):
    """The three pictures, all in the folder work/pictures."""
    pictures = {}
    folder = os.path.join(work, "pictures")
    os.makedirs(folder)

    rose = os.path.join(folder, "rose.bmp")
    run([tools["convert"], "rose:", "-resize", "352x224!", "-type", "truecolor", "BMP3:" + rose])
    pictures["rose"] = rose

    # Every 8 x 8 tile carries its own number in 11 bits (each bit shown as a
    # light or dark pixel), on two colours per 88 x 56 region: 1232 different
    # tiles. Its first pixel is always light and its second always dark, so no
    # choice of palette indices can make two of the tiles equal.
    ppm = bytearray(b"P6 352 224 255\n")
    for y in range(HEIGHT):
        for x in range(WIDTH):
            number = (y // 8) * COLUMNS + x // 8
            pixel = (y % 8) * 8 + x % 8
            light = pixel == 0 or (pixel > 1 and (number >> ((pixel - 2) % 11)) & 1)
            region = (y // 56) * 4 + x // 88
            if light:
                ppm += bytes((255 - 8 * region, 200 + 3 * region, 40 + 10 * region))
            else:
                ppm += bytes((10 * region, 20 + 4 * region, 90 - 3 * region))
    tiles_ppm = os.path.join(work, "tiles.ppm")
    open(tiles_ppm, "wb").write(ppm)
    distinct = os.path.join(folder, "distinct.bmp")
    run([tools["convert"], tiles_ppm, "-type", "truecolor", "BMP3:" + distinct])
    pictures["distinct"] = distinct

    flat = os.path.join(folder, "flat.bmp")
    # Navy (the background colour) inside a 2-pixel green frame, so that the
    # picture's edges differ from the border the viewer paints in the
    # background colour; a yellow rectangle and a red disc on it.
    run([tools["convert"], "-size", "352x224", "xc:#20c040", "+antialias",
         "-fill", "#204080", "-draw", "rectangle 2,2 349,221",
         "-fill", "#e0c020", "-draw", "rectangle 40,32 199,127",
         "-fill", "#c02020", "-draw", "circle 264,150 304,150",
         "-type", "truecolor", "BMP3:" + flat])
    pictures["flat"] = flat
    return pictures


# The cases of the screen modes and layouts: name, picture, make variables, the pcebg options


def shown_value(level):
    return level * 255 // 7


def indexed_picture():
    """An 8-bit picture of 16 palettes of console colours: index 16 p + e is
    entry e of palette p, every 8 x 8 cell drawn from one palette (entry 0, of
    any palette, here and there). Returns (table, indices) with table a list of
    256 (r, g, b) levels and indices one byte per pixel, top row first."""
    table = [((p + e) % 8, (3 * p + e // 2) % 8, (5 * e + p // 2 + 1) % 8)
             for p in range(16) for e in range(16)]
    indices = bytearray(WIDTH * HEIGHT)
    for y in range(HEIGHT):
        for x in range(WIDTH):
            r, c = y // 8, x // 8
            palette = (r * 5 + c * 7 + r * c) % 16
            entry = (x * y + r * 3 + c + x // 3) % 16
            if entry == 0 and (x + y) % 2:
                palette = (palette + 1) % 16   # entry 0 of another palette fits any cell
            indices[y * WIDTH + x] = 16 * palette + entry
    return table, indices


def write_indexed_bmp(path, table, indices):
    """An uncompressed 8-bit BMP, bottom-up, of the table's levels as 8-bit values."""
    offset = 14 + 40 + 4 * 256
    data = bytearray()
    data += b"BM" + struct.pack("<IHHI", offset + WIDTH * HEIGHT, 0, 0, offset)
    data += struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 8, 0, WIDTH * HEIGHT, 0, 0, 256, 0)
    for r, g, b in table:
        data += bytes((shown_value(b), shown_value(g), shown_value(r), 0))
    for y in range(HEIGHT - 1, -1, -1):
        data += indices[y * WIDTH:(y + 1) * WIDTH]
    open(path, "wb").write(data)


def picture_of_indices(table, indices):
    """What the console must show for the indices: entry 0 of every palette as
    colour 0 of palette 0, every other index as its own colour."""
    rows = []
    for y in range(HEIGHT):
        line = bytearray()
        for index in indices[y * WIDTH:(y + 1) * WIDTH]:
            line += bytes(table[0] if index % 16 == 0 else table[index])
        rows.append(bytes(line))
    return rows


def render_pngs(tools, pcebg, picture, folder, scratch):
    """The PNG of a second conversion with --render and the PNG of --reverse from the files in
    folder, the ones the ROM was built from; the second conversion must give the same three
    files. Both PNGs are made in scratch."""
    again = os.path.join(scratch, "render")
    os.makedirs(again, exist_ok=True)
    rendered = os.path.join(again, "render.png")
    run([pcebg, "-o", again, "--render", rendered, picture])
    for name in ("bmp.pal", "bmp.set", "bmp.map"):
        if open(os.path.join(again, name), "rb").read() != open(os.path.join(folder, name), "rb").read():
            raise TestFailure(f"the run with --render wrote another {name}")
    reversed_png = os.path.join(scratch, "reverse.png")
    run([pcebg, "--reverse", folder, reversed_png])
    return rendered, reversed_png



# --------------------------------------------------------------------------
# Damage.

def damage_palette(pal, tiles, cells, expected):
    """Changes the colour word most used by the picture (an entry 1-15)."""
    count = {}
    for cell in range(CELLS):
        word = cells[2 * cell] | cells[2 * cell + 1] << 8
        base = ((word & 0xFFF) - FIRST_CHARACTER) * TILE_BYTES
        for r in range(8):
            p = (tiles[base + 2 * r], tiles[base + 2 * r + 1], tiles[base + 16 + 2 * r],
                 tiles[base + 17 + 2 * r])
            for x in range(8):
                index = sum(((p[q] >> (7 - x)) & 1) << q for q in range(4))
                if index:
                    key = (word >> 12) * 16 + index
                    count[key] = count.get(key, 0) + 1
    entry = max(count, key=lambda k: count[k])
    word = pal[2 * entry] | pal[2 * entry + 1] << 8
    word ^= 0x49                          # every channel one level off
    pal[2 * entry], pal[2 * entry + 1] = word & 0xFF, word >> 8
    return f"palette {entry // 16} colour {entry % 16} (bmp.pal byte {2 * entry})"


def damage_tile(pal, tiles, cells, expected):
    """Flips one bit of one tile byte that shows on screen, for the tile of cell (23,14)."""
    cell = 14 * COLUMNS + 23
    word = cells[2 * cell] | cells[2 * cell + 1] << 8
    tile = (word & 0xFFF) - FIRST_CHARACTER
    for offset in range(TILE_BYTES):
        for bit in range(8):
            tiles[tile * TILE_BYTES + offset] ^= 1 << bit
            if decode(pal, tiles, cells) != expected:
                return f"tile {tile} byte {offset} bit {bit} (bmp.set byte {tile * TILE_BYTES + offset})"
            tiles[tile * TILE_BYTES + offset] ^= 1 << bit
    raise TestFailure(f"no single bit of tile {tile} changes the picture")


def damage_map(pal, tiles, cells, expected):
    """Points map cell (31,19) at another tile or palette."""
    cell = 19 * COLUMNS + 31
    original = cells[2 * cell] | cells[2 * cell + 1] << 8
    count = len(tiles) // TILE_BYTES
    tile = (original & 0xFFF) - FIRST_CHARACTER
    candidates = [(original & 0xF000) | (FIRST_CHARACTER + (tile + k) % count) for k in range(1, count)]
    candidates += [(original & 0x0FFF) | (((original >> 12) + k) % 16) << 12 for k in range(1, 16)]
    for word in candidates:
        cells[2 * cell], cells[2 * cell + 1] = word & 0xFF, word >> 8
        if decode(pal, tiles, cells) != expected:
            return f"map cell (31,19) word ${original:04X} -> ${word:04X} (bmp.map byte {2 * cell})"
    raise TestFailure("no other map word changes cell (31,19)")



# --------------------------------------------------------------------------

def cases(session):
    tools, pcebg, work = session.tools, session.pcebg, session.work
    pictures = make_pictures(tools, work)
    decoded = {}

    def picture_case(name):
        def body():
            picture = pictures[name]
            rom = session.make_rom(picture)
            pal, tiles, cells = convert_alone(pcebg, picture, os.path.join(work, "alone", name))
            count = len(tiles) // TILE_BYTES
            if name == "distinct" and count != MAX_TILES:
                raise TestFailure(f"bmp.set holds {count} tiles; the picture has {MAX_TILES} "
                                  f"different ones")
            expected = decode(pal, tiles, cells)
            decoded[name] = (pal, tiles, cells, expected)
            report, mismatches, snapshot = session.show(rom, os.path.join(work, "run-" + name),
                                                        expected)
            if mismatches:
                raise TestFailure(report)
            for png in render_pngs(tools, pcebg, picture, session.rom_folder(picture),
                                   os.path.join(work, "render-" + name)):
                png_report, png_mismatches, _ = compare(png_levels(tools, png), snapshot)
                if png_mismatches:
                    raise TestFailure(f"{os.path.basename(png)} against the screenshot: "
                                      f"{png_report}")
            return f"{count} tiles; {report}; render.png and reverse.png match it too"
        return body

    # In this order, each picture is older than the files made for the one before it.
    for name in ("rose", "distinct", "flat"):
        session.check(name, picture_case(name))

    def shared_case():
        folder = os.path.join(work, "shared")
        files = os.path.join(folder, "files")
        os.makedirs(files)
        sources = {"rose": os.path.join(folder, "rose.bmp"),
                   "changed": os.path.join(folder, "changed.bmp")}
        shutil.copyfile(pictures["rose"], sources["rose"])
        # 48 cells of a plasma over the rose: the set holds more tiles than one picture has cells.
        run([tools["convert"], sources["rose"], "(", "-size", "64x48", "-seed", "3",
             "plasma:fractal", ")", "-geometry", "+96+64", "-composite", "-type", "truecolor",
             "BMP3:" + sources["changed"]])
        run([pcebg, "--no-window", "--dither", "--header", os.path.join(files, "picture.inc"),
             "-o", files, "--shared", sources["rose"], sources["changed"]])
        pal = open(os.path.join(files, "bmp.pal"), "rb").read()
        tiles = open(os.path.join(files, "bmp.set"), "rb").read()
        reports = []
        for name, source in sources.items():
            rom_folder = os.path.join(folder, name)
            os.makedirs(rom_folder)
            for file_name in ("bmp.pal", "bmp.set", "picture.inc"):
                shutil.copyfile(os.path.join(files, file_name),
                                os.path.join(rom_folder, file_name))
            shutil.copyfile(os.path.join(files, name + ".map"),
                            os.path.join(rom_folder, "bmp.map"))
            picture = os.path.join(rom_folder, name + ".bmp")
            shutil.copyfile(source, picture)
            rom = session.make_rom(picture, [("ROM_DIR", rom_folder)], "rom-asm")
            cells = open(os.path.join(files, name + ".map"), "rb").read()
            report, mismatches, _ = session.show(rom, os.path.join(rom_folder, "run"),
                                                 decode(pal, tiles, cells))
            if mismatches:
                raise TestFailure(f"{name}.map: {report}")
            reports.append(f"{name}.map: {report}")
        return f"{len(tiles) // TILE_BYTES} tiles shared; " + "; ".join(reports)

    session.check("shared pair", shared_case)

    def folder_case():
        folder = os.path.dirname(pictures["rose"])
        want = sorted(f"{name}.{kind}" for name in pictures for kind in ("bmp", "pce"))
        have = sorted(os.listdir(folder))
        if have != want:
            raise TestFailure(f"the pictures' folder holds {have}, not {want}")
        return "the pictures' folder holds only the pictures and their ROMs"

    session.check("pictures' folder", folder_case)

    def indexed_case():
        folder = os.path.join(work, "indexed")
        os.makedirs(folder)
        picture = os.path.join(folder, "indexed.bmp")
        table, indices = indexed_picture()
        write_indexed_bmp(picture, table, indices)
        run([pcebg, "--indexed", "--header", os.path.join(folder, "picture.inc"), "-o", folder,
             picture])
        rom = session.make_rom(picture, [("ROM_DIR", folder)], "rom-asm")
        pal, tiles, cells = load_outputs(folder)
        expected = decode(pal, tiles, cells)
        wanted = picture_of_indices(table, indices)
        wrong = differing_pixels(wanted, expected)
        if wrong:
            x, y = min(wrong, key=lambda p: (p[1], p[0]))
            raise TestFailure(f"the files decode to {len(wrong)} pixels other than the "
                              f"indices say; first at {place(x, y)}")
        report, mismatches, _ = session.show(rom, os.path.join(folder, "run"), expected)
        if mismatches:
            raise TestFailure(report)
        return f"{len(tiles) // TILE_BYTES} tiles, 16 palettes as drawn; {report}"

    session.check("indexed", indexed_case)

    def header_case():
        # The ROM takes its layout from picture.inc, and the assembler checks the files against
        # it: rom-asm refuses a folder without it, or a header whose counts are not the files'.
        if "rose" not in decoded:
            raise TestFailure("the undamaged rose case did not get that far")
        converted = session.rom_folder(pictures["rose"])
        header = open(os.path.join(converted, "picture.inc")).read()
        seen = []
        for name, old, new, message in HEADER_CASES:
            folder = os.path.join(work, "header-" + name.replace(" ", "_"))
            os.makedirs(folder)
            for file_name in ("bmp.pal", "bmp.set", "bmp.map"):
                shutil.copyfile(os.path.join(converted, file_name), os.path.join(folder, file_name))
            if old is not None:
                if old not in header:
                    raise TestFailure(f"the rose's picture.inc holds no {old!r}: {header}")
                open(os.path.join(folder, "picture.inc"), "w").write(header.replace(old, new))
            picture = os.path.join(folder, "header.bmp")
            shutil.copyfile(pictures["rose"], picture)
            status, output = run_status(session.make + ["rom-asm", "PICTURE=" + picture,
                                                        "ROM_DIR=" + folder])
            if status == 0 or message not in output:
                raise TestFailure(f"make rom-asm with {name} exited {status}, without "
                                  f"{message!r}: {output}")
            if os.path.exists(os.path.join(folder, "header.pce")):
                raise TestFailure(f"make rom-asm with {name} wrote a ROM")
            seen.append(name)
        return f"make rom-asm refuses {', '.join(seen)}"

    session.check("header against the files", header_case)

    def damage_case(kind, damage):
        def body():
            if "rose" not in decoded:
                raise TestFailure("the undamaged rose case did not get that far")
            pal, tiles, cells, expected = (bytearray(v) if i < 3 else v
                                           for i, v in enumerate(decoded["rose"]))
            what = damage(pal, tiles, cells, expected)
            changed = differing_pixels(expected, decode(pal, tiles, cells))
            folder = os.path.join(work, "damaged-" + kind)
            os.makedirs(folder)
            for file_name, data in (("bmp.pal", pal), ("bmp.set", tiles), ("bmp.map", cells)):
                open(os.path.join(folder, file_name), "wb").write(data)
            shutil.copyfile(os.path.join(session.rom_folder(pictures["rose"]), "picture.inc"),
                            os.path.join(folder, "picture.inc"))
            picture = os.path.join(folder, "damaged.bmp")
            shutil.copyfile(pictures["rose"], picture)
            rom = session.make_rom(picture, [("ROM_DIR", folder)], "rom-asm")
            report, mismatches, snapshot = session.show(rom, os.path.join(folder, "run"),
                                                        expected,
                                                        lambda found: set(found) == changed)
            if not mismatches:
                raise TestFailure(f"damaged {what}, yet the comparison passed: {report}")
            if set(mismatches) != changed:
                raise TestFailure(f"damaged {what}: {len(changed)} pixels should differ, the "
                                  f"comparison found {len(mismatches)}: {report}")
            x, y = mismatches[0]
            if place(x, y) not in report:
                raise TestFailure(f"the report does not name {place(x, y)}: {report}")
            # The reverse mode renders the damaged files as the console shows them.
            png = os.path.join(folder, "reverse.png")
            run([pcebg, "--reverse", folder, png])
            png_report, png_mismatches, _ = compare(png_levels(tools, png), snapshot)
            if png_mismatches:
                raise TestFailure(f"reverse.png of the damaged files against the screenshot: "
                                  f"{png_report}")
            return (f"damaged {what}; the comparison fails as it should: {report}; "
                    f"reverse.png shows the damage as the console does")
        return body

    for kind, damage in (("palette", damage_palette), ("tile", damage_tile),
                         ("map", damage_map)):
        session.check("damaged " + kind, damage_case(kind, damage))


if __name__ == "__main__":
    sys.exit(main("viewer", 120, cases))
