#!/usr/bin/env bash
# Runs every fuzz target under libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer for
# SECONDS each (default 20), two at a time, in the clang build folder build-asan (the one
# scripts/sanitize.sh builds). Prints the executions each reached; fails on a crash or sanitizer
# report (the input is left in build-asan/crashes/, the log in build-asan/fuzz_TARGET.log).
#   scripts/fuzz.sh [--no-build] [SECONDS]     (--no-build: build-asan is built already)
set -euo pipefail
cd "$(dirname "$0")/.."
build=1
if [ "${1:-}" = --no-build ]; then
  build=0
  shift
fi
seconds="${1:-20}"
targets=(request xml address page records thumbnail upnp)
if [ "$build" = 1 ]; then
  ./scripts/install-deps.sh
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DZUNA_SANITIZE=ON -DZUNA_FUZZ=ON >/dev/null
  cmake --build build-asan -j"$(nproc)" --target "${targets[@]/#/fuzz_}"
fi
mkdir -p build-asan/crashes
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The corpus grows in build-asan/corpus/TARGET; tests/fuzz/corpus/TARGET holds the seeds.
run() {
  local target="$1" work="build-asan/corpus/$1"
  mkdir -p "$work"
  ./build-asan/fuzz_"$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=60 -rss_limit_mb=1024 \
    -artifact_prefix=build-asan/crashes/"$target"- "$work" tests/fuzz/corpus/"$target" \
    >build-asan/fuzz_"$target".log 2>&1
}

failed=0
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  pids=()
  for target in "${targets[@]:i:2}"; do
    run "$target" &
    pids+=("$!")
  done
  for j in "${!pids[@]}"; do
    target="${targets[i + j]}"
    log="build-asan/fuzz_$target.log"
    if wait "${pids[j]}"; then
      echo "fuzz_$target: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$') executions in ${seconds}s"
    else
      tail -40 "$log"
      echo "fuzz_$target: FAILED (see $log)"
      failed=1
    fi
  done
done
exit "$failed"
