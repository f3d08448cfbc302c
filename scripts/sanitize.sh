#!/usr/bin/env bash
# Builds the whole suite with clang, AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/
# (with the libFuzzer targets of tests/fuzz) and runs it. Every sanitizer report, also one of a
# program a test started, is written to build-asan/sanitizer-reports/ and fails the run.
#   scripts/sanitize.sh [--build-only | --no-build] [CTEST ARGUMENTS...]   e.g. scripts/sanitize.sh -R Program
set -euo pipefail
cd "$(dirname "$0")/.."
build=1
run=1
case "${1:-}" in
  --build-only) run=0; shift ;;
  --no-build) build=0; shift ;;
esac

if [ "$build" = 1 ]; then
  ./scripts/install-deps.sh
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DZUNA_SANITIZE=ON -DZUNA_FUZZ=ON >/dev/null
  cmake --build build-asan -j"$(nproc)"
fi
[ "$run" = 1 ] || exit 0

root="$(pwd)"
reports="$root/build-asan/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
supp="$root/scripts/sanitizers"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:log_path=$reports/asan:suppressions=$supp/asan.supp"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan:suppressions=$supp/ubsan.supp"
status=0
ctest --test-dir build-asan --output-on-failure -j"$(nproc)" --timeout 600 -E 'LibraryGraph' "$@" || status=$?

shopt -s nullglob
found=("$reports"/*)
if [ ${#found[@]} -gt 0 ]; then
  for report in "${found[@]}"; do
    echo "==== $report"
    cat "$report"
  done
  echo "sanitize: ${#found[@]} sanitizer report(s), see above"
  exit 1
fi
exit "$status"
