#!/usr/bin/env bash
# Runs every fuzz target in BUILD_DIR for SECONDS seconds each, starting from its seed corpus
# (fuzz/corpus/<name>/ when present). Any crash, leak or sanitizer report fails the run.
set -euo pipefail
build=${1:-build/fuzz}
seconds=${2:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
for bin in "${build}"/fuzz/fuzz_*; do
  [ -x "${bin}" ] || continue
  name=$(basename "${bin}"); name=${name#fuzz_}
  work=$(mktemp -d)
  seeds=()
  [ -d "${root}/fuzz/corpus/${name}" ] && seeds=("${root}/fuzz/corpus/${name}")
  echo "fuzz ${name}: ${seconds}s"
  "${bin}" -max_total_time="${seconds}" -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=0 "${work}" "${seeds[@]}" >"${work}.log" 2>&1 || {
      tail -n 60 "${work}.log"; echo "fuzz ${name}: FAILED"; exit 1; }
  rm -rf "${work}" "${work}.log"
done
