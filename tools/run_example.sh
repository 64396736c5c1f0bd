#!/usr/bin/env bash
# Builds kramol (Release) and refines the bundled example job in a scratch copy.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/tools/install_deps.sh"
# The configure step says which compiler flags its probe chose and why.
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release | { grep -- "-- kramol:" || true; }
cmake --build "$root/build" -j"$(nproc)" --target kramol
work="$root/build/example"
rm -rf "$work" && mkdir -p "$work"
cp "$root/examples/amine/amine.ins" "$root/examples/amine/amine.hkl" "$work/"
cd "$work"
"$root/build/kramol" amine
echo "Results in $work (amine.res, amine.lst)"
