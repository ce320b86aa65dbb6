#!/usr/bin/env python3
"""Writes cmake/run_order.ld: the functions that default runs execute, which the build puts side
by side at the start of the program text.

    bench/run_order.py BUILD_DIR

The system maps a program's text in blocks of up to 64 KiB around each page that a run touches.
Spread over the whole text, the functions of a default run cost it every page of the text in
memory; side by side they cost two or three blocks. This script runs BUILD_DIR/pcebg on the
benchmark's pictures under callgrind (each twice: without results, then replacing them), takes
the functions of pcebg that ran and writes a line of input sections for each. Run it again when
the default run calls functions that the list does not name yet: bench/run.sh shows the peak
memory of a run.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
SCRIPT = os.path.join(os.path.dirname(HERE), "cmake", "run_order.ld")
PICTURES = ["noise", "busy", "flat", "tiles"]

HEADER = """\
/* The functions of a default run, which the build puts side by side at the start of the program
   text: the system maps the text in blocks of up to 64 KiB around each page that a run touches.
   Made by bench/run_order.py from callgrind profiles of default runs; names that match nothing
   cost only the locality. */
"""

# The start-up code of the C runtime, the processor-feature probe of the compiler's library and
# the C library's atexit, which every run executes.
RUNTIME = [
    "*crt1.o(.text)",
    "*crti.o(.text)",
    "*crtbegin*.o(.text)",
    "*libgcc.a:cpuinfo.o(.text .text.startup)",
    "*libc_nonshared.a:*(.text .text.*)",
]


def functions_run(pcebg, picture, work, env):
    """The mangled names of pcebg's own functions that one default run executes."""
    out = os.path.join(work, "callgrind.out")
    subprocess.run(
        ["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={out}",
         pcebg, "picture.bmp"],
        cwd=picture, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    # Names are compressed: "ob=(N) path" or "fn=(N) name" gives a name its number the first
    # time, "ob=(N)" and "fn=(N)" use it later; cob= and cfn= (a callee's) share the numbers.
    objects, functions = {}, {}
    names = set()
    current = None
    with open(out) as profile:
        for line in profile:
            match = re.match(r"(c?ob|c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if not match:
                continue
            kind, number, name = match.groups()
            table = objects if kind.endswith("ob") else functions
            if name:
                table[number] = name
            if kind == "ob":
                current = objects.get(number)
            elif kind == "fn" and current == pcebg:
                names.add(functions[number])
    return names


def section_stem(name):
    """The part of a function's section name that its clones share: ".constprop.0", ".isra.0",
    ".lto_priv.0" and ".part.0" are the compiler's suffixes; a complete-object constructor or
    destructor (C1, D1) sits in the section of its base-object twin (C2, D2)."""
    stem = re.split(r"\.(?:constprop|isra|lto_priv|part|cold)\b", name)[0]
    return re.sub(r"([CD])1(E)", r"\g<1>2\g<2>", stem)


def main():
    if len(sys.argv) != 2:
        print(f"usage: {sys.argv[0]} BUILD_DIR", file=sys.stderr)
        return 2
    build = os.path.realpath(sys.argv[1])
    pcebg = os.path.join(build, "pcebg")
    if shutil.which("valgrind") is None:
        print("run_order: valgrind is missing (package valgrind)", file=sys.stderr)
        return 1
    names = set()
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([os.path.join(build, "pcebg_bench_pictures"), work], check=True)
        # Headless, as in the benchmark: with no display the preview window is never opened.
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["LC_ALL"] = "C"
        for picture in PICTURES:
            folder = os.path.join(work, picture)
            os.mkdir(folder)
            shutil.copy(os.path.join(work, picture + ".bmp"), os.path.join(folder, "picture.bmp"))
            # The first run finds no results, the second replaces them, as the benchmark's do.
            for _ in range(2):
                names |= functions_run(pcebg, folder, work, env)
    stems = sorted({section_stem(n) for n in names if re.match(r"[A-Za-z_]", n)} - {"main"})
    lines = [f"*(.text.{stem} .text.{stem}.* .text.startup.{stem})" for stem in stems]
    lines.append("*(.text.startup.main)")
    lines += RUNTIME
    with open(SCRIPT, "w") as script:
        script.write(HEADER + "\n".join(lines) + "\n")
    print(f"run_order: {len(stems)} functions in {SCRIPT}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
