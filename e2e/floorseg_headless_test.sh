#!/usr/bin/env bash
# A headless floorseg on a real MJPEG camera stream: no display at all, turns
# on standard output, and Ctrl-C (SIGINT) ends the run like ESC.
. "$(dirname "$0")/floorseg_common.sh"
unset DISPLAY

e2e_start_mjpeg_server "$VIDEO"
"$FLOORSEG" --headless --camera-host "127.0.0.1:$E2E_SERVER_PORT" --print-turn \
  >"$E2E_TMP/turns.txt" 2>"$E2E_TMP/run.err" &
RUN_PID=$!
e2e_track "$RUN_PID"

e2e_wait_lines "$E2E_TMP/turns.txt" 5 30 "$RUN_PID" || {
  cat "$E2E_TMP/run.err" >&2
  e2e_fail "fewer than 5 turns from the stream"
}
kill -INT "$RUN_PID"
e2e_wait_pid "$RUN_PID" 5 || e2e_fail "floorseg did not end within 5 s of SIGINT"
[ "$E2E_RC" = 0 ] || e2e_fail "floorseg exited with $E2E_RC"
grep -q 'stopped with status' "$E2E_TMP/run.err" && e2e_fail "SIGINT did not end the run like ESC: $(cat "$E2E_TMP/run.err")"

floorseg_expected_turns
e2e_expect_subsequence "$E2E_TMP/turns.txt" "$EXPECTED"
e2e_log "PASS: $(wc -l <"$E2E_TMP/turns.txt") turns before SIGINT match"
