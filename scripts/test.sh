#!/usr/bin/env bash
# The test command. Builds everything and runs the whole suite (build/); meanwhile builds the suite
# again with clang, AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/, its output in
# build-asan/build.log), then runs that, where any sanitizer report fails the run; then runs each
# libFuzzer target for 20 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh

# The suite waits on sockets and child processes much of the time: the second build uses that.
mkdir -p build-asan
./scripts/sanitize.sh --build-only >build-asan/build.log 2>&1 &
sanitized_build=$!
status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600 || status=$?
if ! wait "$sanitized_build"; then
  tail -60 build-asan/build.log
  echo "test: the sanitized build failed (build-asan/build.log)"
  exit 1
fi
[ "$status" = 0 ] || exit "$status"

./scripts/sanitize.sh --no-build
./scripts/fuzz.sh --no-build 20
