#!/usr/bin/env bash
# Builds the C++ tests and the program with AddressSanitizer and UndefinedBehaviorSanitizer (g++) into their own
# folder and runs them. Run it before landing changes to memory handling, threads, the bridge or the readers of
# outside input.
#   scripts/test-sanitized.sh [ctest arguments...]   every C++ test, the windowed program's runs and tw-invoke's
#   scripts/test-sanitized.sh --ci                   what CI runs: the cloud, bridge, dispatcher and reader tests
#                                                    and the window program's bridge run (e2e_shell.py)
# TARNWICK_SANITIZE_BUILD_DIR picks the build folder, TARNWICK_SANITIZE_JOBS the parallel jobs.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARNWICK_SANITIZE_BUILD_DIR:-$top/build-sanitize}"
jobs="${TARNWICK_SANITIZE_JOBS:-$(nproc)}"
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# Warnings stay warnings here: with the sanitizers g++ 12 reports false stringop-overflow warnings in code that
# builds clean without them, and the ordinary build already holds our code to -Werror.
# -O1 with line tables only (-g1): the optimisation level the sanitizers are made for, and reports still name file
# and line; it halves the build against -O2 -g, which is what lets CI afford this run.
optimise="-O1 -g1 -DNDEBUG"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimise" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimise" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null

ctest_args=("$@")
if [[ "${1:-}" == "--ci" ]]; then
  # The programs that read outside input or cross threads: every cloud test, the bridge, the dispatcher and the
  # runtime, the JSON, record, backup and image readers.
  programs=(bridge_test posted_message_test attachment_scheme_test dispatcher_test dispatch_conventions_test
            runtime_test json_test record_reader_test backup_reader_test backup_format_test image_size_test
            snapshot_verify_test)
  while IFS= read -r source; do programs+=("$(basename "$source" .cpp)"); done \
    < <(find "$top/tests/cloud" -name '*_test.cpp' | sort)
  cmake --build "$build" -j "$jobs" --target tarnwick "${programs[@]}"
  labels="$(IFS='|'; echo "${programs[*]}")"
  ctest_args=(-L "^(${labels}|window)\$")
else
  cmake --build "$build" -j "$jobs"
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$top/scripts/lsan-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
ctest --output-on-failure -j "$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))" "${ctest_args[@]}"
