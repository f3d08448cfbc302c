#!/usr/bin/env bash
# Builds everything and runs the whole test suite; then builds the core, configuration, request,
# connector and fuzz tests again with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan)
# and runs them: any sanitizer report fails the run. (Longer libFuzzer runs: scripts/fuzz.sh.)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600

sanitized=(core_tests config_tests http_message_tests http_connector_tests fuzz_request fuzz_xml fuzz_address)
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUNA_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$(nproc)" --target "${sanitized[@]}"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$(nproc)" --timeout 600 -E '_NOT_BUILT|LibraryGraph'
