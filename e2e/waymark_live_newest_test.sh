#!/usr/bin/env bash
# waymark on a live 25 fps camera stream processes the newest frame: in the
# warm-up and for 20 s of the navigation phase every processed frame is within
# a few frames of the newest frame the server has sent, and each is newer than
# the one before. When the server is killed the run ends within 3 s.
. "$(dirname "$0")/live_common.sh"
e2e_require_binaries WAYMARK
unset DISPLAY
ROOT=$(cd "$(dirname "$0")/.." && pwd)
RGB="${SHARED_DATA_DIR:-$ROOT/../shared/data}/office-route/rgb"
[ -f "$RGB/rgb1.jpg" ] || e2e_skip "test data not found: $RGB (it comes from ../shared/data)"

WORK="$E2E_TMP/work"
mkdir "$WORK"
cd "$WORK" || e2e_fail "no $WORK"

# --- a route of two segments, taught from the start of the office route -----
ROUTE="$E2E_TMP/route.avi"
e2e_office_video "$RGB" "$ROUTE" 20 10
e2e_start_mjpeg_server "$ROUTE"
"$WAYMARK" --teach --headless --camera-host "127.0.0.1:$E2E_SERVER_PORT" >teach.out 2>teach.err &
TEACH_PID=$!
e2e_track "$TEACH_PID"
waited=0
until [ "$(grep -c '^Image Descriptors:' teach.out 2>/dev/null)" -ge 2 ]; do
  kill -0 "$TEACH_PID" 2>/dev/null || { cat teach.err >&2; e2e_fail "the teach phase ended early"; }
  sleep 0.1
  waited=$((waited + 1))
  [ $waited -lt 600 ] || e2e_fail "the teach phase did not reach its second segment"
done
kill -TERM "$TEACH_PID"
e2e_wait_pid "$TEACH_PID" 20 || e2e_fail "the teach phase did not end after SIGTERM"
[ -s DataLoad/segNum.xml ] || e2e_fail "no route taught: $(cat teach.err)"
kill -KILL "$E2E_SERVER_PID" 2>/dev/null

# --- the navigation on a numbered stream --------------------------------------
# The view at the end of the route: far from both milestones, so the run goes
# on for as long as the camera does.
RUN_SECONDS=20
VIDEO="$E2E_TMP/numbered.avi"
"$NUMBERED_VIDEO" make "$VIDEO" $(((RUN_SECONDS + 25) * LIVE_FPS)) "$LIVE_FPS" "$RGB/rgb60.jpg" ||
  e2e_fail "could not make $VIDEO"
SERVED="$E2E_TMP/served.txt"
live_start_numbered_server "$VIDEO" "$SERVED"
"$WAYMARK" --headless --print-turn --camera-host "127.0.0.1:$E2E_SERVER_PORT" \
  --save-views "$E2E_TMP/views" >nav.out 2>nav.err &
NAV_PID=$!
e2e_track "$NAV_PID"
# The warm-up reads its 101 frames first.
e2e_wait_lines nav.out 1 30 "$NAV_PID" || {
  cat nav.err >&2
  e2e_fail "no navigation turn from the stream"
}
sleep "$RUN_SECONDS"
kill -0 "$NAV_PID" 2>/dev/null || e2e_fail "waymark ended early: $(cat nav.err)"

kill -KILL "$E2E_SERVER_PID"
KILLED=$(date +%s.%N)
e2e_wait_pid "$NAV_PID" 3 || e2e_fail "waymark still runs 3 s after the camera died"
ENDED=$(date +%s.%N)
[ "$E2E_RC" = 11 ] || e2e_fail "waymark exited with $E2E_RC after losing the camera, not 11"
grep -q "Image load error: Image can't be loaded." nav.err ||
  e2e_fail "no error box for the lost camera: $(cat nav.err)"
e2e_log "the run ended $(awk -v a="$KILLED" -v b="$ENDED" 'BEGIN { printf "%.2f", b - a }') s after the server was killed"

live_check_views "$E2E_TMP/views/INIT" frame "$SERVED" 101
live_check_views "$E2E_TMP/views/NAVIGATION" frame "$SERVED" "$RUN_SECONDS"
e2e_log "PASS: $(wc -l <nav.out) navigation frames, each the newest one"
