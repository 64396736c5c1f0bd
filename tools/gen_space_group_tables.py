#!/usr/bin/env python3
"""Writes src/setup/space_group_tables.cpp, the compiled space-group tables, from
data/spacegroups/spacegroups.tsv.

Usage: gen_space_group_tables.py [spacegroups.tsv] [space_group_tables.cpp]
Defaults: data/spacegroups/spacegroups.tsv and src/setup/space_group_tables.cpp, relative to the
repository root (the parent of tools/).

The symbol tables are copied from the TSV. The generator strings are derived here: for every
entry a short sequence of generators in the letter code (lattice letter, then three letters per
generator, one per row) is searched whose expansion, done exactly as
expand_space_group_generators does it, yields one
operator of each coset of the lattice translations (and of the inversion, for a centrosymmetric
group) of the listed operators, and nothing else. The reference entries of FIXED_GENERATORS are
taken as given and checked the same way. The script stops when any entry fails to check.
"""

import itertools
import os
import sys

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_INPUT = os.path.join(REPO_ROOT, "data", "spacegroups", "spacegroups.tsv")
DEFAULT_OUTPUT = os.path.join(REPO_ROOT, "src", "setup", "space_group_tables.cpp")

HEADER = ["index", "it_number", "hm_short", "hm_full", "hall", "centring", "centrosymmetric",
          "point_group_order", "n_noncentro", "operators"]
ENTRIES = 249
STANDARD_ENTRIES = 230

# Generator strings fixed in advance (the reference entries); they must pass the same check as the
# derived ones.
FIXED_GENERATORS = {
    1: "p", 2: "P", 3: "paEi", 4: "paGi", 7: "pAeK", 14: "PaGk", 19: "pceKaGk", 143: "peOI",
    146: "pIAE", 169: "peOMaeK", 194: "PeOIaeKEAi", 195: "paeIaEiIAE", 221: "PaeIaEiIAEEAi",
    230: "IceKaGkIAEHBj", 243: "reOI",
}

# Translations are kept in twelfths of the cell edge: quarters and thirds are both exact.
TWELFTHS = 12
CENTRING_VECTORS = {
    "P": [],
    "A": [(0, 6, 6)],
    "B": [(6, 0, 6)],
    "C": [(6, 6, 0)],
    "I": [(6, 6, 6)],
    "F": [(0, 6, 6), (6, 0, 6), (6, 6, 0)],
    "R": [(8, 4, 4), (4, 8, 8)],
}
IDENTITY = ((1, 0, 0, 0, 1, 0, 0, 0, 1), (0, 0, 0))
CODE_LETTERS = [chr(c) for c in range(ord("A"), ord("O") + 1)] + \
               [chr(c) for c in range(ord("a"), ord("n") + 1)]


def family_of(n):
    if 143 <= n <= 194 or 243 <= n <= 249:
        return 1
    if 195 <= n <= 230:
        return 2
    return 0


def decode_letter(ch):
    """Row (coefficients of x, y, z) and translation in twelfths of one generator letter."""
    o = ord(ch) - 65 if ch.isupper() else ord(ch) - 82
    r = o % 15
    t = (r % 4) * 3 if r <= 11 else ((r + 1) % 3) * 4
    if o <= 3:
        row = (1, 0, 0)
    elif o <= 7:
        row = (0, 1, 0)
    elif o <= 13:
        row = (0, 0, 1)
    elif o == 14:
        row = (1, -1, 0)
    elif o <= 18:
        row = (-1, 0, 0)
    elif o <= 22:
        row = (0, -1, 0)
    else:
        row = (0, 0, -1)
    return row, t


def decode_generator(letters):
    rot = []
    trans = []
    for ch in letters:
        row, t = decode_letter(ch)
        rot.extend(row)
        trans.append(t)
    return tuple(rot), tuple(trans)


def multiply(g, o):
    """g o: rotation g_R o_R, translation g_R o_t + g_t (not reduced)."""
    gr, gt = g
    orr, ot = o
    rot = tuple(sum(gr[3 * i + k] * orr[3 * k + j] for k in range(3))
                for i in range(3) for j in range(3))
    trans = tuple(sum(gr[3 * i + k] * ot[k] for k in range(3)) + gt[i] for i in range(3))
    return rot, trans


def expand(code, family):
    """The operator list of a generator string, in the order and form that
    expand_space_group_generators builds it."""
    ops = [IDENTITY]
    for p in range(1, len(code), 3):
        group = code[p:p + 3]
        if len(group) < 3 or group[0] == " ":
            break
        g = decode_generator(group)
        new = [multiply(g, o) for o in ops]
        ops += new
        if (family == 1 and len(ops) == 2) or (family == 2 and len(ops) == 8):
            ops += [multiply(g, o) for o in new]
    return ops


def parse_operator(text):
    """'-x+y,z+1/2,...' -> (rotation, translation in twelfths)."""
    rows = text.split(",")
    if len(rows) != 3:
        raise ValueError(f"bad operator {text!r}")
    rot = []
    trans = []
    for row in rows:
        coeff = {"x": 0, "y": 0, "z": 0}
        t = 0
        i = 0
        s = row.replace(" ", "")
        while i < len(s):
            sign = 1
            if s[i] in "+-":
                sign = -1 if s[i] == "-" else 1
                i += 1
            if s[i] in "xyz":
                coeff[s[i]] += sign
                i += 1
                continue
            j = i
            while j < len(s) and (s[j].isdigit() or s[j] == "/"):
                j += 1
            num, _, den = s[i:j].partition("/")
            value = int(num) * TWELFTHS
            if den:
                if value % int(den):
                    raise ValueError(f"translation not in twelfths: {text!r}")
                value //= int(den)
            t += sign * value
            i = j
        rot.extend([coeff["x"], coeff["y"], coeff["z"]])
        trans.append(t)
    return tuple(rot), tuple(trans)


def coset_key(op, centring, centro):
    """Canonical form of an operator modulo the lattice translations (and the inversion)."""
    rot, trans = op
    best = None
    vectors = [(0, 0, 0)] + CENTRING_VECTORS[centring]
    for s in ((1, -1) if centro else (1,)):
        for c in vectors:
            key = (tuple(s * v for v in rot),
                   tuple((s * trans[i] + c[i]) % TWELFTHS for i in range(3)))
            if best is None or key < best:
                best = key
    return best


def determinant(rot):
    a = rot
    return (a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6])
            + a[2] * (a[3] * a[7] - a[4] * a[6]))


def rotation_order(rot):
    r = IDENTITY[0]
    for n in range(1, 7):
        r = multiply((rot, (0, 0, 0)), (r, (0, 0, 0)))[0]
        if r == IDENTITY[0]:
            return n
    raise ValueError("rotation of no crystallographic order")


def check_generators(code, row):
    """True when the expansion of `code` gives exactly one operator per coset of the row."""
    ops = expand(code, family_of(row["index"]))
    keys = [coset_key(op, row["centring"], row["centro"]) for op in ops]
    return len(set(keys)) == len(keys) and set(keys) == row["cosets"]


# Threefold rotation along the body diagonal [111]: z,x,y and y,z,x.
BODY_DIAGONAL_THREEFOLDS = {(0, 0, 1, 1, 0, 0, 0, 1, 0), (0, 1, 0, 0, 0, 1, 1, 0, 0)}
# The threefold rotations the fixed entries use (z,x,y; -y,x-y,z), tried before the others.
PREFERRED_THREEFOLDS = {(0, 0, 1, 1, 0, 0, 0, 1, 0), (0, -1, 0, 1, -1, 0, 0, 0, 1)}


def role_allows(family, position, rot):
    """The order rules of the generator strings that the expansion relies on."""
    if family == 1 and position == 0:
        return determinant(rot) == 1 and rotation_order(rot) == 3
    if family == 2 and position in (0, 1):
        return determinant(rot) == 1 and rotation_order(rot) == 2
    if family == 2 and position == 2:
        return rot in BODY_DIAGONAL_THREEFOLDS
    return True


def generator_count(family, n):
    base = {0: 1, 1: 3, 2: 12}[family]
    extra = {0: 0, 1: 1, 2: 3}[family]
    k = 0
    while base * 2 ** k < n:
        k += 1
    if base * 2 ** k != n:
        raise ValueError(f"{n} operators cannot come from family {family}")
    return extra + k


def search_generators(row, all_codes):
    """A generator string for the row: the first one found by a depth-first search over one
    candidate per coset, preferring proper rotations, then lower rotation order, the threefold
    rotations of the fixed entries, small translations and alphabetical letters."""
    family = family_of(row["index"])
    centring, centro = row["centring"], row["centro"]
    cosets = row["cosets"]

    identity_coset = coset_key(IDENTITY, centring, centro)
    best_code = {}
    for letters, op in all_codes:
        key = coset_key(op, centring, centro)
        if key not in cosets or key == identity_coset:
            continue
        rank = (determinant(op[0]) < 0, rotation_order(op[0]), op[0] not in PREFERRED_THREEFOLDS,
                sum(op[1]), letters)
        if key not in best_code or rank < best_code[key][0]:
            best_code[key] = (rank, letters, op)
    candidates = sorted(best_code.values())

    depth = generator_count(family, len(cosets))
    letter = centring.upper() if centro else centring.lower()

    def dfs(chosen):
        code = letter + "".join(chosen)
        ops = expand(code, family)
        keys = [coset_key(op, centring, centro) for op in ops]
        if len(set(keys)) != len(keys) or not set(keys) <= cosets:
            return None
        if len(chosen) == depth:
            return code if set(keys) == cosets else None
        for _, letters, op in candidates:
            if role_allows(family, len(chosen), op[0]):
                found = dfs(chosen + [letters])
                if found:
                    return found
        return None

    return dfs([])


def read_rows(path):
    with open(path, encoding="utf-8") as f:
        lines = [line.rstrip("\r\n") for line in f if line.strip()]
    header = lines[0].split("\t")
    if header != HEADER:
        raise ValueError(f"{path}: unexpected header {header}")
    rows = []
    for line in lines[1:]:
        fields = dict(zip(HEADER, line.split("\t")))
        row = {
            "index": int(fields["index"]),
            "it": int(fields["it_number"]),
            "short": fields["hm_short"],
            "full": fields["hm_full"],
            "hall": fields["hall"],
            "centring": fields["centring"],
            "centro": fields["centrosymmetric"] == "1",
            "order": int(fields["point_group_order"]),
            "n_noncentro": int(fields["n_noncentro"]),
            "operators": [parse_operator(t) for t in fields["operators"].split(";")],
        }
        if len(row["operators"]) != row["order"]:
            raise ValueError(f"row {row['index']}: operator count differs from the order")
        row["cosets"] = {coset_key(op, row["centring"], row["centro"]) for op in row["operators"]}
        if len(row["cosets"]) != row["n_noncentro"]:
            raise ValueError(f"row {row['index']}: {len(row['cosets'])} cosets, "
                             f"expected {row['n_noncentro']}")
        rows.append(row)
    if [r["index"] for r in rows] != list(range(1, ENTRIES + 1)):
        raise ValueError(f"{path}: rows are not 1..{ENTRIES} in order")
    return rows


def cpp_string(text, width):
    if len(text) > width:
        raise ValueError(f"{text!r} is longer than {width} characters")
    padded = text.ljust(width)
    return '"' + padded.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_table(out, name, width, values):
    out.append(f"const std::array<std::string_view, kSpaceGroupCount + 1> {name} = {{")
    out.append(f"    {cpp_string('', width)},  // index 0 is not used")
    for n, value in enumerate(values, start=1):
        out.append(f"    {cpp_string(value, width)},  // {n}")
    out.append("};")
    out.append("")


def main(argv):
    source = argv[1] if len(argv) > 1 else DEFAULT_INPUT
    target = argv[2] if len(argv) > 2 else DEFAULT_OUTPUT
    rows = read_rows(source)

    all_codes = [("".join(t), decode_generator(t)) for t in itertools.product(CODE_LETTERS, repeat=3)]
    all_codes = [(letters, op) for letters, op in all_codes if abs(determinant(op[0])) == 1]

    generators = []
    for row in rows:
        n = row["index"]
        code = FIXED_GENERATORS.get(n) or search_generators(row, all_codes)
        if not code or not check_generators(code, row):
            raise SystemExit(f"entry {n}: no generator string reproduces the operators ({code!r})")
        letter = row["centring"].upper() if row["centro"] else row["centring"].lower()
        if code[0] != letter:
            raise SystemExit(f"entry {n}: lattice letter {code[0]!r}, expected {letter!r}")
        generators.append(code)

    settings = [row["it"] for row in rows[STANDARD_ENTRIES:]]
    out = [
        "// Generated by tools/gen_space_group_tables.py from data/spacegroups/spacegroups.tsv; do not",
        "// edit by hand. The space-group tables indexed by space_group_index N (1..249): generator",
        "// strings in the letter code of expand_space_group_generators, full and short Hermann-Mauguin",
        "// symbols, Hall symbols, and the International Tables numbers of the alternative settings",
        "// 231..249.",
        '#include "setup/space_groups.hpp"',
        "",
        "namespace kramol {",
        "",
    ]
    write_table(out, "space_group_generator_table", 13, generators)
    write_table(out, "space_group_full_symbol_table", 10, [r["full"] for r in rows])
    write_table(out, "space_group_symbol_table", 10, [r["short"] for r in rows])
    write_table(out, "hall_symbol_table", 16, [r["hall"] for r in rows])
    out.append("const std::array<int, kAlternativeSettingCount> setting_number_table = {")
    out.append("    " + ", ".join(str(s) for s in settings) + ",")
    out.append("};")
    out.append("")
    out.append("}  // namespace kramol")
    with open(target, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv)
