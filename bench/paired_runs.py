#!/usr/bin/env python3
"""Times two commands in turns, so that both meet the same state of a shared machine.

    paired_runs.py RUNS DIR COMMAND_A COMMAND_B

Runs COMMAND_A and COMMAND_B (each split at blanks, the first word looked up on PATH) one after
the other RUNS times in DIR, after 20 warm-up pairs, with standard output sent to /dev/null.
Prints the median wall time of each in microseconds and the median of the pairs' ratios B / A.
Standard library only.
"""
import os
import shutil
import statistics
import sys
import time


def run(command):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(command[0], command, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status = os.waitpid(pid, 0)
    if status != 0:
        sys.exit(f"paired_runs: {' '.join(command)} failed ({status})")
    return time.perf_counter_ns() - start


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    runs = int(sys.argv[1])
    os.chdir(sys.argv[2])
    commands = []
    for text in sys.argv[3:5]:
        words = text.split()
        words[0] = shutil.which(words[0]) or words[0]
        commands.append(words)
    for _ in range(20):
        run(commands[0])
        run(commands[1])
    first, second, ratios = [], [], []
    for _ in range(runs):
        a = run(commands[0])
        b = run(commands[1])
        first.append(a)
        second.append(b)
        ratios.append(b / a)
    print(f"{statistics.median(first) / 1000:.0f} {statistics.median(second) / 1000:.0f} "
          f"{statistics.median(ratios):.2f}")


if __name__ == "__main__":
    main()
