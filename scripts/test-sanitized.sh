#!/usr/bin/env bash
# Builds the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer (g++) into their own folder and runs
# them. Not part of CI (it roughly doubles the build and triples the test time); run it before landing changes
# to memory handling, threads or the readers of outside input.
#   scripts/test-sanitized.sh [ctest arguments...]      (TARNWICK_SANITIZE_BUILD_DIR picks the build folder)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARNWICK_SANITIZE_BUILD_DIR:-$top/build-sanitize}"
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# Warnings stay warnings here: with the sanitizers g++ 12 reports false stringop-overflow warnings in code that
# builds clean without them, and the ordinary build already holds our code to -Werror.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "${TARNWICK_SANITIZE_JOBS:-$(nproc)}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$top/scripts/lsan-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
ctest --output-on-failure -j "$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))" "$@"
