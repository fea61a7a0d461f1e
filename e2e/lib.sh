# Helpers for the end-to-end tests: a real MJPEG camera stream served by
# ffmpeg on 127.0.0.1, a virtual X display, windows found and keyed with
# xdotool, and clean-up of everything a test started.
#
# Source it from a test script:  . "$(dirname "$0")/lib.sh"
# A test that lacks a tool calls `e2e_skip "reason"` (exit 77, which CTest
# reports as skipped).

set -u

E2E_TMP=""
E2E_PIDS=()

e2e_log() { echo "[$(date +%H:%M:%S.%3N)] $*" >&2; }

e2e_fail() {
  e2e_log "FAIL: $*"
  # The X servers' own words go with the scratch directory.
  local log
  for log in "${E2E_TMP:-/nonexistent}"/xvfb-*.log; do
    [ -s "$log" ] || continue
    e2e_log "end of $log:"
    tail -n 20 "$log" >&2
  done
  exit 1
}

e2e_skip() {
  echo "SKIP: $*" >&2
  exit 77
}

# Skips the test unless every named command exists.
e2e_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || e2e_skip "$tool is not installed (scripts/install-deps.sh installs it)"
  done
}

# e2e_office_video RGB OUT VIEWS FRAMES: writes OUT, a 25 fps MJPEG video of
# the office route's frames in RGB: rgb1 for 125 frames (a warm-up's worth),
# then each of rgb1 ... rgbVIEWS for FRAMES frames.
e2e_office_video() {
  local rgb=$1 out=$2 views=$3 frames=$4 seq n=0 k
  seq=$(mktemp -d "$E2E_TMP/seq.XXXXXX")
  for _ in $(seq 125); do
    ln -s "$rgb/rgb1.jpg" "$seq/f$(printf %04d "$n").jpg"
    n=$((n + 1))
  done
  for k in $(seq "$views"); do
    for _ in $(seq "$frames"); do
      ln -s "$rgb/rgb$k.jpg" "$seq/f$(printf %04d "$n").jpg"
      n=$((n + 1))
    done
  done
  ffmpeg -nostdin -hide_banner -loglevel error -framerate 25 -i "$seq/f%04d.jpg" \
    -c:v mjpeg -q:v 5 "$out" || e2e_fail "could not make $out"
  rm -rf "$seq"
}

# Skips unless the named environment variables point at executables.
e2e_require_binaries() {
  local var
  for var in "$@"; do
    [ -n "${!var:-}" ] && [ -x "${!var}" ] || e2e_skip "\$$var does not name a built program (run through ctest)"
  done
}

# Ends every process a test started (children first, then the group), and
# removes the scratch directory unless E2E_KEEP is set.
# Only processes that are still children of this shell are signalled: the
# number of one that ended long ago may belong to another program by now (on a
# busy machine process numbers wrap around within seconds), such as the X
# server of a test running beside this one.
e2e_cleanup() {
  local pid
  for pid in "${E2E_PIDS[@]}"; do
    e2e_own_child "$pid" || continue
    kill -CONT "$pid" 2>/dev/null
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${E2E_PIDS[@]}"; do
    e2e_own_child "$pid" || continue
    e2e_wait_pid "$pid" 2 || kill -KILL "$pid" 2>/dev/null
  done
  if [ -n "$E2E_TMP" ] && [ -z "${E2E_KEEP:-}" ]; then rm -rf "$E2E_TMP"; fi
}

# Creates the scratch directory $E2E_TMP and installs the clean-up traps.
e2e_init() {
  E2E_TMP=$(mktemp -d "${TMPDIR:-/tmp}/e2e.XXXXXX")
  trap e2e_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  e2e_log "scratch directory $E2E_TMP"
}

# Remembers a background process for the clean-up.
e2e_track() { E2E_PIDS+=("$1"); }

# True while process $1 exists and its parent is this shell (the parent's
# number follows the state after the command name in /proc/PID/stat).
e2e_own_child() { [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f2)" = "$$" ]; }

# True when some socket listens on TCP port $1 of any local address. Reads
# /proc instead of connecting: a connection would use up a one-client server.
e2e_port_listening() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v port="$hex" 'NR > 1 { split($2, a, ":"); if (a[2] == port && $4 == "0A") found = 1 }
                      END { exit found ? 0 : 1 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# Prints a TCP port that nothing listens on.
e2e_free_port() {
  local port tries=0
  while [ $tries -lt 200 ]; do
    port=$((20000 + RANDOM % 40000))
    if ! e2e_port_listening "$port"; then
      echo "$port"
      return 0
    fi
    tries=$((tries + 1))
  done
  e2e_fail "no free TCP port found"
}

# Waits until TCP port $1 listens, at most $2 seconds (default 10).
e2e_wait_port() {
  local port=$1 limit=${2:-10} waited=0
  while ! e2e_port_listening "$port"; do
    sleep 0.05
    waited=$((waited + 1))
    [ $waited -ge $((limit * 20)) ] && return 1
  done
  return 0
}

# Serves video file $1 as a network camera's MJPEG stream,
# http://127.0.0.1:PORT/mjpg/video.mjpg, at the video's own frame rate, to ONE
# client (the server ends when that client leaves or the video ends). The
# JPEG frames are sent as they are stored (the file must be Motion JPEG).
# Sets E2E_SERVER_PID and E2E_SERVER_PORT; extra arguments go to ffmpeg before
# the input (e.g. -stream_loop -1).
e2e_start_mjpeg_server() {
  local video=$1
  shift
  local port log
  port=$(e2e_free_port)
  log="$E2E_TMP/ffmpeg-$port.log"
  ffmpeg -nostdin -hide_banner -loglevel error -re "$@" -i "$video" -c:v copy \
    -f mpjpeg -boundary_tag camboundary \
    -content_type "multipart/x-mixed-replace; boundary=camboundary" \
    -listen 1 "http://127.0.0.1:$port/mjpg/video.mjpg" >"$log" 2>&1 &
  E2E_SERVER_PID=$!
  E2E_SERVER_PORT=$port
  e2e_track "$E2E_SERVER_PID"
  e2e_wait_port "$port" 10 || { cat "$log" >&2; e2e_fail "the MJPEG server on port $port did not start"; }
  e2e_log "MJPEG server pid $E2E_SERVER_PID on 127.0.0.1:$port serving $video"
}

# Starts Xvfb on a free display and exports DISPLAY. Sets E2E_XVFB_PID.
e2e_start_xvfb() {
  e2e_require Xvfb xdotool
  local n tries=0
  while [ $tries -lt 50 ]; do
    n=$((100 + RANDOM % 800))
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
      # -noreset: a server that resets when its last client leaves refuses
      # the connections that arrive meanwhile, such as a program's right
      # after the readiness check below.
      Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset >"$E2E_TMP/xvfb-$n.log" 2>&1 &
      E2E_XVFB_PID=$!
      e2e_track "$E2E_XVFB_PID"
      local waited=0
      while [ $waited -lt 100 ]; do
        # The display must be our own server's: when another run started one
        # on the same number a moment earlier, ours exits and the other one
        # answers, until that run ends and takes it away.
        if DISPLAY=":$n" xdotool getdisplaygeometry >/dev/null 2>&1 &&
          [ "$(tr -d ' \n' <"/tmp/.X$n-lock" 2>/dev/null)" = "$E2E_XVFB_PID" ]; then
          export DISPLAY=":$n"
          e2e_log "Xvfb pid $E2E_XVFB_PID on $DISPLAY"
          return 0
        fi
        kill -0 "$E2E_XVFB_PID" 2>/dev/null || break
        sleep 0.05
        waited=$((waited + 1))
      done
      kill "$E2E_XVFB_PID" 2>/dev/null
    fi
    tries=$((tries + 1))
  done
  e2e_fail "Xvfb did not start"
}

# Prints the id of a window whose name matches the regular expression $1,
# waiting at most $2 seconds (default 20).
e2e_find_window() {
  local pattern=$1 limit=${2:-20} waited=0 ids
  while [ $waited -lt $((limit * 10)) ]; do
    ids=$(xdotool search --name "$pattern" 2>/dev/null)
    if [ -n "$ids" ]; then
      echo "$ids" | tail -n 1
      return 0
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  return 1
}

# Sends ESC to window $1. Without a window manager the key must go to the
# focused window, so focus it first.
e2e_send_escape() {
  xdotool windowfocus --sync "$1" key Escape
}

# Waits for pid $1 (a child of this shell, so not from a $(...) subshell) to
# end, at most $2 seconds; sets E2E_RC to its exit code and returns 0, or
# returns 1 on time-out.
e2e_wait_pid() {
  local pid=$1 limit=$2 waited=0
  while kill -0 "$pid" 2>/dev/null; do
    # A zombie still answers kill -0; wait collects it below.
    [ "$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)" = "Z" ] && break
    sleep 0.05
    waited=$((waited + 1))
    [ $waited -ge $((limit * 20)) ] && return 1
  done
  E2E_RC=0
  wait "$pid" 2>/dev/null || E2E_RC=$?
  return 0
}

# Waits until file $1 has at least $2 lines, at most $3 seconds, while pid $4
# (optional) is alive.
e2e_wait_lines() {
  local file=$1 count=$2 limit=$3 pid=${4:-} waited=0
  while [ "$(wc -l <"$file" 2>/dev/null || echo 0)" -lt "$count" ]; do
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    sleep 0.05
    waited=$((waited + 1))
    [ $waited -ge $((limit * 20)) ] && return 1
  done
  return 0
}

# Checks that the lines of file $1 are a non-empty prefix of the lines of
# file $2.
e2e_expect_prefix() {
  local got=$1 want=$2 n
  n=$(wc -l <"$got")
  [ "$n" -gt 0 ] || e2e_fail "$got is empty"
  if ! head -n "$n" "$want" | cmp -s - "$got"; then
    e2e_log "expected (first $n lines of $want):"
    head -n "$n" "$want" | tr '\n' ' ' >&2
    echo >&2
    e2e_log "got ($got):"
    tr '\n' ' ' <"$got" >&2
    echo >&2
    e2e_fail "the turns differ"
  fi
}

# Checks that the lines of file $1 are a non-empty subsequence of the lines of
# file $2: all of them, in the same order, with lines of $2 left out between
# them (a live camera's frames that a slower program skipped).
e2e_expect_subsequence() {
  local got=$1 want=$2
  [ -s "$got" ] || e2e_fail "$got is empty"
  if ! awk 'FNR == NR { want[++n] = $0; next }
            { while (i < n && want[++i] != $0) ; if (want[i] != $0) exit 1 }' "$want" "$got"; then
    e2e_log "expected lines of $want, in order, some left out:"
    tr '\n' ' ' <"$want" >&2
    echo >&2
    e2e_log "got ($got):"
    tr '\n' ' ' <"$got" >&2
    echo >&2
    e2e_fail "the turns are not the recorded frames' turns in order"
  fi
}
