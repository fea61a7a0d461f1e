#!/usr/bin/env bash
# Measures the latency from an image's stamp to the node's turn message: a
# private rosmaster on a free loopback port, floorseg_node, then
# bench_ros_latency publishing real frames of VIDEO one at a time (floorseg
# reports every frame; waymark's warm-up frames have no turn to wait for).
#   ros/bench/run-latency.sh [BUILD_DIR [VIDEO]]
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build}
VIDEO=${2:-$ROOT/samples/floor.avi}
export WAYMARK=- FLOORSEG=- WAYMARK_NODE=- FLOORSEG_NODE=- VIDEO_TO_BAG=- TOPIC_LOG=- SAMPLES_DIR=-
. "$ROOT/ros/tests/lib.sh"
ros_require rosmaster
[ -x "$BUILD/ros/bench_ros_latency" ] || ros_fail "no $BUILD/ros/bench_ros_latency (build with benchmarks)"
ros_init
"$BUILD/ros/floorseg_node" _debug_level:=0 >"$ROS_TMP/node.out" 2>"$ROS_TMP/node.err" &
ros_track $!
"$BUILD/ros/bench_ros_latency" "$VIDEO" "${PAUSE_MS:-300}"
