#!/usr/bin/env bash
# Builds the server and runs it headless with its home in var/ (ignored by git).
# Extra arguments go to zunacast, e.g. ./scripts/run.sh --home /srv/zunacast
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
exec ./build/zunacast --headless --home var "$@"
