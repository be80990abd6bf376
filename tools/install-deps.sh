#!/usr/bin/env bash
# Installs what a fresh machine lacks for building, testing and running the driver.
set -euo pipefail
packages=(cmake ninja-build clang clang-tidy lld llvm googletest libgtest-dev libbenchmark-dev
          libunicorn-dev nlohmann-json3-dev libcli11-dev libclang-rt-14-dev llvm-14-dev
          qemu-system-x86 ovmf uefitool-cli mtools dosfstools python3 gdb lcov)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
