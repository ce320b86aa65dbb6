#!/usr/bin/env python3
"""The shape of src/ that the tree keeps: a folder per trade of at most 24 source files, no
source file over 450 lines, and no include cycle between modules (a module is a header and its
source; a build's stand-ins, NAME_none.cpp, count as NAME's).

Usage: architecture_test.py SRC_DIR. Exit status 0 when all holds, else 1 with what does not."""
import os
import re
import sys

MOST_FILES = 24
MOST_LINES = 450


def modules(src):
    """Each module's name (folder/file) and the modules it includes."""
    uses = {}
    for folder, _, names in os.walk(src):
        for name in names:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            module = re.sub(r"_none$", "", os.path.relpath(path, src).rsplit(".", 1)[0])
            found = uses.setdefault(module, set())
            with open(path, encoding="utf-8") as text:
                for line in text:
                    included = re.match(r'#include "([^"]+)\.h"', line)
                    if included and included.group(1) != module:
                        found.add(included.group(1))
    return uses


def cycle(uses):
    """One include cycle as a list of modules, or None."""
    state = {}
    path = []

    def visit(module):
        state[module] = "open"
        path.append(module)
        for other in sorted(uses.get(module, ())):
            if state.get(other) == "open":
                return path[path.index(other):] + [other]
            if other not in state:
                found = visit(other)
                if found:
                    return found
        path.pop()
        state[module] = "done"
        return None

    for module in sorted(uses):
        if module not in state:
            found = visit(module)
            if found:
                return found
    return None


def main():
    src = sys.argv[1]
    problems = []
    for folder in sorted(os.listdir(src)):
        place = os.path.join(src, folder)
        if not os.path.isdir(place):
            continue
        sources = [n for n in os.listdir(place) if n.endswith(".cpp")]
        if len(sources) > MOST_FILES:
            problems.append(f"{folder}/ holds {len(sources)} source files, more than {MOST_FILES}")
        for name in sorted(os.listdir(place)):
            with open(os.path.join(place, name), encoding="utf-8") as text:
                lines = sum(1 for _ in text)
            if lines > MOST_LINES:
                problems.append(f"{folder}/{name} has {lines} lines, more than {MOST_LINES}")
    found = cycle(modules(src))
    if found:
        problems.append("include cycle: " + " -> ".join(found))
    for problem in problems:
        print(problem)
    print(f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
