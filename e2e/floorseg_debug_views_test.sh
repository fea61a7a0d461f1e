#!/usr/bin/env bash
# At debug level 2 floorseg holds every frame at its debug views until a key
# is pressed in them: the view "Originál" (a UTF-8 title) stops the run before
# the frame's turn, a key closes it and the run goes on. SIGTERM ends the run
# even while a view waits.
. "$(dirname "$0")/floorseg_common.sh"
e2e_start_xvfb

e2e_start_mjpeg_server "$VIDEO" -stream_loop -1
"$FLOORSEG" --camera-host "127.0.0.1:$E2E_SERVER_PORT" --debug-level 2 --print-turn \
  >"$E2E_TMP/turns.txt" 2>"$E2E_TMP/run.err" &
RUN_PID=$!
e2e_track "$RUN_PID"

# Steps through the views of the run until it has printed $1 turns.
step_until_turns() {
  local want=$1 tries=0 view
  while [ "$(wc -l <"$E2E_TMP/turns.txt")" -lt "$want" ]; do
    kill -0 "$RUN_PID" 2>/dev/null || { cat "$E2E_TMP/run.err" >&2; e2e_fail "floorseg ended"; }
    view=$(xdotool search --name '^(Originál|Image trace)$' 2>/dev/null | tail -n 1)
    if [ -n "$view" ]; then xdotool windowfocus --sync "$view" key Return 2>/dev/null; fi
    sleep 0.1
    tries=$((tries + 1))
    [ $tries -lt 300 ] || e2e_fail "no turn after stepping through the views for 30 s"
  done
}

VIEW=$(e2e_find_window '^Originál$' 20) || e2e_fail "no debug view 'Originál'"
sleep 1
[ "$(wc -l <"$E2E_TMP/turns.txt")" -eq 0 ] || e2e_fail "the run went on while 'Originál' waited for a key"
e2e_send_escape "$VIEW"  # closes the view only
step_until_turns 3
kill -0 "$RUN_PID" 2>/dev/null || e2e_fail "ESC in a debug view ended the run"

# Stop while a view waits.
e2e_find_window '^Originál$' 20 >/dev/null || e2e_fail "no debug view 'Originál' on the next frame"
kill -TERM "$RUN_PID"
e2e_wait_pid "$RUN_PID" 5 || e2e_fail "floorseg did not end within 5 s of SIGTERM"
[ "$E2E_RC" = 0 ] || e2e_fail "floorseg exited with $E2E_RC"

floorseg_expected_turns
e2e_expect_subsequence "$E2E_TMP/turns.txt" "$EXPECTED"
e2e_log "PASS: $(wc -l <"$E2E_TMP/turns.txt") turns stepped through"
