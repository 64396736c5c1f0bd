#!/usr/bin/env python3
"""Checks that every generated table source equals what its generator makes from data/.

Usage: check_generated_tables.py
Runs each generator into a temporary folder and compares the result byte for byte with the file
in src/; exits 1 and names the files that differ (edit the table in data/ and regenerate, never
the generated file).
"""

import filecmp
import os
import subprocess
import sys
import tempfile

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ELEMENTS = os.path.join(REPO_ROOT, "data", "elements")
SPACE_GROUPS = os.path.join(REPO_ROOT, "data", "spacegroups")

# generator, its inputs, the generated source file
GENERATED = [
    ("gen_element_table.py", [os.path.join(ELEMENTS, "elements.tsv")], "src/core/element_table.cpp"),
    ("gen_radiation_tables.py", [os.path.join(ELEMENTS, "ga_in.tsv"), os.path.join(ELEMENTS, "neutron.tsv")],
     "src/core/radiation_tables.cpp"),
    ("gen_space_group_tables.py", [os.path.join(SPACE_GROUPS, "spacegroups.tsv")],
     "src/setup/space_group_tables.cpp"),
]


def main():
    differing = []
    with tempfile.TemporaryDirectory() as scratch:
        for generator, inputs, target in GENERATED:
            output = os.path.join(scratch, os.path.basename(target))
            subprocess.run([sys.executable, os.path.join(REPO_ROOT, "tools", generator), *inputs, output],
                           check=True)
            if not filecmp.cmp(output, os.path.join(REPO_ROOT, target), shallow=False):
                differing.append(f"{target} differs from the output of tools/{generator}")
    for line in differing:
        print(line)
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
