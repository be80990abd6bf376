#!/usr/bin/env bash
# Installs what a fresh machine lacks for building, testing and running the driver.
# Runs beside each other (two clones' test commands at once) take turns: the second waits for the
# first's install, then finds the packages there. Another program's hold on the package database
# is waited for too, up to LOCK_WAIT seconds.
set -euo pipefail
packages=(cmake ninja-build clang clang-tidy lld llvm googletest libgtest-dev libbenchmark-dev
          libunicorn-dev libmimalloc-dev nlohmann-json3-dev libcli11-dev libclang-rt-14-dev llvm-14-dev
          zlib1g-dev libncurses-dev
          qemu-system-x86 ovmf uefitool-cli mtools dosfstools python3 gdb lcov
          linux-image-cloud-amd64 busybox-static python3-capstone chromium)
LOCK_WAIT=600

missing_packages() {
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
}

missing_packages
((${#missing[@]})) || exit 0
lock=/tmp/platform-config-dxe-install-deps.lock
: >>"$lock" 2>/dev/null || true
exec 9<"$lock"
flock -w "$LOCK_WAIT" 9
missing_packages
((${#missing[@]})) || exit 0
echo "installing: ${missing[*]}"
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
apt=($SUDO apt-get -o "DPkg::Lock::Timeout=$LOCK_WAIT")
# apt-get update does not wait for the package lists' lock: ask again while another holds it.
for ((waited = 0; ; waited += 5)); do
  if out="$("${apt[@]}" update -qq 2>&1)"; then break; fi
  if ! grep -q "Could not get lock" <<<"$out" || ((waited >= LOCK_WAIT)); then
    echo "$out" >&2
    exit 1
  fi
  sleep 5
done
DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq "${missing[@]}" >/dev/null
