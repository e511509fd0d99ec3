#!/usr/bin/env bash
# Runs each fuzz target given for FUZZ_SECONDS (default 20) with run-one.sh, FUZZ_JOBS at a time
# (default: as many as there are cores); fails if any of them found something.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
echo "fuzzing $# targets for ${FUZZ_SECONDS:-20} s each, ${FUZZ_JOBS:-$(nproc)} at a time"
printf '%s\0' "$@" | xargs -0 -n 1 -P "${FUZZ_JOBS:-$(nproc)}" "$here/run-one.sh" ||
  { echo "fuzz targets failed (see above)"; exit 1; }
