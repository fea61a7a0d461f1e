#!/usr/bin/env bash
# A camera that goes away ends the run with status 1, within 3 s (the 2 s
# without a frame that make a camera lost, and the shutdown) and with a reason
# on standard error; the program exits with 11 (the code of status 1). Three ways: the server
# dies mid-stream, the server stalls with the connection open, and nothing
# listens at all.
. "$(dirname "$0")/floorseg_common.sh"
unset DISPLAY

# $1: what to do to the server once turns flow (KILL or STOP); $2: seconds the
# run may take to notice.
lose_stream() {
  local signal=$1 limit=$2 out="$E2E_TMP/lost-$1"
  e2e_start_mjpeg_server "$VIDEO" -stream_loop -1
  "$FLOORSEG" --headless --camera-host "127.0.0.1:$E2E_SERVER_PORT" --print-turn \
    >"$out.txt" 2>"$out.err" &
  local pid=$!
  e2e_track "$pid"
  e2e_wait_lines "$out.txt" 3 30 "$pid" || { cat "$out.err" >&2; e2e_fail "no turns before the loss"; }
  kill "-$signal" "$E2E_SERVER_PID"
  local start=$SECONDS
  e2e_wait_pid "$pid" "$limit" || e2e_fail "floorseg still runs $limit s after the server got SIG$signal"
  [ "$E2E_RC" = 11 ] || e2e_fail "floorseg exited with $E2E_RC, not 11"
  grep -q 'stopped with status 1: the frame source returned no frame' "$out.err" ||
    e2e_fail "no reason for the stop on stderr: $(cat "$out.err")"
  e2e_log "SIG$signal: the run ended after $((SECONDS - start)) s with: $(grep 'stopped' "$out.err")"
  kill -KILL "$E2E_SERVER_PID" 2>/dev/null
}

lose_stream KILL 3
lose_stream STOP 3

PORT=$(e2e_free_port)
START=$SECONDS
"$FLOORSEG" --headless --camera-host "127.0.0.1:$PORT" >"$E2E_TMP/none.txt" 2>"$E2E_TMP/none.err" &
PID=$!
e2e_track "$PID"
e2e_wait_pid "$PID" 5 || e2e_fail "floorseg waits for a camera that is not there"
[ "$E2E_RC" = 11 ] || e2e_fail "floorseg exited with $E2E_RC, not 11"
grep -q "cannot open the camera stream http://127.0.0.1:$PORT/mjpg/video.mjpg" "$E2E_TMP/none.err" ||
  e2e_fail "the failed source is not named on stderr: $(cat "$E2E_TMP/none.err")"
grep -q 'stopped with status 1: the frame source "IP" did not open' "$E2E_TMP/none.err" ||
  e2e_fail "no reason for the stop on stderr: $(cat "$E2E_TMP/none.err")"
e2e_log "PASS"
