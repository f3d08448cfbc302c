#!/usr/bin/env bash
# Runs every fuzz target under libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer,
# SECONDS each (default 20), in a clang build folder build-fuzz. Prints the executions each reached;
# fails on the first crash or sanitizer report (the input is left in build-fuzz/crashes/).
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
./scripts/install-deps.sh
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DZUNA_FUZZ=ON -DZUNA_SANITIZE=ON -DBUILD_TESTING=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_request fuzz_xml fuzz_address
mkdir -p build-fuzz/crashes
for target in request xml address; do
  work="build-fuzz/corpus/$target"
  mkdir -p "$work"
  cp -n tests/fuzz/corpus/"$target"/* "$work"/
  log="build-fuzz/fuzz_$target.log"
  if ! ./build-fuzz/fuzz_"$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix=build-fuzz/crashes/"$target"- "$work" >"$log" 2>&1; then
    tail -40 "$log"
    echo "fuzz_$target: FAILED (see $log)"
    exit 1
  fi
  echo "fuzz_$target: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$') executions in ${seconds}s"
done
