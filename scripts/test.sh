#!/usr/bin/env bash
# The test command. Builds everything and runs the whole suite (build/); then builds the suite again
# with clang, AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/) and runs it, where any
# sanitizer report fails the run; then runs each libFuzzer target for 20 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600
./scripts/sanitize.sh
./scripts/fuzz.sh 20
