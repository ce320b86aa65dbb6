#!/usr/bin/env python3
"""Kills runs of pcebg at random moments and checks what the next look at the directory leaves.

    kill_loop.py PCEBG DIR [SIGKILLS [SIGQUITS [SIGTERMS [SHIM [render]]]]]
                                                                  (defaults 3000 1000 1000)

In DIR/work, which always holds the results of an earlier run, each round converts the other of
two pictures and sends the signal at a random moment: half of the rounds uniformly over the
duration of a whole run, half over the moments of the commit (its exchanges and removals, found
by watching the directory with inotify in 50 unkilled runs first). With SHIM, the fault shim of
the tests (build/tests/libpcebg_fault_injection.so), the second half runs with every change of
the directory delayed by 200 us, so that the commit lasts long enough for the kills to land at
each of its steps; without it, they land around the commit as the run times it. Then `pcebg
--recover DIR/work`, or in every other round a run that fails after its recovery (a missing
picture), looks at the directory, and the three results must be those of one picture or the
other, byte for byte, with no temporary file and no commit record left. With "render" every run
also writes its PNG with `--render render.png` into DIR/work, a fourth result of the commit, and
the four must be those of one picture or the other.

Prints, for each signal and way of timing, where the signals landed (as the directory and the
exit status show it right after the kill) and what the recovery left. Exits 1 if any round left
a mix or a leftover. Standard library only; Linux only (inotify through ctypes).
"""
import ctypes
import os
import random
import resource
import shutil
import signal
import statistics
import struct
import sys
import time

RESULTS = ["bmp.pal", "bmp.set", "bmp.map"]
RENDER = []  # ["--render", "render.png"] with "render"
RECORD = "pcebg.commit"
IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE, IN_DELETE = 0x40, 0x80, 0x100, 0x200
IN_NONBLOCK, IN_CLOEXEC = 0o4000, 0o2000000
WIDTH, HEIGHT = 352, 224


def write_bmp(path, seed):
    """A 24-bit bottom-up BMP of 352 x 224 pixels: smooth bands with some noise."""
    rng = random.Random(seed)
    row_bytes = WIDTH * 3
    header = struct.pack("<2sIHHI", b"BM", 54 + row_bytes * HEIGHT, 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, row_bytes * HEIGHT, 2835,
                       2835, 0, 0)
    pixels = bytearray()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            base = (x * (seed + 3) + y * (seed + 5)) // 7
            pixels += bytes(((base + rng.randrange(24)) % 256, (base * 3 + seed) % 256,
                             (y * 2 + rng.randrange(8)) % 256))
    with open(path, "wb") as out:
        out.write(header + info + pixels)


def spawn(pcebg, arguments, directory, extra=None):
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    environment = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    environment.update(extra or {})
    cwd = os.getcwd()
    os.chdir(directory)
    try:
        return os.posix_spawn(pcebg, [pcebg] + arguments, environment, file_actions=actions)
    finally:
        os.chdir(cwd)


def wait(pid):
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def read_results(directory):
    results = []
    for name in RESULTS:
        try:
            with open(os.path.join(directory, name), "rb") as f:
                results.append(f.read())
        except OSError:
            results.append(None)
    return tuple(results)


def leftovers(directory):
    return sorted(n for n in os.listdir(directory) if ".tmp-" in n or n.startswith(RECORD))


class Watch:
    """inotify on a directory: the times at which names come, go and move."""

    def __init__(self, directory):
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        mask = IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, directory.encode(), mask) < 0:
            sys.exit("kill_loop: inotify is not available")

    def events(self):
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return []
        found, at = [], 0
        while at + 16 <= len(data):
            _, mask, _, length = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
            found.append((mask, name))
            at += 16 + length
        return found


def calibrate(pcebg, work, pictures, extra, rounds=50):
    """Median duration of a run, and the median start and end of its commit, from its spawn."""
    watch = Watch(work)
    durations, starts, ends = [], [], []
    for i in range(rounds):
        watch.events()
        start = time.perf_counter()
        pid = spawn(pcebg, RENDER + [pictures[i % 2]], work, extra)
        first_move = commit_end = None
        while True:
            now = time.perf_counter() - start
            for mask, name in watch.events():
                if mask & (IN_MOVED_FROM | IN_MOVED_TO) and first_move is None:
                    first_move = now
                if mask & IN_DELETE and name == RECORD:
                    commit_end = now
            ended, status = os.waitpid(pid, os.WNOHANG)
            if ended == pid:
                durations.append(time.perf_counter() - start)
                for mask, name in watch.events():
                    if mask & IN_DELETE and name == RECORD and commit_end is None:
                        commit_end = time.perf_counter() - start
                break
        if first_move is not None and commit_end is not None:
            starts.append(first_move)
            ends.append(commit_end)
    duration = statistics.median(durations)
    if not starts:  # a pcebg without a commit record: its last tenth, where it renames
        print("kill_loop: no commit record seen; the commit is taken as the last tenth of a run")
        return duration, 0.9 * duration, duration
    return duration, statistics.median(starts), statistics.median(ends)


def landed(directory, sets, status, signal_number):
    """Where a signal landed, from what it left."""
    state = read_results(directory)
    if status == 0:
        return "after the run had ended"
    if signal_number != signal.SIGKILL:
        if status != -signal_number:
            return f"and the run ended with status {status}"
        return "before the commit: the run stopped" if state == sets[0] else \
            "during the commit, which went on to its end"
    record = os.path.lexists(os.path.join(directory, RECORD))
    if state not in sets:
        return "inside the exchanges"
    earlier = state == sets[0]
    if not record:
        return "before the run wrote anything" if earlier else "after the commit"
    return "in the passes, or before the first exchange" if earlier else \
        "after the exchanges, before the record went"


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    pcebg = os.path.abspath(sys.argv[1])
    root = os.path.abspath(sys.argv[2])
    counts = [int(a) for a in sys.argv[3:6]] + [3000, 1000, 1000][len(sys.argv[3:6]):]
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # a run ended by SIGQUIT leaves no core
    if len(sys.argv) > 7 and sys.argv[7] == "render":
        RESULTS.append("render.png")
        RENDER.extend(["--render", "render.png"])
    shutil.rmtree(root, ignore_errors=True)
    work = os.path.join(root, "work")
    for d in (work, os.path.join(root, "a"), os.path.join(root, "b")):
        os.makedirs(d)
    pictures = [os.path.join(root, "a.bmp"), os.path.join(root, "b.bmp")]
    write_bmp(pictures[0], 1)
    write_bmp(pictures[1], 2)
    references = []
    for picture, d in zip(pictures, ("a", "b")):
        if wait(spawn(pcebg, RENDER + [picture], os.path.join(root, d))) != 0:
            sys.exit("kill_loop: pcebg does not convert " + picture)
        references.append(read_results(os.path.join(root, d)))
    wait(spawn(pcebg, RENDER + [pictures[0]], work))
    shim = os.path.abspath(sys.argv[6]) if len(sys.argv) > 6 else None
    slowed = {"LD_PRELOAD": shim, "PCEBG_FAULT_STEP_DELAY_US": "200"} if shim else None
    duration, _, _ = calibrate(pcebg, work, pictures, None)
    _, commit_start, commit_end = calibrate(pcebg, work, pictures, slowed)
    commit = "over the commit" + (", each change of the directory delayed by 200 us" if shim else "")
    print(f"kill_loop: a run takes {duration * 1e6:.0f} us; "
          f"{'slowed, ' if shim else ''}its commit runs from "
          f"{commit_start * 1e6:.0f} to {commit_end * 1e6:.0f} us after the spawn")

    rng = random.Random(16)
    bad = 0
    for signal_number, total in zip((signal.SIGKILL, signal.SIGQUIT, signal.SIGTERM), counts):
        for timing in ("uniform over the run", commit):
            uniform = timing == "uniform over the run"
            rounds = total // 2 if uniform else total - total // 2
            where, outcome = {}, {}
            for i in range(rounds):
                current = read_results(work)
                picture = pictures[1] if current == references[0] else pictures[0]
                sets = (current, references[1] if picture == pictures[1] else references[0])
                if uniform:
                    delay = rng.uniform(0, duration)
                else:
                    margin = 0.25 * (commit_end - commit_start) + 20e-6
                    delay = rng.uniform(commit_start - margin, commit_end + margin)
                start = time.perf_counter()
                pid = spawn(pcebg, RENDER + [picture], work, None if uniform else slowed)
                while time.perf_counter() - start < delay:
                    pass
                try:
                    os.kill(pid, signal_number)
                except ProcessLookupError:
                    pass
                status = wait(pid)
                place = landed(work, sets, status, signal_number)
                where[place] = where.get(place, 0) + 1
                if i % 2 == 0:
                    wait(spawn(pcebg, ["--recover", work], root))
                else:
                    wait(spawn(pcebg, [os.path.join(root, "missing.bmp")], work))
                state, left = read_results(work), leftovers(work)
                if state not in sets:
                    result = "A MIX" + (" AND LEFTOVERS" if left else "")
                elif left:
                    result = "LEFTOVERS: " + ("all earlier" if state == sets[0] else "all new")
                else:
                    result = "all earlier" if state == sets[0] else "all new"
                bad += 1 if left or state not in sets else 0
                outcome[result] = outcome.get(result, 0) + 1
                if left or state not in references:  # the next round starts from a whole set
                    shutil.rmtree(work)
                    os.makedirs(work)
                    wait(spawn(pcebg, RENDER + [pictures[0]], work))
            name = signal.Signals(signal_number).name
            print(f"{name}, {rounds} runs, {timing}:")
            for place, n in sorted(where.items(), key=lambda item: -item[1]):
                print(f"  landed {place}: {n}")
            for result, n in sorted(outcome.items()):
                print(f"  after the recovery, {result}: {n}")
    print("kill_loop: " + ("no run left a mix or a leftover" if bad == 0 else
                           f"{bad} runs left a mix or a leftover"))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
