#!/usr/bin/env bash
# Whole-run timings for speed figures:
#  1. the busy-machine comparison: sucrose with L.S. 5 at the default thread count and at -t1,
#     beside 8 busy competitor processes, with the OpenMP build of OpenBLAS put in front of the
#     system LAPACK for kramol alone (LD_LIBRARY_PATH); the libraries the run really loaded are
#     logged;
#  2. the FMA-roof ratio: the time of one full-matrix cycle of bench/big_p1 (n parameters, m
#     reflections: n(n+1)·m flops of normal equations) against the single-precision FMA rate of
#     all threads, measured in the same run by the normal-equation benchmark program.
# Each time is the least of --repeat runs (the machine may be shared); the script prints the
# figures and exits 0. Build first with -DKRAMOL_BUILD_BENCHMARKS=ON for the FMA rate.
#
#   bench/busy_machine.sh [--bin build/kramol] [--bench build/bench/normal_equations_bench]
#                         [--repeat 3] [--competitors 8] [--skip-busy] [--skip-roof]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data="$root/../shared/data"
bin="$root/build/kramol"
bench="$root/build/bench/normal_equations_bench"
repeat=3
competitors=8
skip_busy=0
skip_roof=0
openblas_dir=/usr/lib/x86_64-linux-gnu/openblas-openmp
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin="$2"; shift 2 ;;
    --bench) bench="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --competitors) competitors="$2"; shift 2 ;;
    --skip-busy) skip_busy=1; shift ;;
    --skip-roof) skip_roof=1; shift ;;
    *) echo "unknown option $1"; exit 2 ;;
  esac
done
bin="$(realpath "$bin")"
work="$(mktemp -d)"
busy_pids=()
cleanup() {
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Seconds of one run: job folder, job name, options.
run_seconds() {
  local dir="$1" job="$2"
  shift 2
  local start end
  start=$(date +%s.%N)
  (cd "$dir" && "$bin" "$@" "$job" >console.txt 2>&1) || { echo "kramol failed in $dir" >&2; exit 1; }
  end=$(date +%s.%N)
  calc "$end - $start"
}
calc() { awk "BEGIN { print $1 }"; }
least() { printf '%s\n' "$@" | sort -g | head -1; }

# A copy of a job with its L.S. count replaced.
prepare_job() {  # source folder, job name, cycles, target folder
  mkdir -p "$4"
  sed -E "s/^L\.S\. +[0-9]+/L.S. $3/" "$1/$2.ins" >"$4/$2.ins"
  cp "$1/$2.hkl" "$4/$2.hkl"
}

echo "kramol: $bin"
echo "machine: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"

if [ "$skip_busy" -eq 0 ]; then
  [ -d "$data/jobs/sucrose" ] || { echo "no sucrose job in $data/jobs"; exit 1; }
  prepare_job "$data/jobs/sucrose" sucrose 5 "$work/sucrose"
  lib_path=""
  if [ -d "$openblas_dir" ]; then
    lib_path="$openblas_dir"
  else
    echo "note: $openblas_dir is missing (apt-get install libopenblas0-openmp); the system LAPACK is used"
  fi
  # Which BLAS and LAPACK libraries the run really loads.
  loaded=$(cd "$work/sucrose" && LD_LIBRARY_PATH="$lib_path" LD_DEBUG=libs "$bin" -t1 sucrose 2>&1 >/dev/null |
    grep -oE 'calling init: [^ ]*(blas|lapack)[^ ]*' | sed 's/calling init: //' | sort -u | tr '\n' ' ' || true)
  echo "BLAS/LAPACK loaded by kramol: ${loaded:-none (the program links no BLAS or LAPACK)}"

  for ((c = 0; c < competitors; ++c)); do
    bash -c 'while :; do :; done' &
    busy_pids+=($!)
  done
  echo "sucrose L.S. 5 beside $competitors busy processes (least of $repeat runs):"
  default_times=()
  single_times=()
  for ((r = 0; r < repeat; ++r)); do
    default_times+=("$(LD_LIBRARY_PATH="$lib_path" run_seconds "$work/sucrose" sucrose)")
    single_times+=("$(LD_LIBRARY_PATH="$lib_path" run_seconds "$work/sucrose" sucrose -t1)")
  done
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  busy_pids=()
  wait 2>/dev/null || true
  t_default=$(least "${default_times[@]}")
  t_single=$(least "${single_times[@]}")
  printf '  default threads: %.2f s   -t1: %.2f s   ratio default/-t1: %.2f\n' "$t_default" "$t_single" \
    "$(calc "$t_default / $t_single")"
fi

if [ "$skip_roof" -eq 0 ]; then
  [ -d "$data/bench/big_p1" ] || { echo "no bench/big_p1 job in $data"; exit 1; }
  [ -x "$bench" ] || { echo "no benchmark program $bench (configure with -DKRAMOL_BUILD_BENCHMARKS=ON)"; exit 1; }
  threads=$(nproc)
  prepare_job "$data/bench/big_p1" big_p1 1 "$work/big1"
  prepare_job "$data/bench/big_p1" big_p1 3 "$work/big3"
  one=()
  three=()
  for ((r = 0; r < repeat; ++r)); do
    one+=("$(run_seconds "$work/big1" big_p1)")
    three+=("$(run_seconds "$work/big3" big_p1)")
  done
  # Two more cycles cost the difference: one cycle is half of it.
  cycle=$(calc "($(least "${three[@]}") - $(least "${one[@]}")) / 2")
  read -r m n < <(grep -m1 -oE 'for +[0-9]+ data and +[0-9]+' "$work/big1/big_p1.lst" | awk '{print $2, $5}')
  roof=$("$bench" --benchmark_filter="BM_FmaRoof/threads:$threads/" --benchmark_repetitions="$repeat" \
    --benchmark_report_aggregates_only=false 2>/dev/null | grep -oE 'GFLOPs=[0-9.]+k?' | cut -d= -f2 |
    awk '{ v = $1; if (v ~ /k$/) { sub(/k$/, "", v); v *= 1000 } print v }' | sort -g | tail -1)
  flops=$(calc "$n * ($n + 1) * $m")
  rate=$(calc "$flops / $cycle * 1e-9")
  printf 'big_p1 (%d parameters, %d reflections), %d threads:\n' "$n" "$m" "$threads"
  grep -E 'Structure factors and|Sum l.s. matrices|Solve l.s. equations' "$work/big3/big_p1.lst" |
    sed 's/^/  three cycles: /'
  printf '  one full-matrix cycle %.3f s = %.0f GFLOP/s of n(n+1)m\n' "$cycle" "$rate"
  printf '  FMA roof of %d threads %.0f GFLOP/s: ratio %.2f\n' "$threads" "$roof" "$(calc "$rate / $roof")"
fi
