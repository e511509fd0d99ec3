#!/usr/bin/env bash
# Runs one libFuzzer target for FUZZ_SECONDS on a fresh corpus; a crash fails the run.
set -euo pipefail
target=$1
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
echo "fuzzing $(basename "$target") for ${FUZZ_SECONDS:-20} s"
"$target" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=0 -rss_limit_mb=2048 \
  "$corpus" 2>"$corpus.log" || { tail -50 "$corpus.log"; rm -f "$corpus.log"; exit 1; }
rm -f "$corpus.log"
