#!/usr/bin/env bash
# Builds the release image and runs it on the default virtual board; extra arguments go to boardsim.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
cmake --preset release >/dev/null
# Only what the run needs: the image with its map and symbol file, and boardsim.
cmake --build --preset release --target PlatformConfigDxe boardsim
exec build/release/tools/boardsim/boardsim build/release/PlatformConfigDxe.efi \
  --map build/release/PlatformConfigDxe.map "$@"
