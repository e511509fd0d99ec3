#!/usr/bin/env bash
# Runs one libFuzzer target for FUZZ_SECONDS on a fresh corpus, seeded from
# fuzz/corpus/<target>/ (inputs of the tests, and inputs that once found a fault); a crash or a
# sanitizer finding fails the run, and its report is printed.
set -euo pipefail
target=$1
name=$(basename "$target")
seeds=$(dirname "$0")/corpus/$name
corpus=$(mktemp -d)
log=$corpus.log
trap 'rm -rf "$corpus" "$log"' EXIT
dirs=("$corpus")
[[ -d $seeds ]] && dirs+=("$seeds")
if ! "$target" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=0 -rss_limit_mb=2048 \
    "${dirs[@]}" 2>"$log"; then
  # One write, so that reports of targets running side by side do not interleave.
  printf '%s\n' "== $name FAILED" "$(tail -50 "$log")" "== end of $name"
  exit 1
fi
echo "$name: clean, $(grep -o 'Done [0-9]* runs' "$log" | tail -1 | cut -d' ' -f2) runs"
