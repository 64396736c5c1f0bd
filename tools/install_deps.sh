#!/usr/bin/env bash
# Installs the build and test dependencies with apt-get when any is missing.
set -euo pipefail
# gemmi-dev and tao-pegtl-dev: the CIF reader the tests check job.cif and job.fcf with;
# gemmi: its command line.
packages=(cmake g++ make libgtest-dev liblapack-dev libblas-dev gemmi-dev tao-pegtl-dev gemmi)
[ "${1:-}" = "--bench" ] && packages+=(libbenchmark-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
