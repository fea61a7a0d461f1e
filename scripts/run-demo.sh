#!/usr/bin/env bash
# Builds both programs and runs them on the bundled sample videos, so that no
# camera is needed: floorseg on samples/floor.avi, then waymark teaching a
# route from samples/route.avi and replaying it on the same video.
# Where a display is reachable the programs open their windows (ESC ends a
# run early); where none is, they run headless and every image they would
# have shown is saved as PNG under the working directory printed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh

build=${BUILD_DIR:-$root/build-demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target floorseg
waymark_built=1
cmake --build "$build" --target waymark || waymark_built=0
# The README's simulator commands use it too.
cmake --build "$build" --target sim-eval || echo "sim-eval did not build; the demo goes on."

work=$(mktemp -d "${TMPDIR:-/tmp}/robot-demo.XXXXXX")
common=(--print-turn)
if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
  echo "Display $DISPLAY: windows will open; ESC ends a run early."
else
  echo "No display: running headless, shown images are saved under $work/views-*"
  common+=(--headless)
fi
headless=0
case " ${common[*]} " in *" --headless "*) headless=1 ;; esac
views() { [ "$headless" -eq 1 ] && echo "--save-views=$work/views-$1"; }

echo
echo "=== floorseg on samples/floor.avi"
# shellcheck disable=SC2046
"$build/apps/floorseg" "${common[@]}" $(views floorseg) --video "$root/samples/floor.avi"

status=0
if [ "$waymark_built" -eq 1 ] && [ -x "$build/apps/waymark" ]; then
  cd "$work"
  echo
  echo "=== waymark --teach on samples/route.avi (route store in $work)"
  # shellcheck disable=SC2046
  if "$build/apps/waymark" "${common[@]}" $(views waymark-teach) --teach \
    --video "$root/samples/route.avi"; then
    echo
    echo "=== waymark (navigation) on samples/route.avi"
    # shellcheck disable=SC2046
    "$build/apps/waymark" "${common[@]}" $(views waymark-navigation) \
      --video "$root/samples/route.avi" || status=$?
  else
    status=$?
  fi
  cd "$root"
  [ "$status" -eq 0 ] || echo "waymark failed (exit $status); floorseg ran anyway."
else
  echo "waymark did not build; floorseg ran anyway."
fi

echo
echo "Working directory: $work"
