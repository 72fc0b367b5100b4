#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; non-zero on any failure.
# Arguments are passed to ctest. JOBS sets the parallel build and test jobs (default: the
# number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
. tools/suite.sh
bash tools/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
# The X11 input tests run against a virtual display.
start_display
run_ctest build -j"$jobs" "$@"
