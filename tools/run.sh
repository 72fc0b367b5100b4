#!/usr/bin/env bash
# Installs what is missing, builds the server in Release and starts it; arguments go to
# the server. JOBS sets the parallel build jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
bash tools/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target zrserver -j"$jobs"
exec ./build/zrserver "$@"
