#!/usr/bin/env bash
# floorseg on a live 25 fps camera stream processes the newest frame, not the
# next one queued: for 20 s every processed frame is within a few frames of the
# newest frame the server has sent, and each is newer than the one before. When
# the server is killed the run ends within 3 s.
. "$(dirname "$0")/live_common.sh"
e2e_require_binaries FLOORSEG
unset DISPLAY

RUN_SECONDS=20
VIDEO="$E2E_TMP/numbered.avi"
# Long enough to outlast the run: the stream must not end by itself.
"$NUMBERED_VIDEO" make "$VIDEO" $(((RUN_SECONDS + 20) * LIVE_FPS)) "$LIVE_FPS" ||
  e2e_fail "could not make $VIDEO"

SERVED="$E2E_TMP/served.txt"
live_start_numbered_server "$VIDEO" "$SERVED"
"$FLOORSEG" --headless --camera-host "127.0.0.1:$E2E_SERVER_PORT" --print-turn \
  --save-views "$E2E_TMP/views" >"$E2E_TMP/turns.txt" 2>"$E2E_TMP/run.err" &
RUN_PID=$!
e2e_track "$RUN_PID"
e2e_wait_lines "$E2E_TMP/turns.txt" 1 10 "$RUN_PID" || {
  cat "$E2E_TMP/run.err" >&2
  e2e_fail "no turn from the stream"
}
sleep "$RUN_SECONDS"
kill -0 "$RUN_PID" 2>/dev/null || e2e_fail "floorseg ended early: $(cat "$E2E_TMP/run.err")"

kill -KILL "$E2E_SERVER_PID"
KILLED=$(date +%s.%N)
e2e_wait_pid "$RUN_PID" 3 || e2e_fail "floorseg still runs 3 s after the camera died"
ENDED=$(date +%s.%N)
[ "$E2E_RC" = 11 ] || e2e_fail "floorseg exited with $E2E_RC after losing the camera, not 11"
grep -q 'stopped with status 1: the frame source returned no frame' "$E2E_TMP/run.err" ||
  e2e_fail "no reason for the stop on stderr: $(cat "$E2E_TMP/run.err")"
e2e_log "the run ended $(awk -v a="$KILLED" -v b="$ENDED" 'BEGIN { printf "%.2f", b - a }') s after the server was killed"

TURNS=$(wc -l <"$E2E_TMP/turns.txt")
# About 5 frames a second.
live_check_views "$E2E_TMP/views/original + segmented" composite "$SERVED" $((RUN_SECONDS * 3))
[ "$(find "$E2E_TMP/views/original + segmented" -name '*.png' | wc -l)" -eq "$TURNS" ] ||
  e2e_fail "views and turns differ in number"
e2e_log "PASS: $TURNS frames, each the newest one"
