#!/usr/bin/env bash
# Builds kramol and its tests with AddressSanitizer and UndefinedBehaviorSanitizer (with
# float-cast-overflow) in build-sanitize/ and runs the test suite under them; any sanitizer report
# fails the test that caused it. The program is built at -O2, whose contractions the whole-run
# figures of the tests expect, the test code at -O1 (tests/CMakeLists.txt), both with line tables
# only: half the compile time of -O2 with full debug information. The checks of the source tree in
# Python run in the plain suite only.
# Usage: run_sanitized_tests.sh [parallel jobs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${1:-$(nproc)}"
build="$root/build-sanitize"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DKRAMOL_SANITIZE=ON | { grep -- "-- kramol:" || true; }
cmake --build "$build" -j"$jobs"
# The whole-program tests run the sanitized binary as a child process: the options reach it too.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j"$jobs" \
  -E "^(generated_tables_match_their_data|header_constants_have_unique_names)$"
