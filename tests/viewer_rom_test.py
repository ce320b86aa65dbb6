#!/usr/bin/env python3
"""Emulator test of the viewer ROM (viewer/viewer.s).

    python3 tests/viewer_rom_test.py <path-to-pcebg> <repo-root>

For a photograph-like picture, a picture whose 1232 tiles all differ and a flat
picture of few colours, all three in one folder, it builds each HuCard image with
`make -f viewer/rom.mk rom PICTURE=folder/NAME.bmp`, one after the other, from a
current directory that holds stray bmp.pal, bmp.set and bmp.map files. It runs
each ROM in mednafen under Xvfb, takes mednafen's own screenshot and compares
every one of the 352 x 224 pixels (as 3-bit colour levels) with the picture
decoded from the files of a separate pcebg run on the same picture, so that a
ROM built from another picture's files fails. The pictures' folder must then
hold only the pictures and their .pce files. Then it damages one palette word,
one tile byte and one map word, rebuilds with `make rom-asm`, reruns, and checks
that the comparison fails and names exactly the damaged places, and that `pcebg --reverse`
renders the damaged files as mednafen shows them. An 8-bit picture drawn with 16 palettes of
its own is converted with --indexed, its decoded files first checked against the picture's own
indices, and shown in the same way.

The compressed files (COMPRESSED_CASES): the rose with PCEBG_FLAGS="--compress zx0-vram" and
"--compress zx0", the 512 x 224 rose with --dither --compress zx0-vram (a 64 KiB ROM, where the
plain files need 128 KiB) and a 1024 x 512 picture with --dither --compress zx0-vram
TILE_BASE=512 (a 128 x 64 map): the ROM must hold the streams of make's run from bank 1 on, and
its screen must show every pixel as `pcebg --render` draws a second conversion (whose streams
must be the same) and as `pcebg --reverse --compress` draws the ROM's streams.

The screen modes and layouts (MODE_CASES): the rose photograph at 256, 320, 336 (with
MAP_WIDTH=128) and 512 x 224 with --dither, each shown in the mode its width tells, the 512-wide
one also with ROM_MODE=256 (its top-left screen), and a 352 x 224 picture with TILE_BASE=1024
PALETTES=4-15: every pixel of the screen must match, mednafen's snapshot must be as wide as the
mode's dot clock makes it, every snapshot pixel around the picture must be the background colour
(a display wider than the mode's would show map cells there), and the ROM must be 64 KiB or the
power of two that holds its map and tiles (128 KiB at 512 x 224).

For each picture it also renders the results to a PNG, with `pcebg --render` in
a second conversion and with `pcebg --reverse` from the files the ROM was built
from: both PNGs must show every pixel as mednafen's screenshot shows it, each
channel at exactly floor(L x 255 / 7) for its level L, and ImageMagick must
read the same pixels from them.

Exit status 0 when everything passed, 1 when something failed, 77 (skipped)
when mednafen, cc65, make, Xvfb, xdotool or ImageMagick is missing.
Standard library only.
"""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

WIDTH, HEIGHT = 352, 224
COLUMNS, ROWS = 44, 28
CELLS = COLUMNS * ROWS
TILE_BYTES = 32
FIRST_CHARACTER = 256
MAX_TILES = 1232
SCREEN_LINES = 224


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

TOTAL_TIME_LIMIT = 140          # seconds for the whole test, then everything is ended
EMULATOR_SETTLE = 1.5           # seconds of emulation before the screenshot
ZX0_SETTLE = 3.0                # the same for a ROM that decompresses (about 1 s for 57 KiB)
WINDOW_TIMEOUT = 20             # seconds to wait for mednafen's window
SNAPSHOT_TIMEOUT = 10           # seconds to wait for the PNG after the key press


class TestFailure(Exception):
    pass


class TimeLimit(Exception):
    pass


# --------------------------------------------------------------------------
# Processes: every one started is recorded and ended, whatever happens.

STARTED = []


def _die_with_parent():
    """In the child before exec: on Linux, be killed when the test itself is
    killed outright (SIGKILL leaves no time for the clean-up below)."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def start(args, **kwargs):
    # Its own process group, so that ending it ends whatever it started too.
    proc = subprocess.Popen(args, start_new_session=True, preexec_fn=_die_with_parent, **kwargs)
    STARTED.append(proc)
    return proc


def end(proc):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait(timeout=3)
    if proc in STARTED:
        STARTED.remove(proc)


def end_all():
    for proc in list(STARTED):
        try:
            end(proc)
        except Exception as error:  # keep ending the others
            print(f"viewer: could not end process {proc.pid}: {error}", file=sys.stderr)


def run(args, timeout=60, **kwargs):
    """Runs a command to completion; a failure raises TestFailure with its output."""
    proc = start(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        end(proc)
        raise TestFailure(f"{' '.join(map(str, args))}: no end within {timeout} s")
    STARTED.remove(proc)
    text = out.decode(errors="replace")
    if proc.returncode != 0:
        raise TestFailure(f"{' '.join(map(str, args))} exited {proc.returncode}:\n{text}")
    return text


# --------------------------------------------------------------------------
# Tools.

def find_tools():
    """Returns a dict of tool paths, or the reason why the test is skipped."""
    search = os.environ.get("PATH", "") + os.pathsep + "/usr/games"
    tools = {}
    for name in ("mednafen", "ca65", "ld65", "make", "Xvfb", "xdotool", "convert"):
        path = shutil.which(name, path=search)
        if path is None:
            return None, f"{name} is not installed"
        tools[name] = path
    try:
        version = subprocess.run([tools["convert"], "-version"], capture_output=True, timeout=20)
        if b"ImageMagick" not in version.stdout:
            return None, f"{tools['convert']} is not ImageMagick's convert"
    except (OSError, subprocess.TimeoutExpired) as error:
        return None, f"ImageMagick's convert does not run: {error}"
    return tools, None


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


# --------------------------------------------------------------------------
# Emulator.

class Display:
    """An Xvfb server on a display number it picks itself."""

    def __init__(self, tools):
        read_end, write_end = os.pipe()
        self.proc = start([tools["Xvfb"], "-displayfd", str(write_end), "-screen", "0", "800x600x24",
                           "-nolisten", "tcp"],
                          pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        os.set_blocking(read_end, False)
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                os.close(read_end)
                raise TestFailure("Xvfb did not start")
            try:
                chunk = os.read(read_end, 16)
            except BlockingIOError:
                time.sleep(0.05)
                continue
            if not chunk:
                os.close(read_end)
                raise TestFailure("Xvfb did not tell its display number")
            number += chunk
        os.close(read_end)
        self.name = ":" + number.decode().strip()


def show(tools, display, rom, work, home, expected, as_wanted, mode=WIDTH, settle=EMULATOR_SETTLE):
    """Runs the ROM in mednafen, lets it run settle seconds, presses F9
    and compares mednafen's PNG snapshot with the expected picture, the screen of
    the given mode (its width in dots). When the
    result is not as_wanted(mismatches), it looks once more, 2 s later (a slow
    machine may not have shown the finished frame yet; the viewer's picture
    never changes once shown, so a second look hides no fault). Returns
    (report, mismatches, snapshot path) of the last look. Mednafen is ended before this
    returns."""
    snaps = os.path.join(work, "snaps")
    os.makedirs(snaps, exist_ok=True)
    env = dict(os.environ, HOME=home, DISPLAY=display.name)
    env["SDL_VIDEODRIVER"] = "x11"
    for name in ("MEDNAFEN_HOME", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    log_path = os.path.join(work, "mednafen.log")
    log = open(log_path, "wb")
    args = [tools["mednafen"],
            "-force_module", "pce",         # the accurate PC Engine module
            "-sound", "0",
            "-video.fs", "0",
            "-video.driver", "softfb",     # no OpenGL needed under Xvfb
            "-pce.h_overscan", "1",        # show the whole width (352 > the 341 shown without it)
            "-pce.slstart", "0",           # and all 240 lines
            "-pce.slend", "239",
            "-filesys.path_snap", snaps,
            rom]
    proc = start(args, env=env, stdout=log, stderr=subprocess.STDOUT)
    starts = 1
    try:
        window = None
        deadline = time.monotonic() + WINDOW_TIMEOUT
        while window is None:
            if proc.poll() is not None:
                # On a loaded machine mednafen now and then gives up while it opens its
                # window; that says nothing of the ROM, so it gets two more tries.
                if starts < 3:
                    starts += 1
                    time.sleep(1.0)
                    proc = start(args, env=env, stdout=log, stderr=subprocess.STDOUT)
                    deadline = time.monotonic() + WINDOW_TIMEOUT
                    continue
                log.flush()
                with open(log_path, "rb") as f:
                    tail = f.read()[-2000:].decode(errors="replace")
                raise TestFailure(f"mednafen exited {proc.returncode} before showing a window "
                                  f"{starts} times; its output: {tail}")
            if time.monotonic() > deadline:
                raise TestFailure("mednafen showed no window")
            found = subprocess.run([tools["xdotool"], "search", "--pid", str(proc.pid)],
                                   env=env, capture_output=True, timeout=10)
            ids = found.stdout.split()
            if ids:
                window = ids[-1].decode()
            else:
                time.sleep(0.1)
        time.sleep(settle)
        for look in range(2):
            path = take_snapshot(tools, env, window, snaps, proc)
            report, mismatches, offset = compare(expected, path, mode)
            first = OFFSETS.get((mode, len(expected[0])))
            moved = first is not None and offset != first
            if (as_wanted(mismatches) and not moved) or look == 1:
                break
            time.sleep(2)
        if moved:
            raise TestFailure(f"{report}; but the first run showed the picture at {first}: "
                              f"the display window moved")
        OFFSETS.setdefault((mode, len(expected[0])), offset)
        return report, mismatches, path
    finally:
        end(proc)
        log.close()


def take_snapshot(tools, env, window, snaps, proc):
    """Presses F9 in mednafen's window; returns the path of the new PNG."""
    before = set(os.listdir(snaps))
    for press in range(2):
        subprocess.run([tools["xdotool"], "windowfocus", "--sync", window, "key", "F9"],
                       env=env, capture_output=True, timeout=10)
        deadline = time.monotonic() + SNAPSHOT_TIMEOUT
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise TestFailure(f"mednafen exited {proc.returncode} while running")
            for name in sorted(set(os.listdir(snaps)) - before):
                if name.endswith(".png"):
                    path = os.path.join(snaps, name)
                    try:
                        read_png(path)
                        return path
                    except (TestFailure, zlib.error):
                        pass            # still being written
            time.sleep(0.1)
    raise TestFailure("mednafen wrote no snapshot after F9")


# --------------------------------------------------------------------------
# Pictures.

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
# they imply, the layout of the files, the mode whose screen the ROM shows (no ROM_MODE: the
# one the picture's width tells).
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
)


# The cases of the compressed files (PCEBG_FLAGS with --compress): name, picture, make
# variables, the pcebg options they imply, the picture's size, the mode whose screen the ROM
# shows. The 1024 x 512 picture has a 128 x 64 map (16 KiB), the
# BAT's largest, and its tiles from character 512, right after that BAT.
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


def make_mode_pictures(tools, folder, pictures):
    """The pictures of MODE_CASES and COMPRESSED_CASES, in folder: the rose photograph at 256,
    320, 336 and 512 x 224 (at 512 most of the 1792 cells differ, so the ROM of the plain files
    needs more than 64 KiB), at 240 x 224 beside flat shapes in console colours, 352 x 224, which
    fits the 1024 characters from 1024 on, and at 240 x 224 and 160 x 96 with such shapes in a
    1024 x 512 picture, which fits the 1536 characters from 512 on."""
    for width in (256, 320, 336, 512):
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
    path = os.path.join(folder, "big.bmp")
    run([tools["convert"], "-size", "1024x512", "xc:rgb(36,109,182)",
         "(", "rose:", "-resize", "240x224!", ")", "-geometry", "+0+0", "-composite",
         "(", "rose:", "-resize", "160x96!", ")", "-geometry", "+600+300", "-composite",
         "+antialias", "-fill", "rgb(218,182,36)", "-draw", "rectangle 256,24 335,95",
         "-draw", "rectangle 700,40 1000,200", "-fill", "rgb(182,36,72)",
         "-draw", "circle 296,160 326,160", "-draw", "circle 400,400 480,400",
         "-type", "truecolor", "BMP3:" + path])
    pictures["big"] = path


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


def make_strays(folder):
    """Files of the three names, of the right sizes, that no ROM may show."""
    os.makedirs(folder)
    open(os.path.join(folder, "bmp.pal"), "wb").write(bytes(range(256)) * 2)
    open(os.path.join(folder, "bmp.set"), "wb").write(b"\x5a" * TILE_BYTES)
    open(os.path.join(folder, "bmp.map"), "wb").write(b"\x00\x11" * CELLS)


def convert_alone(pcebg, picture, folder, options=(), layout=DEFAULT_LAYOUT):
    """The three files of a pcebg run on the picture in a folder of its own."""
    os.makedirs(folder)
    run([pcebg, "--no-window", *options, "-o", folder, picture])
    return load_outputs(folder, layout)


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


def differing_pixels(a, b):
    return {(x, y) for y in range(HEIGHT) if a[y] != b[y]
            for x in range(WIDTH) if a[y][3 * x: 3 * x + 3] != b[y][3 * x: 3 * x + 3]}


# --------------------------------------------------------------------------

def main():
    if len(sys.argv) != 3:
        print("usage: viewer_rom_test.py <path-to-pcebg> <repo-root>", file=sys.stderr)
        return 2
    pcebg = os.path.abspath(sys.argv[1])
    repo = os.path.abspath(sys.argv[2])
    tools, reason = find_tools()
    if tools is None:
        print(f"viewer: skipped: {reason}")
        return 77
    if not os.access(pcebg, os.X_OK):
        print(f"viewer: the converter {pcebg} does not exist or cannot run")
        print("viewer: 0 passed, 1 failed")
        return 1

    def on_alarm(signum, frame):
        raise TimeLimit(f"the test ran past its {TOTAL_TIME_LIMIT} s limit")

    def on_stop(signum, frame):
        raise TimeLimit(f"stopped by signal {signum}")
    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGTERM, on_stop)
    signal.signal(signal.SIGINT, on_stop)
    signal.alarm(TOTAL_TIME_LIMIT)

    began = time.monotonic()
    work = tempfile.mkdtemp(prefix="viewer_rom_test.")
    home = os.path.join(work, "home")
    os.makedirs(home)
    passed = failed = 0
    # make runs in a folder of stray result files, which no ROM may pick up, and keeps the
    # pictures' own folders under work/rom-build.
    strays = os.path.join(work, "strays")
    make_strays(strays)
    rom_build = os.path.join(work, "rom-build")

    def rom_folder(picture):
        """Where make rom converts an absolute picture path: its folders below ROM_BUILD."""
        return os.path.join(rom_build, os.path.splitext(picture)[0].lstrip("/"))

    make = [tools["make"], "--no-print-directory", "-C", strays,
            "-f", os.path.join(repo, "viewer", "rom.mk"), "PCEBG=" + pcebg,
            "CA65=" + tools["ca65"], "LD65=" + tools["ld65"],
            "ROM_BUILD=" + rom_build]

    def check(name, body):
        nonlocal passed, failed
        t0 = time.monotonic()
        try:
            message = body()
            passed += 1
            print(f"viewer: PASS {name} ({time.monotonic() - t0:.1f} s): {message}", flush=True)
        except TestFailure as error:
            failed += 1
            print(f"viewer: FAIL {name}: {error}", flush=True)
        except (OSError, ValueError, subprocess.SubprocessError, zlib.error) as error:
            failed += 1
            print(f"viewer: FAIL {name}: {type(error).__name__}: {error}", flush=True)

    try:
        display = Display(tools)
        pictures = make_pictures(tools, work)
        make_mode_pictures(tools, os.path.dirname(pictures["rose"]), pictures)
        decoded = {}

        def picture_case(name):
            def body():
                picture = pictures[name]
                folder = os.path.dirname(picture)
                run(make + ["rom", "PICTURE=" + picture], timeout=120)
                rom = os.path.join(folder, name + ".pce")
                if not os.path.isfile(rom):
                    raise TestFailure(f"make rom wrote no {rom}")
                pal, tiles, cells = convert_alone(pcebg, picture,
                                                  os.path.join(work, "alone", name))
                count = len(tiles) // TILE_BYTES
                if name == "distinct" and count != MAX_TILES:
                    raise TestFailure(f"bmp.set holds {count} tiles; the picture has {MAX_TILES} different ones")
                expected = decode(pal, tiles, cells)
                decoded[name] = (pal, tiles, cells, expected)
                report, mismatches, snapshot = show(tools, display, rom,
                                                    os.path.join(work, "run-" + name), home,
                                                    expected, lambda found: not found)
                if mismatches:
                    raise TestFailure(report)
                for png in render_pngs(tools, pcebg, picture, rom_folder(picture),
                                       os.path.join(work, "render-" + name)):
                    png_report, png_mismatches, _ = compare(png_levels(tools, png), snapshot)
                    if png_mismatches:
                        raise TestFailure(f"{os.path.basename(png)} against the screenshot: "
                                          f"{png_report}")
                return f"{count} tiles; {report}; render.png and reverse.png match it too"
            return body

        # In this order, each picture is older than the files made for the one before it.
        for name in ("rose", "distinct", "flat"):
            check(name, picture_case(name))

        def folder_case():
            folder = os.path.dirname(pictures["rose"])
            want = sorted(f"{name}.{kind}" for name in pictures for kind in ("bmp", "pce"))
            have = sorted(os.listdir(folder))
            if have != want:
                raise TestFailure(f"the pictures' folder holds {have}, not {want}")
            return "the pictures' folder holds only the pictures and their ROMs"


        def indexed_case():
            folder = os.path.join(work, "indexed")
            os.makedirs(folder)
            picture = os.path.join(folder, "indexed.bmp")
            table, indices = indexed_picture()
            write_indexed_bmp(picture, table, indices)
            run([pcebg, "--indexed", "-o", folder, picture])
            run(make + ["rom-asm", "PICTURE=" + picture, "ROM_DIR=" + folder], timeout=60)
            pal, tiles, cells = load_outputs(folder)
            expected = decode(pal, tiles, cells)
            wanted = picture_of_indices(table, indices)
            wrong = differing_pixels(wanted, expected)
            if wrong:
                x, y = min(wrong, key=lambda p: (p[1], p[0]))
                raise TestFailure(f"the files decode to {len(wrong)} pixels other than the "
                                  f"indices say; first at {place(x, y)}")
            report, mismatches, _ = show(tools, display, os.path.join(folder, "indexed.pce"),
                                      os.path.join(folder, "run"), home, expected,
                                      lambda found: not found)
            if mismatches:
                raise TestFailure(report)
            return f"{len(tiles) // TILE_BYTES} tiles, 16 palettes as drawn; {report}"

        check("indexed", indexed_case)

        def mode_case(spec):
            name, picture_name, variables, options, layout, mode = spec

            def body():
                picture = pictures[picture_name]
                folder = os.path.dirname(picture)
                run(make + ["rom", "PICTURE=" + picture] + [f"{k}={v}" for k, v in variables],
                    timeout=120)
                rom = os.path.join(folder, picture_name + ".pce")
                pal, tiles, cells = convert_alone(pcebg, picture, os.path.join(work, "alone", name),
                                                  options, layout)
                if os.path.getsize(rom) != rom_bytes(cells, tiles):
                    raise TestFailure(f"{rom} is {os.path.getsize(rom)} bytes, not the "
                                      f"{rom_bytes(cells, tiles)} of its {len(cells)}-byte map "
                                      f"and {len(tiles)}-byte tile set")
                # The screen: the picture's top left, as wide as the mode and 224 lines.
                expected = [line[:3 * mode] for line in decode(pal, tiles, cells, layout)[:SCREEN_LINES]]
                report, mismatches, snapshot = show(tools, display, rom, os.path.join(work, "run-" + name),
                                                    home, expected, lambda found: not found, mode)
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
            check(spec[0], mode_case(spec))

        def compressed_case(spec):
            name, picture_name, variables, options, size, mode = spec

            def body():
                picture = pictures[picture_name]
                folder = os.path.dirname(picture)
                run(make + ["rom", "PICTURE=" + picture] + [f"{k}={v}" for k, v in variables],
                    timeout=120)
                rom = os.path.join(folder, picture_name + ".pce")
                # The ROM holds the streams that make's run wrote, the map's first, from bank 1.
                converted = rom_folder(picture)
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
                # which must give the same streams, and as --reverse --compress draws the
                # ROM's streams.
                scratch = os.path.join(work, "compressed-" + name.replace(" ", "_"))
                os.makedirs(scratch)
                rendered = os.path.join(scratch, "render.png")
                run([pcebg, "--no-window", *options, "--render", rendered, "-o", scratch,
                     picture])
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
                report, mismatches, _ = show(tools, display, rom, os.path.join(scratch, "run"),
                                             home, expected, lambda found: not found, mode,
                                             ZX0_SETTLE)
                if mismatches:
                    raise TestFailure(report)
                return (f"a {len(image) // 1024} KiB ROM of {len(streams[0])} + {len(streams[1])} "
                        f"bytes of streams; {report}, as render.png and reverse.png show it")
            return body

        for spec in COMPRESSED_CASES:
            check(spec[0], compressed_case(spec))
        check("pictures' folder", folder_case)

        def header_case():
            # rom.mk reads the width from the picture's header: PNG, baseline and progressive
            # JPEG (after a comment segment) and BMP with the 40-byte and the 12-byte header.
            # A dry run names the values that the assembler would be given.
            folder = os.path.join(work, "headers")
            os.makedirs(folder)
            seen = []
            for name, options in (("png.png", []), ("baseline.jpg", ["-set", "comment", "x" * 300]),
                                  ("progressive.jpg", ["-interlace", "JPEG"]),
                                  ("os2.bmp", []), ("v3.bmp", [])):
                picture = os.path.join(folder, name)
                output = ("BMP2:" if name == "os2.bmp" else "BMP3:" if name == "v3.bmp" else "")
                run([tools["convert"], pictures["mode320"], *options, output + picture])
                dry = run(make + ["-n", "rom", "PICTURE=" + picture], timeout=60)
                if "-D SCREEN_WIDTH=320 -D MAP_COLUMNS=40 " not in dry:
                    raise TestFailure(f"make rom for {name} does not assemble for a 320-wide "
                                      f"picture: {dry}")
                seen.append(name)
            return f"the 320-dot mode and 40-word map rows told from {', '.join(seen)}"

        check("width from the header", header_case)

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
                picture = os.path.join(folder, "damaged.bmp")
                shutil.copyfile(pictures["rose"], picture)
                run(make + ["rom-asm", "PICTURE=" + picture, "ROM_DIR=" + folder], timeout=60)
                report, mismatches, snapshot = show(tools, display,
                                                    os.path.join(folder, "damaged.pce"),
                                                    os.path.join(folder, "run"), home, expected,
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

        for kind, damage in (("palette", damage_palette), ("tile", damage_tile), ("map", damage_map)):
            check("damaged " + kind, damage_case(kind, damage))
    except (TestFailure, TimeLimit) as error:
        failed += 1
        print(f"viewer: FAIL: {error}", flush=True)
    finally:
        signal.alarm(0)
        end_all()
        if os.environ.get("VIEWER_TEST_KEEP"):
            print(f"viewer: files kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)

    print(f"viewer: took {time.monotonic() - began:.1f} s")
    print(f"viewer: {passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
