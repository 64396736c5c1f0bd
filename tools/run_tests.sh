#!/usr/bin/env bash
# Builds kramol with its tests (Release) and runs the whole test suite.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/tools/install_deps.sh"
# The configure step says which compiler flags its probe chose and why; any compiler warning fails
# the build.
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DKRAMOL_WERROR=ON | { grep -- "-- kramol:" || true; }
cmake --build "$root/build" -j"$(nproc)"
ctest --test-dir "$root/build" --output-on-failure -j"$(nproc)"
