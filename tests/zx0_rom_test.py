#!/usr/bin/env python3
"""Emulator test of the PC Engine ZX0 decompressors (viewer/zx0_vram.s).

    python3 tests/zx0_rom_test.py <path-to-pcebg> <path-to-zx0_pack> <repo-root>

Converts two pictures with pcebg (the rose photograph with --dither, whose tile set is hard to
compress, and the rose in the default mode, whose map is not), compresses each tile set with
copies reaching back 2048 bytes at most and each map without a limit (zx0_pack, which calls the
compressor of pcebg), and the default mode's tile set once more without a limit, so that many
of its copies reach farther back than the ring buffer holds and read VRAM; assembles tests/zx0_rom_check.s around them and runs the ROM in mednafen:
the ROM decompresses the tile set to VRAM through its ring buffer and the map to RAM, compares
both with the plain files and shows the screen green when both match (red: VRAM differs, blue:
RAM differs). A last case damages one byte of a stream and must not show green.

Exit status 0 when everything passed, 1 when something failed, 77 (skipped) when mednafen,
cc65, Xvfb, xdotool or ImageMagick is missing. Standard library only; the emulator helpers are
those of viewer_emulator.py.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import viewer_emulator as rom  # noqa: E402
import viewer_screen as screen  # noqa: E402

TOTAL_TIME_LIMIT = 120          # seconds for the whole test
LOOK_TIMEOUT = 20               # seconds of emulation to wait for the verdict colour
VERDICTS = {(0, 7, 0): "both match", (7, 0, 0): "VRAM differs", (0, 0, 7): "RAM differs",
            (7, 0, 7): "VRAM and RAM differ"}


def verdict(tools, display, rom_path, work, home):
    """Runs the ROM and returns the verdict its screen shows, the whole snapshot one colour;
    looks again, up to LOOK_TIMEOUT seconds, while it shows none (the ROM still decompressing)."""
    snaps = os.path.join(work, "snaps")
    os.makedirs(snaps, exist_ok=True)
    env = dict(os.environ, HOME=home, DISPLAY=display.name, SDL_VIDEODRIVER="x11")
    for name in ("MEDNAFEN_HOME", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    log = open(os.path.join(work, "mednafen.log"), "wb")
    proc = rom.start([tools["mednafen"], "-force_module", "pce", "-sound", "0", "-video.fs", "0",
                      "-video.driver", "softfb", "-filesys.path_snap", snaps, rom_path],
                     env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        window = None
        deadline = time.monotonic() + rom.WINDOW_TIMEOUT
        while window is None:
            if proc.poll() is not None:
                raise screen.TestFailure(f"mednafen exited {proc.returncode} before its window")
            if time.monotonic() > deadline:
                raise screen.TestFailure("mednafen showed no window")
            window = rom.window_of(tools, env, proc)
            if window is None:
                time.sleep(0.1)
        deadline = time.monotonic() + LOOK_TIMEOUT
        while True:
            time.sleep(1.0)
            _, _, rows = screen.read_png(rom.take_snapshot(tools, env, window, snaps, proc))
            levels = {bytes(line[i:i + 3]).translate(screen.LEVEL_OF_BYTE)
                      for line in rows for i in range(0, len(line), 3)}
            level = tuple(next(iter(levels)))
            if len(levels) == 1 and level in VERDICTS:
                return VERDICTS[level]
            if time.monotonic() > deadline:
                return f"the colour {level}" if len(levels) == 1 else f"{len(levels)} colours"
    finally:
        rom.end(proc)
        log.close()


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    pcebg, pack, repo = (os.path.abspath(a) for a in sys.argv[1:])
    tools, reason = rom.find_tools()
    if tools is None:
        print(f"zx0_rom: skipped: {reason}")
        return 77

    def on_alarm(signum, frame):
        raise rom.TimeLimit(f"the test ran past its {TOTAL_TIME_LIMIT} s limit")
    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGTERM, on_alarm)
    signal.alarm(TOTAL_TIME_LIMIT)
    work = tempfile.mkdtemp(prefix="zx0_rom_test.")
    home = os.path.join(work, "home")
    os.makedirs(home)
    failed = 0
    try:
        display = rom.Display(tools)
        picture = os.path.join(work, "rose.bmp")
        rom.run([tools["convert"], "rose:", "-resize", "352x224!", "-type", "truecolor",
                 "BMP3:" + picture])
        cases = []
        for name, options, reach in (("dither", ["--dither"], "2048"), ("default", [], "2048"),
                                     ("far copies", [], "32640")):
            folder = os.path.join(work, name.replace(" ", "-"))
            os.makedirs(folder)
            rom.run([pcebg, "--no-window", *options, "-o", folder, picture])
            shutil.copyfile(os.path.join(folder, "bmp.set"), os.path.join(folder, "vram.bin"))
            shutil.copyfile(os.path.join(folder, "bmp.map"), os.path.join(folder, "ram.bin"))
            rom.run([pack, reach, os.path.join(folder, "vram.bin"), os.path.join(folder, "vram.zx0")])
            rom.run([pack, "32640", os.path.join(folder, "ram.bin"), os.path.join(folder, "ram.zx0")])
            cases.append((name, folder, "both match"))
        # One byte in the middle of a stream changed: whatever it decodes to, not green.
        damaged = os.path.join(work, "damaged")
        shutil.copytree(cases[1][1], damaged)
        stream = bytearray(open(os.path.join(damaged, "vram.zx0"), "rb").read())
        stream[len(stream) // 2] ^= 0x10
        open(os.path.join(damaged, "vram.zx0"), "wb").write(stream)
        cases.append(("damaged", damaged, None))

        for name, folder, wanted in cases:
            try:
                rom.run([tools["ca65"], "--cpu", "huc6280", "-I", os.path.join(repo, "viewer"),
                         "-I", os.path.join(repo, "tests"), "-o", "check.o",
                         os.path.join(repo, "tests", "zx0_rom_check.s")], cwd=folder)
                rom.run([tools["ld65"], "-C", os.path.join(repo, "viewer", "viewer.cfg"),
                         "-D", "__DATA_BANKS__=15", "-o", "check.pce", "check.o"], cwd=folder)
                sizes = ", ".join(f"{f} {os.path.getsize(os.path.join(folder, f))}"
                                  for f in ("vram.bin", "vram.zx0", "ram.bin", "ram.zx0"))
                shown = verdict(tools, display, os.path.join(folder, "check.pce"),
                                os.path.join(folder, "run"), home)
                if (shown == wanted) if wanted else (shown != "both match"):
                    print(f"zx0_rom: PASS {name} ({sizes}): {shown}", flush=True)
                else:
                    failed += 1
                    print(f"zx0_rom: FAIL {name} ({sizes}): the ROM shows {shown}", flush=True)
            except screen.TestFailure as error:
                failed += 1
                print(f"zx0_rom: FAIL {name}: {error}", flush=True)
    except (screen.TestFailure, rom.TimeLimit) as error:
        failed += 1
        print(f"zx0_rom: FAIL: {error}", flush=True)
    finally:
        signal.alarm(0)
        rom.end_all()
        shutil.rmtree(work, ignore_errors=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
