#!/usr/bin/env bash
# Builds everything and runs every test, in one build: the sanitizer preset (build/sanitize), whose
# host programs (boardsim, the GoogleTest programs, the fuzz targets, the benchmarks) are built
# under AddressSanitizer and UndefinedBehaviorSanitizer, and whose images are built as in every
# preset (byte for byte the release build's). Every test runs there: the GoogleTest programs, the
# end-to-end boards, the boots in OVMF, the kit, the docs, and the bounded fuzzing runs (CTest label
# "fuzz", FUZZ_RUN_SECONDS each). The check of the distributed fuzzing engine's build (label
# "clusterfuzzlite", a build of its own) and the release build's own run of the tests are left to
# CI (.ci/run); the release preset's boardsim is what run-board.sh builds.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
jobs="$(nproc)"
cmake --preset sanitize >/dev/null
# One compile a processor: ninja's default (two more than the processors) makes the build about
# 7 % more processor time on two processors, for the same work.
cmake --build --preset sanitize -j "$jobs"
# Each test holds one of this machine's processors (a slot of the resource spec), but those that
# mostly wait (label "waits") hold none: they run beside the busy ones, which never outnumber the
# processors.
spec="$PWD/build/sanitize/processors.json"
printf '{"version": {"major": 1, "minor": 0}, "local": [{"processors": [{"id": "all", "slots": %d}]}]}\n' "$jobs" >"$spec"
ctest --preset sanitize -j "$((jobs + 3))" --resource-spec-file "$spec"
