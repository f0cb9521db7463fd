#!/usr/bin/env bash
# Runs the random convergence test of three journals (tests/tools/tw-cloud-random.py) over many seeds at a longer
# length than CI's, shrinking each failure to a short case to paste into tests/tools/tw-cloud-random-cases.py.
#   scripts/sync-random.sh [SEEDS [ROUNDS]]   (default seeds 1-50, 300 rounds; TARNWICK_BUILD_DIR picks the build
#                                              folder holding tw-invoke and tw-cloud-fake, default build/)
# Further options of the Python pass through after the two: --kills (a sync killed midway now and then), --verbose.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARNWICK_BUILD_DIR:-$top/build}"
seeds="${1:-1-50}"
rounds="${2:-300}"
shift $(( $# > 2 ? 2 : $# ))
exec python3 "$top/tests/tools/tw-cloud-random.py" "$build/tests/tw-invoke" "$build/tests/tw-cloud-fake" \
  --seeds "$seeds" --rounds "$rounds" --shrink "$@"
