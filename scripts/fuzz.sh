#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# each for a short time over its seed corpus. Any crash, leak or undefined behaviour fails the script.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]      (default 20; TARNWICK_FUZZ_BUILD_DIR picks the build folder,
#                                             TARNWICK_FUZZ_TARGETS a few of the targets)
# Findings are written to the build folder's "findings" (a crashing input as crash-*, to add to the corpus
# once fixed). Runs are bounded by time, not by a count, so a slower machine just explores less.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-20}"
build="${TARNWICK_FUZZ_BUILD_DIR:-$top/build-fuzz}"

clang_cxx="$(command -v clang++-16 || true)"
clang_c="$(command -v clang-16 || true)"
if [[ -z "$clang_cxx" || -z "$clang_c" ]]; then
  echo "fuzz: clang-16 is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
# libstdc++ 12 hides <expected> unless __cpp_concepts says 202002, which clang 16 supports but does not yet
# announce; the value is raised for this build only.
concepts="-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$clang_c" -DCMAKE_CXX_COMPILER="$clang_cxx" \
  -DCMAKE_C_FLAGS="$sanitizers -fsanitize=fuzzer-no-link" \
  -DCMAKE_CXX_FLAGS="$sanitizers -fsanitize=fuzzer-no-link $concepts" \
  -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_APP=OFF -DTARNWICK_FUZZ=ON -DTARNWICK_WERROR=OFF >/dev/null
targets=(json call_args backup_reader image_size cloud_replies setup_records body_text posted_message registry_store
         attachment_address snapshot_verify)
# TARNWICK_FUZZ_TARGETS (names separated by spaces) runs only those.
if [[ -n "${TARNWICK_FUZZ_TARGETS:-}" ]]; then read -r -a targets <<<"$TARNWICK_FUZZ_TARGETS"; fi
cmake --build "$build" -j "${TARNWICK_FUZZ_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

findings="$build/findings"
mkdir -p "$findings"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
# JavaScriptCore keeps what its collector has not swept yet for the life of the process (the posted message's
# target runs inside it): the same library-lifetime memory the sanitized run leaves out.
export LSAN_OPTIONS="suppressions=$top/scripts/lsan-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=0
for target in "${targets[@]}"; do
  seeds="$top/tests/fuzz/corpus/$target"
  # New inputs go to a scratch copy of the corpus; the committed seeds stay as they are.
  work="$(mktemp -d)"
  cp -r "$seeds/." "$work/"
  echo "fuzz_$target: ${seconds}s over $(ls "$seeds" | wc -l) seeds"
  # The archive and snapshot seeds hold a whole snapshot database, larger than the others.
  max_len=65536
  [[ "$target" == backup_reader || "$target" == snapshot_verify ]] && max_len=262144
  if ! "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 \
      -artifact_prefix="$findings/$target-" -print_final_stats=0 "$work" >"$build/fuzz_$target.log" 2>&1; then
    echo "FAIL fuzz_$target (log: $build/fuzz_$target.log)"
    tail -40 "$build/fuzz_$target.log"
    failed=1
  fi
  rm -rf "$work"
done
exit "$failed"
