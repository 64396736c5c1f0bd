#!/usr/bin/env python3
"""Checks that no two headers define a namespace-scope constant of the same name.

Usage: check_unique_constants.py
An `inline constexpr` (or `inline const`) variable has one definition for the whole program: two
headers that define the same name with different values break the one-definition rule, and the
linker silently keeps one of them (a message constant then prints another message's text). Exits 1
and names every clash with the files that define it.
"""

import os
import re
import sys
from collections import defaultdict

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.join(REPO_ROOT, "src")

# `inline constexpr <type> kName =` or `inline const <type> kName{`, at the start of a line.
DEFINITION = re.compile(r"^inline\s+(?:constexpr|const)\s+[^=;{(]*?\b(k[A-Za-z0-9_]+)\s*(?:=|\{)")


def definitions(path):
    found = []
    with open(path, encoding="utf-8") as source:
        for line in source:
            match = DEFINITION.match(line)
            if match:
                found.append(match.group(1))
    return found


def main():
    defined_in = defaultdict(set)
    for folder, _, files in os.walk(SOURCE):
        for name in files:
            if name.endswith(".hpp"):
                path = os.path.join(folder, name)
                for constant in definitions(path):
                    defined_in[constant].add(os.path.relpath(path, REPO_ROOT))
    clashes = {name: files for name, files in defined_in.items() if len(files) > 1}
    for name in sorted(clashes):
        print(f"{name} is defined in {', '.join(sorted(clashes[name]))}")
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main())
