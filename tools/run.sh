#!/usr/bin/env bash
# Installs what is missing, builds the server in Release and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target zrserver -j"$(nproc)"
exec ./build/zrserver "$@"
