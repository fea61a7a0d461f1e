#!/usr/bin/env bash
# waymark replays a route taught from a real MJPEG camera stream: the real
# `waymark --teach` records three segments of the office route served by
# ffmpeg, then `waymark` replays the same stream, once with real windows under
# a virtual display and once headless, reaches every segment and ends with
# status 0 after the last one; an unknown steering law is refused at once.
. "$(dirname "$0")/lib.sh"

e2e_require ffmpeg
e2e_require_binaries WAYMARK
ROOT=$(cd "$(dirname "$0")/.." && pwd)
RGB="${SHARED_DATA_DIR:-$ROOT/../shared/data}/office-route/rgb"
[ -f "$RGB/rgb1.jpg" ] || e2e_skip "test data not found: $RGB (it comes from ../shared/data)"
e2e_init

# The route video, 25 fps Motion JPEG: 5 s standing at the start (the
# warm-up's 101 frames), then the first 30 office frames, 20 video frames
# each. The programs process the camera's newest frame, so a replay slowed
# down by a busy machine skips video frames; 0.8 s per view still shows it
# every milestone view.
VIDEO="$E2E_TMP/route.avi"
e2e_office_video "$RGB" "$VIDEO" 30 20

WORK="$E2E_TMP/work"
mkdir "$WORK"
cd "$WORK" || e2e_fail "no $WORK"

# --- teach: three segments, then SIGTERM (taken as ESC) ----------------------
e2e_start_mjpeg_server "$VIDEO"
"$WAYMARK" --teach --headless --camera-host "127.0.0.1:$E2E_SERVER_PORT" >teach.out 2>teach.err &
TEACH_PID=$!
e2e_track "$TEACH_PID"
waited=0
until [ "$(grep -c '^Image Descriptors:' teach.out 2>/dev/null)" -ge 3 ]; do
  kill -0 "$TEACH_PID" 2>/dev/null || { cat teach.err >&2; e2e_fail "the teach phase ended early"; }
  sleep 0.1
  waited=$((waited + 1))
  [ $waited -lt 600 ] || e2e_fail "the teach phase did not reach its third segment"
done
kill -TERM "$TEACH_PID"
e2e_wait_pid "$TEACH_PID" 20 || e2e_fail "the teach phase did not end after SIGTERM"
[ "$E2E_RC" = 0 ] || e2e_fail "waymark --teach exited with $E2E_RC"
[ -s teach.err ] && grep -q 'ended with status' teach.err && e2e_fail "teach: $(cat teach.err)"
grep -q '<segmentNum>3</segmentNum>' DataLoad/segNum.xml ||
  e2e_fail "the taught route does not have 3 segments: $(cat DataLoad/segNum.xml 2>&1)"
for s in 0 1 2; do
  [ -s "MilePointImgs/MilePointImg00000$s.JPG" ] || e2e_fail "no milestone image of segment $s"
done
e2e_log "taught 3 segments"

# --- navigation --------------------------------------------------------------
# Checks the --print-turn lines of one replay: every line well formed, the
# segments in order from 1 to 3 without a gap, the last line on segment 3.
check_replay() {
  local out=$1 err=$2 rc=$3
  [ "$rc" = 0 ] || e2e_fail "waymark exited with $rc: $(tail -n 20 "$err")"
  grep -q 'ended with status' "$err" && e2e_fail "the replay failed: $(cat "$err")"
  [ -s "$out" ] || e2e_fail "no turn lines in $out"
  grep -qv '^turn -\?[0-9]\+ segment [0-9]\+/3$' "$out" &&
    e2e_fail "unexpected line in $out: $(grep -v '^turn -\?[0-9]\+ segment [0-9]\+/3$' "$out" | head -n 1)"
  local order
  order=$(awk '{print $4}' "$out" | uniq | tr '\n' ' ')
  [ "$order" = "1/3 2/3 3/3 " ] || e2e_fail "segments replayed as: $order"
  e2e_log "replay: $(wc -l <"$out") frames, segments $order"
}

# With real windows under a virtual display.
e2e_start_xvfb
e2e_start_mjpeg_server "$VIDEO"
"$WAYMARK" --print-turn --camera-host "127.0.0.1:$E2E_SERVER_PORT" >nav-x.out 2>nav-x.err &
NAV_PID=$!
e2e_track "$NAV_PID"
WINDOW=$(e2e_find_window '^NAVIGATION$' 30) || {
  cat nav-x.err >&2
  e2e_fail "no window NAVIGATION"
}
# "FEATURE CORESPOND" at the origin (300, 0), "NAVIGATION" 10 px right of a
# 640 px wide image.
COMPOSITE=$(e2e_find_window '^FEATURE CORESPOND$' 5) || e2e_fail "no window FEATURE CORESPOND"
xdotool getwindowgeometry "$COMPOSITE" | grep -q 'Position: 300,0' ||
  e2e_fail "FEATURE CORESPOND is not at 300,0: $(xdotool getwindowgeometry "$COMPOSITE")"
xdotool getwindowgeometry "$WINDOW" | grep -q 'Position: 950,0' ||
  e2e_fail "NAVIGATION is not at 950,0: $(xdotool getwindowgeometry "$WINDOW")"
e2e_wait_pid "$NAV_PID" 90 || {
  cat nav-x.err >&2
  e2e_fail "the replay with windows did not end"
}
check_replay nav-x.out nav-x.err "$E2E_RC"

# Headless. An unknown steering law is refused before anything runs (the
# library call's own mode error is covered by the navigation phase's tests).
e2e_start_mjpeg_server "$VIDEO"
env -u DISPLAY "$WAYMARK" --headless --print-turn --camera-host "127.0.0.1:$E2E_SERVER_PORT" \
  >nav-h.out 2>nav-h.err &
NAV_PID=$!
e2e_track "$NAV_PID"
E2E_RC=0
env -u DISPLAY "$WAYMARK" --headless --mode angle >nav-m.out 2>nav-m.err || E2E_RC=$?
[ "$E2E_RC" = 2 ] || e2e_fail "waymark --mode angle exited with $E2E_RC, not 2"
grep -q -- '--mode' nav-m.err || e2e_fail "the refusal does not name --mode: $(cat nav-m.err)"
[ "$(wc -l <nav-m.err)" = 1 ] || e2e_fail "the refusal is not one line: $(cat nav-m.err)"

e2e_wait_pid "$NAV_PID" 90 || {
  cat nav-h.err >&2
  e2e_fail "the headless replay did not end"
}
check_replay nav-h.out nav-h.err "$E2E_RC"

e2e_log "PASS: the taught route was replayed to its last segment, with windows and headless"
