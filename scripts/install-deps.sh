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
  # ROS 1 (Debian's ros_comm): the nodes under ros/, their status message
  # generator, and the master, bag and topic tools their tests run.
  libroscpp-dev libstd-msgs-dev libstd-srvs-dev libsensor-msgs-dev libgeometry-msgs-dev
  libcv-bridge-dev libimage-transport-dev librosbag-dev
  python3-gencpp python3-genpy ros-std-msgs
  python3-rosmaster rosout python3-rostopic python3-rosservice python3-rosbag python3-rosnode
  python3-roslaunch python3-rosparam python3-sensor-msgs python3-geometry-msgs python3-std-srvs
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
