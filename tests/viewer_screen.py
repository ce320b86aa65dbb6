"""The pictures of the viewer ROM's emulator tests: PNG reading, the three result files decoded
to the levels the console shows, and the comparison of a snapshot with them. Standard library
only; the tests are viewer_*_test.py and zx0_rom_test.py.
"""

import os
import struct
import subprocess
import zlib

WIDTH, HEIGHT = 352, 224
COLUMNS, ROWS = 44, 28
CELLS = COLUMNS * ROWS
TILE_BYTES = 32
FIRST_CHARACTER = 256
SCREEN_LINES = 224


class TestFailure(Exception):
    pass


class Layout:
    """Where a run's results go: the picture's size, the words of a map row, the character of
    tile 0 and the palette of bmp.pal's first palette (pcebg --tile-base, --palettes)."""

    def __init__(self, width=WIDTH, height=HEIGHT, map_columns=None, tile_base=FIRST_CHARACTER,
                 first_palette=0, palettes=16):
        self.width, self.height = width, height
        self.columns, self.rows = width // 8, height // 8
        self.map_columns = map_columns or self.columns
        self.tile_base, self.first_palette, self.palettes = tile_base, first_palette, palettes


DEFAULT_LAYOUT = Layout()

# Mednafen's snapshot (with -pce.h_overscan 1) spans one stretch of each line whatever the dot
# clock, one snapshot pixel a dot: 280 pixels at 5.37 MHz, 373 at 7.16 MHz and 560 at
# 10.74 MHz. Its width tells the dot clock the ROM chose.
SNAPSHOT_WIDTH_OF_MODE = {256: 280, 320: 373, 336: 373, 352: 373, 512: 560}


# --------------------------------------------------------------------------
# PNG reading (mednafen writes 8-bit RGB snapshots).

def read_png(path):
    """Returns (width, height, rows) with rows[y] a bytes object of R,G,B triples."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise TestFailure(f"{path}: not a PNG file")
    pos = 8
    header = None
    idat = []
    while pos < len(data):
        if pos + 8 > len(data):
            raise TestFailure(f"{path}: truncated chunk header")
        length, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8: pos + 8 + length]
        crc = data[pos + 8 + length: pos + 12 + length]
        if len(body) != length or len(crc) != 4:
            raise TestFailure(f"{path}: truncated {kind!r} chunk")
        if zlib.crc32(kind + body) != struct.unpack(">I", crc)[0]:
            raise TestFailure(f"{path}: bad CRC in {kind!r} chunk")
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    else:
        raise TestFailure(f"{path}: no IEND chunk")
    if header is None:
        raise TestFailure(f"{path}: no IHDR chunk")
    width, height, depth, colour_type, _, _, interlace = header
    channels = {2: 3, 6: 4}.get(colour_type)
    if depth != 8 or channels is None or interlace != 0:
        raise TestFailure(f"{path}: unsupported PNG (depth {depth}, colour type {colour_type}, "
                          f"interlace {interlace})")
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    if len(raw) != height * (stride + 1):
        raise TestFailure(f"{path}: image data is {len(raw)} bytes, expected {height * (stride + 1)}")
    rows = []
    previous = bytearray(stride)
    for y in range(height):
        start_at = y * (stride + 1)
        kind = raw[start_at]
        line = bytearray(raw[start_at + 1: start_at + 1 + stride])
        if kind == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + previous[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                a = line[i - channels] if i >= channels else 0
                b = previous[i]
                c = previous[i - channels] if i >= channels else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                predictor = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + predictor) & 0xFF
        elif kind != 0:
            raise TestFailure(f"{path}: row {y} has unknown filter {kind}")
        previous = line
        if channels == 4:
            line = bytearray(b for i, b in enumerate(line) if i % 4 != 3)
        rows.append(bytes(line))
    return width, height, rows


# Each 8-bit channel back to the nearest of the 8 levels (level L shows as about 255 L / 7).
LEVEL_OF_BYTE = bytes((v * 7 + 127) // 255 for v in range(256))


# --------------------------------------------------------------------------
# The three files and the picture they describe.

def load_outputs(folder, layout=DEFAULT_LAYOUT):
    pal = open(os.path.join(folder, "bmp.pal"), "rb").read()
    tiles = open(os.path.join(folder, "bmp.set"), "rb").read()
    cells = open(os.path.join(folder, "bmp.map"), "rb").read()
    if len(pal) != 32 * layout.palettes:
        raise TestFailure(f"{folder}/bmp.pal is {len(pal)} bytes, not {32 * layout.palettes}")
    if len(cells) != 2 * layout.map_columns * layout.rows:
        raise TestFailure(f"{folder}/bmp.map is {len(cells)} bytes, not "
                          f"{2 * layout.map_columns * layout.rows}")
    most = min(layout.columns * layout.rows, 2048 - layout.tile_base)
    if len(tiles) == 0 or len(tiles) % TILE_BYTES or len(tiles) > most * TILE_BYTES:
        raise TestFailure(f"{folder}/bmp.set is {len(tiles)} bytes, not 32 x N with "
                          f"1 <= N <= {most}")
    return bytearray(pal), bytearray(tiles), bytearray(cells)


def decode(pal, tiles, cells, layout=DEFAULT_LAYOUT):
    """The picture as rows of bytes, 3 bytes (red, green, blue level) a pixel."""
    words = struct.unpack(f"<{len(pal) // 2}H", bytes(pal))
    colours = [bytes(((w >> 3) & 7, (w >> 6) & 7, w & 7)) for w in words]
    count = len(tiles) // TILE_BYTES
    tile_base, first = layout.tile_base, layout.first_palette
    rows = [bytearray(layout.width * 3) for _ in range(layout.height)]
    for cell in range(layout.columns * layout.rows):
        column, row = cell % layout.columns, cell // layout.columns
        at_word = row * layout.map_columns + column
        word = cells[2 * at_word] | cells[2 * at_word + 1] << 8
        palette, character = word >> 12, word & 0x0FFF
        tile = character - tile_base
        if not 0 <= tile < count:
            raise TestFailure(f"map cell ({column},{row}) names character {character}, "
                              f"outside tiles {tile_base}..{tile_base + count - 1}")
        if not 0 <= palette - first < layout.palettes:
            raise TestFailure(f"map cell ({column},{row}) names palette {palette}, outside "
                              f"{first}..{first + layout.palettes - 1}")
        base = tile * TILE_BYTES
        for r in range(8):
            p0, p1 = tiles[base + 2 * r], tiles[base + 2 * r + 1]
            p2, p3 = tiles[base + 16 + 2 * r], tiles[base + 17 + 2 * r]
            line = rows[row * 8 + r]
            for x in range(8):
                bit = 7 - x
                index = ((p0 >> bit) & 1) | ((p1 >> bit) & 1) << 1 | \
                        ((p2 >> bit) & 1) << 2 | ((p3 >> bit) & 1) << 3
                # A background pixel of index 0 always shows colour 0 of palette 0, which the
                # ROM loads with bmp.pal's first colour.
                colour = colours[(palette - first) * 16 + index] if index else colours[0]
                at = (column * 8 + x) * 3
                line[at: at + 3] = colour
    return [bytes(line) for line in rows]


# The byte that a rendered PNG must hold for each level, and the level of each such byte.
SHOWN_BYTE = [level * 255 // 7 for level in range(8)]
LEVEL_OF_SHOWN_BYTE = {byte: level for level, byte in enumerate(SHOWN_BYTE)}


def png_levels(tools, path, size=(WIDTH, HEIGHT)):
    """The levels of a rendered PNG of the given size, rows of 3 bytes a pixel as decode() gives
    them. Every byte must be floor(L x 255 / 7) for a level L, and ImageMagick must read the same
    bytes."""
    width, height, rows = read_png(path)
    if (width, height) != size:
        raise TestFailure(f"{path} is {width} x {height}, not {size[0]} x {size[1]}")
    levels = []
    for y, line in enumerate(rows):
        odd = sorted({b for b in line if b not in LEVEL_OF_SHOWN_BYTE})
        if odd:
            raise TestFailure(f"{path} row {y} holds {odd[0]}, which is no floor(L x 255 / 7)")
        levels.append(bytes(LEVEL_OF_SHOWN_BYTE[b] for b in line))
    magick = subprocess.run([tools["convert"], "png:" + path, "-depth", "8", "rgb:-"],
                            capture_output=True, timeout=60)
    if magick.returncode != 0 or magick.stdout != b"".join(rows):
        raise TestFailure(f"ImageMagick reads other pixels from {path} (exit {magick.returncode})")
    return levels




def place(x, y):
    return f"map cell ({x // 8},{y // 8}) pixel ({x},{y})"


# --------------------------------------------------------------------------
# Finding the picture in the snapshot and comparing.

def locate(expected, shot_width, shot_height, shot_rows):
    """The (dx, dy) at which the snapshot holds the picture: the offset at which
    the most whole rows of pixels match exactly (a damaged picture still has
    most rows intact). Falls back to the centre when no row matches at all."""
    WIDTH, HEIGHT = len(expected[0]) // 3, len(expected)
    if shot_width < WIDTH or shot_height < HEIGHT:
        raise TestFailure(f"the snapshot is {shot_width} x {shot_height}, smaller than "
                          f"{WIDTH} x {HEIGHT}: the emulator does not show the whole picture")
    rows_of = {}
    for r, line in enumerate(expected):
        rows_of.setdefault(line, []).append(r)
    votes = {}
    for y, line in enumerate(shot_rows):
        for dx in range(shot_width - WIDTH + 1):
            for r in rows_of.get(line[dx * 3:(dx + WIDTH) * 3], ()):
                dy = y - r
                if 0 <= dy <= shot_height - HEIGHT:
                    votes[dx, dy] = votes.get((dx, dy), 0) + 1
    if not votes:
        return (shot_width - WIDTH) // 2, (shot_height - HEIGHT) // 2
    return max(votes, key=lambda offset: votes[offset])


OFFSETS = {}                    # where each run found the picture, by snapshot and picture
                                # width; all runs of one mode must agree


def compare(expected, snapshot_path, mode=WIDTH):
    """Compares the snapshot with the expected picture, the screen of a ROM in the given mode
    (its width in dots). Returns (report, mismatches, offset) with mismatches the list of
    (x, y) of every pixel that differs and offset where in the snapshot the picture was found.
    The snapshot's width must be that of the mode's dot clock."""
    WIDTH, HEIGHT = len(expected[0]) // 3, len(expected)
    width, height, rgb_rows = read_png(snapshot_path)
    if width != SNAPSHOT_WIDTH_OF_MODE[mode]:
        raise TestFailure(f"the snapshot is {width} pixels wide, not the "
                          f"{SNAPSHOT_WIDTH_OF_MODE[mode]} of the {mode}-dot mode's dot clock")
    shot = [line.translate(LEVEL_OF_BYTE) for line in rgb_rows]
    dx, dy = locate(expected, width, height, shot)
    mismatches = []
    first = None
    for y in range(HEIGHT):
        want = expected[y]
        got = shot[dy + y][dx * 3:(dx + WIDTH) * 3]
        if want == got:
            continue
        for x in range(WIDTH):
            if want[3 * x: 3 * x + 3] != got[3 * x: 3 * x + 3]:
                mismatches.append((x, y))
                if first is None:
                    first = (x, y, tuple(want[3 * x: 3 * x + 3]), tuple(got[3 * x: 3 * x + 3]))
    where = f"picture found at ({dx},{dy}) in the {width} x {height} snapshot"
    if not mismatches:
        return f"all {WIDTH * HEIGHT} pixels match ({where})", mismatches, (dx, dy)
    cells = sorted({(x // 8, y // 8) for x, y in mismatches}, key=lambda c: (c[1], c[0]))
    x, y, want, got = first
    listed = " ".join(f"({c},{r})" for c, r in cells[:12]) + (" ..." if len(cells) > 12 else "")
    report = (f"{len(mismatches)} pixels differ in {len(cells)} map cells ({where}); first at "
              f"{place(x, y)}: expected levels r,g,b = {want}, shown {got}; cells: {listed}")
    return report, mismatches, (dx, dy)


def rom_bytes(cells, tiles):
    """The size of the ROM of a map and a tile set: 64 KiB, or the power of two whose banks
    after bank 0 (the program's) hold both."""
    banks = 8
    while (banks - 1) * 8192 < len(cells) + len(tiles):
        banks *= 2
    return banks * 8192


def outside_pixels(snapshot_path, offset, width, height, background):
    """The snapshot's pixels outside the picture (at offset, width x height) that are not the
    background colour, which the border and the blank BAT entries show: a display wider than
    the mode's would show map cells or fill words there, or wrap the BAT round."""
    shot_width, shot_height, rows = read_png(snapshot_path)
    dx, dy = offset
    odd = []
    for y, line in enumerate(rows):
        levels = line.translate(LEVEL_OF_BYTE)
        for x in range(shot_width):
            if dx <= x < dx + width and dy <= y < dy + height:
                continue
            if levels[3 * x: 3 * x + 3] != background:
                odd.append((x, y))
    return odd


def differing_pixels(a, b):
    return {(x, y) for y in range(HEIGHT) if a[y] != b[y]
            for x in range(WIDTH) if a[y][3 * x: 3 * x + 3] != b[y][3 * x: 3 * x + 3]}
