#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. CI runs exactly this.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$top/scripts/install-deps.sh"
build="${TARNWICK_BUILD_DIR:-$top/build}"
# An include against the rooms' directions fails before anything is built.
python3 "$top/scripts/check-layout.py"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"
cd "$build"
ctest --output-on-failure -j "$(nproc)"
