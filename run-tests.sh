#!/usr/bin/env bash
# Builds everything and runs every test: the release build's tests, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the bounded fuzzing runs.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
for preset in release sanitize; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j "$(nproc)"
done
