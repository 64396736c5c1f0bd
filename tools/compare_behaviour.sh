#!/usr/bin/env bash
# Shows that a change leaves the program's behaviour alone: builds kramol from an earlier commit
# and from the working tree, runs both on the bundled example, the shared real jobs and the
# synthetic jobs at a fixed thread count, and compares job.res, job.fcf, job.pdb, job.cif, job.mat,
# the console and the listing byte for byte once clock times, dates and the time profile are
# masked. Exit 0 when every file agrees.
#
#   tools/compare_behaviour.sh OLD_COMMIT [--threads T] [--old-bin PATH] [--new-bin PATH]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data="$root/../shared/data"
old_ref=""
threads=2
old_bin=""
new_bin=""
while [ $# -gt 0 ]; do
  case "$1" in
    --threads) threads="$2"; shift 2 ;;
    --old-bin) old_bin="$2"; shift 2 ;;
    --new-bin) new_bin="$2"; shift 2 ;;
    *) old_ref="$1"; shift ;;
  esac
done
work="$root/build-compare"
mkdir -p "$work"

build_tree() {  # source folder, build folder
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DKRAMOL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$2" -j"$(nproc)" --target kramol >/dev/null
}

if [ -z "$old_bin" ]; then
  [ -n "$old_ref" ] || { echo "usage: $0 OLD_COMMIT [--threads T] [--old-bin PATH] [--new-bin PATH]"; exit 2; }
  rm -rf "$work/old-src"
  git -C "$root" worktree prune
  git -C "$root" worktree add --detach --force "$work/old-src" "$old_ref" >/dev/null 2>&1
  build_tree "$work/old-src" "$work/old-build"
  old_bin="$work/old-build/kramol"
fi
if [ -z "$new_bin" ]; then
  build_tree "$root" "$work/new-build"
  new_bin="$work/new-build/kramol"
fi
old_bin="$(realpath "$old_bin")"
new_bin="$(realpath "$new_bin")"

# Clock times, dates, elapsed times and the time-profile lines differ from run to run, and so
# does the checksum of the embedded job.res, whose title line carries the time of the run.
mask() {
  sed -E -e 's/[0-9]{2}:[0-9]{2}:[0-9]{2}/hh:mm:ss/g' \
         -e 's/[0-9]{2}-[A-Z][a-z]{2}-[0-9]{4}/dd-Mon-yyyy/g' \
         -e 's/elapsed time: +[0-9.]+ secs/elapsed time: t secs/' \
         -e 's/^( +)[0-9]+\.[0-9]{2}: /\1t: /' \
         -e 's/^(_[a-z_]*res_checksum) +-?[0-9]+/\1 n/' "$1"
}

jobs=()
[ -d "$root/examples/amine" ] && jobs+=("$root/examples/amine:amine:amine:example")
for j in sucrose amine disorder; do
  [ -d "$data/jobs/$j" ] && jobs+=("$data/jobs/$j:$j:$j:jobs")
done
for s in "$data"/synthetic/*/; do
  [ -d "$s" ] || continue
  name="$(basename "$s")"
  jobs+=("$s:$name:true:synthetic" "$s:$name:start:synthetic")
done

failures=0
for entry in "${jobs[@]}"; do
  IFS=: read -r src name ins group <<<"$entry"
  label="$group/$name/$ins"
  for side in old new; do
    dir="$work/runs/$side/$label"
    rm -rf "$dir" && mkdir -p "$dir"
    cp "$src/$ins.ins" "$dir/$name.ins"
    cp "$src/$name.hkl" "$dir/$name.hkl"
    bin="$old_bin"; [ "$side" = new ] && bin="$new_bin"
    (cd "$dir" && "$bin" -t"$threads" "$name" >console.txt 2>&1; echo "exit $?" >>console.txt) || true
  done
  same=1
  for f in "$name.res" "$name.fcf" "$name.pdb" "$name.cif" "$name.mat" console.txt "$name.lst"; do
    o="$work/runs/old/$label/$f"; n="$work/runs/new/$label/$f"
    [ -e "$o" ] || [ -e "$n" ] || continue
    if ! cmp -s <(mask "$o" 2>/dev/null) <(mask "$n" 2>/dev/null); then
      echo "DIFFERS  $label $f"
      diff <(mask "$o" 2>&1) <(mask "$n" 2>&1) | head -8 || true
      same=0
    fi
  done
  if [ $same = 1 ]; then echo "same     $label"; else failures=$((failures + 1)); fi
done
echo "$failures of ${#jobs[@]} jobs differ"
[ $failures = 0 ]
