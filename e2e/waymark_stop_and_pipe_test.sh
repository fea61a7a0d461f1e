#!/usr/bin/env bash
# waymark against a real MJPEG camera stream, headless: SIGTERM during the
# "INIT" warm-up ends a teach run within 1 s and keeps the route taught before
# byte for byte; a teach run whose standard output is closed by its reader
# (`waymark --teach | head -1`) goes on recording and saves its route.
. "$(dirname "$0")/lib.sh"

e2e_require ffmpeg diff head
e2e_require_binaries WAYMARK
ROOT=$(cd "$(dirname "$0")/.." && pwd)
VIDEO="$ROOT/samples/route.avi"
[ -f "$VIDEO" ] || e2e_skip "no $VIDEO"
e2e_init
WORK="$E2E_TMP/work"
mkdir "$WORK"
cd "$WORK" || e2e_fail "no $WORK"

# --- standard output closed by its reader ------------------------------------
e2e_start_mjpeg_server "$VIDEO" -stream_loop -1
"$WAYMARK" --teach --headless --camera-host "127.0.0.1:$E2E_SERVER_PORT" \
  > >(head -n 1 >pipe.out) 2>pipe.err &
PID=$!
e2e_track "$PID"
# The warm-up (101 frames at 10 fps) and two segments of 2 s.
sleep 16
kill -0 "$PID" 2>/dev/null || { cat pipe.err >&2; e2e_fail "waymark ended once its reader had gone"; }
kill -TERM "$PID"
e2e_wait_pid "$PID" 20 || e2e_fail "waymark --teach did not end after SIGTERM"
[ "$E2E_RC" = 0 ] || { cat pipe.err >&2; e2e_fail "waymark --teach exited with $E2E_RC, not 0"; }
[ "$(cat pipe.out)" = "START TEACH" ] || e2e_fail "the reader got: $(cat pipe.out)"
grep -q '^waymark: teach: saved [0-9]* segments\? with' pipe.err ||
  e2e_fail "no saved route in the summary: $(cat pipe.err)"
[ -s DataLoad/segNum.xml ] || e2e_fail "no route was saved"
e2e_log "closed standard output: $(grep '^waymark: teach:' pipe.err)"

# --- SIGTERM during the warm-up -----------------------------------------------
rm -rf before && mkdir before && cp -a DataLoad MilePointImgs before/
e2e_start_mjpeg_server "$VIDEO" -stream_loop -1
"$WAYMARK" --teach --headless --camera-host "127.0.0.1:$E2E_SERVER_PORT" >warm.out 2>warm.err &
PID=$!
e2e_track "$PID"
sleep 3
grep -q 'START TEACH' warm.out && e2e_fail "the warm-up was over before the signal"
SENT=$(date +%s%N)
kill -TERM "$PID"
e2e_wait_pid "$PID" 10 || e2e_fail "waymark --teach did not end after SIGTERM in the warm-up"
ELAPSED_MS=$((($(date +%s%N) - SENT) / 1000000))
[ "$ELAPSED_MS" -le 1000 ] || e2e_fail "SIGTERM in the warm-up took $ELAPSED_MS ms to end the run"
grep -q 'nothing saved, the previous route is kept: stopped during the warm-up' warm.err ||
  e2e_fail "no summary of the stopped run: $(cat warm.err)"
diff -r before/DataLoad DataLoad >&2 || e2e_fail "the stopped run changed DataLoad"
diff -r before/MilePointImgs MilePointImgs >&2 || e2e_fail "the stopped run changed MilePointImgs"
e2e_log "SIGTERM in the warm-up ended the run after $ELAPSED_MS ms (exit $E2E_RC)"
e2e_log "PASS"
