#!/usr/bin/env bash
# Measures the latency from an image's stamp to the node's turn message: a
# private rosmaster on a free loopback port, a node, then bench_ros_latency
# publishing real frames of VIDEO one at a time.
#   ros/bench/run-latency.sh [BUILD_DIR [VIDEO]]
# floorseg_node on samples/floor.avi by default; with ROUTE_DIR set (a route
# taught from VIDEO, e.g. samples/route.avi, by waymark --teach or
# waymark_node), waymark_node replaying it after its 101 warm-up frames.
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build}
VIDEO=${2:-$ROOT/samples/floor.avi}
export WAYMARK=- FLOORSEG=- WAYMARK_NODE=- FLOORSEG_NODE=- VIDEO_TO_BAG=- TOPIC_LOG=- SAMPLES_DIR=-
. "$ROOT/ros/tests/lib.sh"
ros_require rosmaster
[ -x "$BUILD/ros/bench_ros_latency" ] || ros_fail "no $BUILD/ros/bench_ros_latency (build with benchmarks)"
ros_init
if [ -n "${ROUTE_DIR:-}" ]; then
  "$BUILD/ros/waymark_node" _route_dir:="$ROUTE_DIR" >"$ROS_TMP/node.out" 2>"$ROS_TMP/node.err" &
  ros_track $!
  "$BUILD/ros/bench_ros_latency" "$VIDEO" "${PAUSE_MS:-200}" 101
else
  "$BUILD/ros/floorseg_node" _debug_level:=0 >"$ROS_TMP/node.out" 2>"$ROS_TMP/node.err" &
  ros_track $!
  "$BUILD/ros/bench_ros_latency" "$VIDEO" "${PAUSE_MS:-300}"
fi
