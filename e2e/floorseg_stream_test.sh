#!/usr/bin/env bash
# floorseg reads a real MJPEG camera stream, shows its window under a virtual
# display, prints a turn per frame (the recorded frames' turns in order; a live
# camera gives its newest frame, so frames it was too slow for are left out)
# and ends on ESC pressed in its window.
. "$(dirname "$0")/floorseg_common.sh"
e2e_start_xvfb

e2e_start_mjpeg_server "$VIDEO"
"$FLOORSEG" --camera-host "127.0.0.1:$E2E_SERVER_PORT" --window-x 200 --print-turn \
  --save-views "$E2E_TMP/views" >"$E2E_TMP/turns.txt" 2>"$E2E_TMP/run.err" &
RUN_PID=$!
e2e_track "$RUN_PID"

e2e_wait_lines "$E2E_TMP/turns.txt" 6 30 "$RUN_PID" || {
  cat "$E2E_TMP/run.err" >&2
  e2e_fail "fewer than 6 turns from the stream"
}
WINDOW=$(e2e_find_window '^original \+ segmented$' 10) || e2e_fail "no window 'original + segmented'"
xdotool getwindowgeometry "$WINDOW" | grep -q 'Position: 200,0' ||
  e2e_fail "the window is not at (200, 0): $(xdotool getwindowgeometry "$WINDOW")"
e2e_send_escape "$WINDOW"
e2e_wait_pid "$RUN_PID" 10 || e2e_fail "floorseg did not end after ESC"
[ "$E2E_RC" = 0 ] || e2e_fail "floorseg exited with $E2E_RC"
grep -q 'stopped with status' "$E2E_TMP/run.err" && e2e_fail "the run did not end on ESC: $(cat "$E2E_TMP/run.err")"
[ "$(wc -l <"$E2E_TMP/turns.txt")" -lt "$FRAMES" ] || e2e_fail "ESC did not end the run before the stream ended"

# One composite per processed frame, and nothing else shown at debug level 1.
SHOWN=$(find "$E2E_TMP/views/original + segmented" -name '*.png' | wc -l)
[ "$SHOWN" -eq "$(wc -l <"$E2E_TMP/turns.txt")" ] ||
  e2e_fail "$SHOWN composites shown for $(wc -l <"$E2E_TMP/turns.txt") turns"
[ "$(ls "$E2E_TMP/views" | wc -l)" -eq 1 ] || e2e_fail "other windows shown: $(ls "$E2E_TMP/views")"

floorseg_expected_turns
e2e_expect_subsequence "$E2E_TMP/turns.txt" "$EXPECTED"
e2e_log "PASS: $(wc -l <"$E2E_TMP/turns.txt") turns from the stream match"
