# Shared fixture of the ROS node tests: a real rosmaster on a free loopback
# port in a private temporary directory (ROS_HOME, ROS_LOG_DIR), processes
# tracked and stopped on exit, helpers to read topic_log output. Source it
# first in each *_test.sh. Exit 77 = skipped.
set -u
set -m  # background jobs keep SIGINT, so the ROS tools can be stopped with it

ros_log() { echo "[$(date +%T.%N | cut -c1-12)] $*" >&2; }
ros_skip() {
  echo "SKIPPED: $*"
  exit 77
}

ROS_TMP=""
ROS_PIDS=()
ros_fail() {
  echo "FAIL: $*" >&2
  if [ -n "$ROS_TMP" ]; then
    for f in "$ROS_TMP"/*.err "$ROS_TMP"/*.out; do
      [ -f "$f" ] || continue
      echo "--- tail of $f" >&2
      tail -n 15 "$f" >&2
    done
  fi
  exit 1
}

# The tools of the Debian packages use /usr/bin/python3.
export PATH=/usr/bin:/bin:$PATH

ros_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 ||
      ros_skip "$tool not found (scripts/install-deps.sh installs the ROS packages)"
  done
  local var
  for var in WAYMARK FLOORSEG WAYMARK_NODE FLOORSEG_NODE VIDEO_TO_BAG TOPIC_LOG SAMPLES_DIR; do
    [ -n "${!var:-}" ] || ros_fail "$var is not set (run through ctest)"
  done
}

ros_track() { ROS_PIDS+=("$1"); }

ros_cleanup() {
  local pid
  for pid in "${ROS_PIDS[@]}"; do
    kill -INT "$pid" 2>/dev/null
  done
  for pid in "${ROS_PIDS[@]}"; do
    for _ in $(seq 30); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  if [ -n "$ROS_TMP" ]; then
    if [ -n "${ROS_KEEP_TMP:-}" ]; then echo "kept $ROS_TMP" >&2; else rm -rf "$ROS_TMP"; fi
  fi
}

ros_free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts a master of our own; sets ROS_MASTER_URI, ROS_TMP.
ros_init() {
  ROS_TMP=$(mktemp -d)
  trap ros_cleanup EXIT
  export ROS_HOME="$ROS_TMP/home" ROS_LOG_DIR="$ROS_TMP/log" ROS_IP=127.0.0.1
  unset ROS_HOSTNAME ROS_NAMESPACE
  mkdir -p "$ROS_HOME" "$ROS_LOG_DIR"
  local port
  port=$(ros_free_port)
  export ROS_MASTER_URI="http://127.0.0.1:$port"
  rosmaster --core -p "$port" >"$ROS_TMP/master.out" 2>"$ROS_TMP/master.err" &
  ros_track $!
  local waited=0
  until /usr/bin/python3 -c "import xmlrpc.client, sys; xmlrpc.client.ServerProxy('$ROS_MASTER_URI').getPid('/t')" 2>/dev/null; do
    sleep 0.1
    waited=$((waited + 1))
    [ $waited -lt 100 ] || ros_fail "rosmaster did not answer on port $port"
  done
  ros_log "rosmaster on $ROS_MASTER_URI"
}

# ros_wait_line FILE PATTERN SECONDS: waits until FILE has a line matching.
ros_wait_line() {
  local waited=0
  until grep -q "$2" "$1" 2>/dev/null; do
    sleep 0.1
    waited=$((waited + 1))
    [ $waited -lt $(($3 * 10)) ] || return 1
  done
}

# ros_wait_pid PID SECONDS: waits for PID to end; its exit status in ROS_RC.
ros_wait_pid() {
  local waited=0
  while kill -0 "$1" 2>/dev/null; do
    sleep 0.1
    waited=$((waited + 1))
    [ $waited -lt $(($2 * 10)) ] || return 1
  done
  wait "$1"
  ROS_RC=$?
}

# ros_wait_subscribed TOPIC SECONDS: waits until someone subscribes to TOPIC.
ros_wait_subscribed() {
  local waited=0
  until rostopic info "$1" 2>/dev/null | sed -n '/^Subscribers:/,$p' | grep -q '^ \* '; do
    sleep 0.2
    waited=$((waited + 1))
    [ $waited -lt $(($2 * 5)) ] || return 1
  done
}

# Summary of the "status" lines of a topic_log file: latency and processing
# time of the frames (milliseconds), median and maximum.
ros_latency_summary() {
  local tmp="$ROS_TMP/summary.$$"
  awk '$2 == "status" && $3 == 0 { print $7, $8, $7 - $8 }' "$1" >"$tmp"
  local n
  n=$(wc -l <"$tmp")
  if [ "$n" = 0 ]; then
    echo "no frames"
    return
  fi
  median() { cut -d' ' -f"$1" "$tmp" | sort -g | sed -n "$(((n + 1) / 2))p"; }
  maximum() { cut -d' ' -f"$1" "$tmp" | sort -g | tail -n 1; }
  echo "frames $n: latency median $(median 1) ms, max $(maximum 1) ms; processing median $(median 2) ms;" \
    "latency minus processing median $(median 3) ms, max $(maximum 3) ms"
  rm -f "$tmp"
}

# ros_play_lockstep BAG COUNT LOG PID: plays the COUNT messages of BAG one at
# a time with `rosbag play`'s step key, each once the node PID has taken the
# one before (an image_taken line in the topic_log file LOG), so that it takes
# every frame whatever its pace. Ends early when PID has ended.
ros_play_lockstep() {
  local bag=$1 count=$2 log=$3 pid=$4
  local fifo="$ROS_TMP/play-control.$$"
  rm -f "$fifo"
  mkfifo "$fifo" || ros_fail "mkfifo $fifo"
  rosbag play -q --pause --wait-for-subscribers "$bag" <"$fifo" >"$ROS_TMP/lockstep-play.out" 2>&1 &
  local play=$!
  ros_track $play
  exec 7>"$fifo"
  ros_wait_line "$ROS_TMP/lockstep-play.out" 'Hit space' 20 || ros_fail "rosbag play did not start"
  sleep 0.5
  local i
  for i in $(seq 0 "$count"); do
    # Message i goes once messages 0 .. i-1 are taken; after the last one,
    # wait until it is taken before the player goes.
    local waited=0
    until [ "$(grep -c ' image_taken ' "$log")" -ge "$i" ]; do
      kill -0 "$pid" 2>/dev/null || break 2
      sleep 0.01
      waited=$((waited + 1))
      [ $waited -lt 3000 ] || ros_fail "the node did not take message $((i - 1)) of $bag within 30 s"
    done
    [ "$i" -lt "$count" ] && printf s >&7
  done
  exec 7>&-
  kill -INT $play 2>/dev/null
  rm -f "$fifo"
}
