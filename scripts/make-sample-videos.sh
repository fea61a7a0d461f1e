#!/usr/bin/env bash
# Regenerates samples/route.avi and samples/floor.avi from Debian's opencv-doc
# images with tools/make-sample-videos.cpp. The result depends only on those
# images and the JPEG library, so running it again gives the same files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

images=${OPENCV_SAMPLES:-/usr/share/doc/opencv-doc/examples/data}
[ -d "$images" ] || scripts/install-deps.sh

build=${BUILD_DIR:-$root/build-demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target make-sample-videos
"$build/tools/make-sample-videos" --images "$images" --out "$root/samples"
