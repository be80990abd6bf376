#!/usr/bin/env bash
# Builds everything and runs every test: the release build's own checks, the GoogleTest programs
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the bounded fuzzing runs (CTest label
# "fuzz", FUZZ_RUN_SECONDS each, run beside the other sanitizer tests). The check of the
# distributed fuzzing engine's build (label "clusterfuzzlite", a build of its own) is left out;
# CI runs it after this script (.ci/run).
#
# The release tests run while the sanitizer build compiles: the tests end in single long checks
# (emulated firmware, a second build of the images) and the build takes up the processors they
# leave. The release tests' output follows once the build is done.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
jobs="$(nproc)"
cmake --preset release >/dev/null
# The sanitizer build is configured (one processor) while the release build compiles.
cmake --preset sanitize >build/sanitize-configure.log 2>&1 &
sanitize_configure=$!
# The GoogleTest programs build and run once, in the sanitizer build: of the release build only
# the rest (release_checks) is built, and its tests but those of the GoogleTest programs (label
# gtest, and the stand-in "<program>_NOT_BUILT" that CTest adds for each program not built) run.
cmake --build --preset release --target release_checks
if ! wait "$sanitize_configure"; then
  cat build/sanitize-configure.log >&2
  echo "run-tests: configuring the sanitizer build failed" >&2
  exit 1
fi

log=build/release/run-tests-release.log
ctest --preset release -j "$jobs" -LE "clusterfuzzlite|gtest" -E "_NOT_BUILT$" >"$log" 2>&1 &
release_tests=$!
build_status=0
cmake --build --preset sanitize || build_status=$?
release_status=0
wait "$release_tests" || release_status=$?
cat "$log"
if ((build_status != 0)); then
  echo "run-tests: the sanitizer build failed" >&2
  exit "$build_status"
fi

sanitize_status=0
ctest --preset sanitize -j "$jobs" || sanitize_status=$?
if ((release_status != 0 || sanitize_status != 0)); then
  echo "run-tests: tests failed (release: $release_status, sanitize: $sanitize_status)" >&2
  exit 1
fi
