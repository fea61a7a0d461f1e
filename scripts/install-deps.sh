#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang clang-format libclang-rt-dev
  libopencv-dev opencv-doc qtbase5-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libasound2-dev libxcb1-dev
  ffmpeg xvfb xauth xdotool
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # A fresh machine's automatic updates hold the package manager's locks for
  # minutes: wait for them (apt says so while it waits) instead of failing.
  lock_wait=(-o "DPkg::Lock::Timeout=${APT_LOCK_TIMEOUT:-900}")
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get "${lock_wait[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${lock_wait[@]}" install -y -qq \
    --no-install-recommends "${missing[@]}"
fi
