#!/usr/bin/env python3
"""Ends a test run with the count of skipped tests and why each one skipped.

    python3 tests/report_skipped.py RESULTS.xml

RESULTS.xml is what `ctest --output-junit` wrote. A GoogleTest test that skips prints
"FILE:LINE: Skipped" and then its reason; a script prints "NAME: skipped: REASON" and exits
with status 77. Standard library only.
"""

import sys
import xml.etree.ElementTree as ElementTree


def reason_of(output, fallback):
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            words = []
            for more in lines[i + 1:]:
                if more.startswith("[  SKIPPED ]") or not more.strip():
                    break
                words.append(more.strip())
            if words:
                return " ".join(words)
        if ": skipped: " in line:
            return line.split(": skipped: ", 1)[1].strip()
    return fallback


def main():
    if len(sys.argv) != 2:
        print("usage: report_skipped.py RESULTS.xml", file=sys.stderr)
        return 2
    try:
        suite = ElementTree.parse(sys.argv[1]).getroot()
    except (OSError, ElementTree.ParseError) as error:
        print(f"report_skipped: cannot read {sys.argv[1]}: {error}", file=sys.stderr)
        return 1
    skipped = []
    for case in suite.iter("testcase"):
        mark = case.find("skipped")
        if mark is None:
            continue
        output = case.findtext("system-out") or ""
        skipped.append((case.get("name", "?"), reason_of(output, mark.get("message", ""))))
    total = len(list(suite.iter("testcase")))
    if not skipped:
        print(f"0 of {total} tests skipped")
        return 0
    print(f"{len(skipped)} of {total} tests skipped:")
    for name, reason in skipped:
        print(f"  {name}: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
