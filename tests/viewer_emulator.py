"""Running the viewer ROM's emulator tests: the processes they start (each one ended whatever
happens), the tools they need, mednafen under Xvfb with its own snapshots, and the frame of a
test script (its time limit, its scratch folder, make's command line for viewer/rom.mk and the
count of its cases). Standard library only; the tests are viewer_*_test.py and zx0_rom_test.py.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zlib

from viewer_screen import (DEFAULT_LAYOUT, OFFSETS, TILE_BYTES, CELLS, WIDTH, TestFailure,
                           compare, load_outputs, read_png)

EMULATOR_SETTLE = 1.5           # seconds of emulation before the screenshot
ZX0_SETTLE = 3.0                # the same for a ROM that decompresses (about 1 s for 57 KiB)
WINDOW_TIMEOUT = 20             # seconds to wait for mednafen's window
SNAPSHOT_TIMEOUT = 10           # seconds to wait for the PNG after the key press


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


def run_status(args, timeout=60, **kwargs):
    """Runs a command to completion; returns its exit status and its output."""
    proc = start(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        end(proc)
        raise TestFailure(f"{' '.join(map(str, args))}: no end within {timeout} s")
    STARTED.remove(proc)
    return proc.returncode, out.decode(errors="replace")


def run(args, timeout=60, **kwargs):
    """Runs a command to completion; a failure raises TestFailure with its output."""
    status, text = run_status(args, timeout, **kwargs)
    if status != 0:
        raise TestFailure(f"{' '.join(map(str, args))} exited {status}:\n{text}")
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
            window = window_of(tools, env, proc)
            if window is None:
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


def window_of(tools, env, proc):
    """The id of the window that the process shows, or None while it shows none."""
    found = subprocess.run([tools["xdotool"], "search", "--pid", str(proc.pid)],
                           env=env, capture_output=True, timeout=10)
    ids = found.stdout.split()
    return ids[-1].decode() if ids else None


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



# --------------------------------------------------------------------------
# The frame of a test script.

class Session:
    """One script's run: the converter and the repository it tests, the tools, a scratch folder
    with a home for mednafen, an X display, make's command line for viewer/rom.mk (run from a
    folder of stray bmp.pal, bmp.set and bmp.map files, which no ROM may pick up, keeping the
    pictures' own folders under work/rom-build) and the count of passed and failed cases."""

    def __init__(self, label, pcebg, repo, tools, work):
        self.label, self.pcebg, self.repo, self.tools, self.work = label, pcebg, repo, tools, work
        self.home = os.path.join(work, "home")
        os.makedirs(self.home)
        strays = os.path.join(work, "strays")
        make_strays(strays)
        self.rom_build = os.path.join(work, "rom-build")
        self.make = [tools["make"], "--no-print-directory", "-C", strays,
                     "-f", os.path.join(repo, "viewer", "rom.mk"), "PCEBG=" + pcebg,
                     "CA65=" + tools["ca65"], "LD65=" + tools["ld65"],
                     "ROM_BUILD=" + self.rom_build]
        self.display = None
        self.passed = self.failed = 0

    def rom_folder(self, picture):
        """Where make rom converts an absolute picture path: its folders below ROM_BUILD."""
        return os.path.join(self.rom_build, os.path.splitext(picture)[0].lstrip("/"))

    def make_rom(self, picture, variables=(), goal="rom"):
        """make rom (or another goal) for the picture with the make variables, (name, value)
        pairs; returns the path of the ROM beside the picture, which it must have written."""
        run(self.make + [goal, "PICTURE=" + picture] + [f"{k}={v}" for k, v in variables],
            timeout=120)
        rom = os.path.splitext(picture)[0] + ".pce"
        if not os.path.isfile(rom):
            raise TestFailure(f"make {goal} wrote no {rom}")
        return rom

    def show(self, rom, folder, expected, as_wanted=lambda found: not found, mode=WIDTH,
             settle=EMULATOR_SETTLE):
        """show() on this session's display, with mednafen's snapshots in folder."""
        return show(self.tools, self.display, rom, folder, self.home, expected, as_wanted, mode,
                    settle)

    def check(self, name, body):
        """Runs one case, body(), which returns what it found or raises TestFailure."""
        t0 = time.monotonic()
        try:
            message = body()
            self.passed += 1
            print(f"{self.label}: PASS {name} ({time.monotonic() - t0:.1f} s): {message}",
                  flush=True)
        except TestFailure as error:
            self.failed += 1
            print(f"{self.label}: FAIL {name}: {error}", flush=True)
        except (OSError, ValueError, subprocess.SubprocessError, zlib.error) as error:
            self.failed += 1
            print(f"{self.label}: FAIL {name}: {type(error).__name__}: {error}", flush=True)


def main(label, time_limit, cases):
    """The script's run, with the arguments <path-to-pcebg> <repo-root>: cases(session) runs its
    cases with session.check, within time_limit seconds, after which everything is ended.
    Returns the exit status: 0 when everything passed, 1 when something failed, 77 (skipped)
    when a tool is missing."""
    if len(sys.argv) != 3:
        print(f"usage: {os.path.basename(sys.argv[0])} <path-to-pcebg> <repo-root>",
              file=sys.stderr)
        return 2
    pcebg = os.path.abspath(sys.argv[1])
    repo = os.path.abspath(sys.argv[2])
    tools, reason = find_tools()
    if tools is None:
        print(f"{label}: skipped: {reason}")
        return 77
    if not os.access(pcebg, os.X_OK):
        print(f"{label}: the converter {pcebg} does not exist or cannot run")
        print(f"{label}: 0 passed, 1 failed")
        return 1

    def on_alarm(signum, frame):
        raise TimeLimit(f"the test ran past its {time_limit} s limit")

    def on_stop(signum, frame):
        raise TimeLimit(f"stopped by signal {signum}")
    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGTERM, on_stop)
    signal.signal(signal.SIGINT, on_stop)
    signal.alarm(time_limit)

    began = time.monotonic()
    work = tempfile.mkdtemp(prefix=label + "_test.")
    session = Session(label, pcebg, repo, tools, work)
    try:
        session.display = Display(tools)
        cases(session)
    except (TestFailure, TimeLimit) as error:
        session.failed += 1
        print(f"{label}: FAIL: {error}", flush=True)
    finally:
        signal.alarm(0)
        end_all()
        if os.environ.get("VIEWER_TEST_KEEP"):
            print(f"{label}: files kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)

    print(f"{label}: took {time.monotonic() - began:.1f} s")
    print(f"{label}: {session.passed} passed, {session.failed} failed")
    return 0 if session.failed == 0 else 1
