#!/usr/bin/env bash
# Runs one libFuzzer target for FUZZ_SECONDS on a fresh corpus, seeded from
# fuzz/corpus/<target>/ where that exists (inputs that once found a fault); a crash or a
# sanitizer finding fails the run.
set -euo pipefail
target=$1
name=$(basename "$target")
seeds=$(dirname "$0")/corpus/$name
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
dirs=("$corpus")
[[ -d $seeds ]] && dirs+=("$seeds")
echo "fuzzing $name for ${FUZZ_SECONDS:-20} s"
"$target" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=0 -rss_limit_mb=2048 \
  "${dirs[@]}" 2>"$corpus.log" || { tail -50 "$corpus.log"; rm -f "$corpus.log"; exit 1; }
rm -f "$corpus.log"
