#!/usr/bin/env bash
# Teaching ends like ESC when the ~stop service is called: waymark_node teaches
# from a bag of samples/route.avi played in real time, ~stop after its third
# reference frame; the node exits 0 and the route store holds the segments
# recorded until then, each with its milestone image. A replay node started
# before any image and stopped by SIGTERM leaves with status 1 (no frame) and
# without commanding the robot.
. "${ROS_LIB:-$(dirname "$0")/lib.sh}"
ros_require rosmaster rosbag rostopic rosservice
ros_init
cd "$ROS_TMP" || exit 1

"$VIDEO_TO_BAG" "$SAMPLES_DIR/route.avi" route.bag 10 0 200 >/dev/null || ros_fail "could not make the bag"
"$TOPIC_LOG" 120 >log.out 2>log.err &
ros_track $!
"$WAYMARK_NODE" _teach:=true _route_dir:="$ROS_TMP/route" >teach.out 2>teach.err &
NODE=$!
ros_track $NODE
ros_wait_subscribed /image 20 || ros_fail "waymark_node did not subscribe to /image"
ros_wait_line log.out ready 20 || ros_fail "topic_log did not start"
rosbag play -q route.bag </dev/null >play.out 2>play.err &
PLAY=$!
ros_track $PLAY
waited=0
until [ "$(awk '$2 == "status" && $3 == 0 && $18 == 1' log.out | wc -l)" -ge 3 ]; do
  kill -0 $NODE 2>/dev/null || ros_fail "the teach run ended before its third segment"
  sleep 0.1
  waited=$((waited + 1))
  [ $waited -lt 600 ] || ros_fail "no third segment within 60 s"
done
rosservice call /waymark_node/stop >stop-call.out 2>&1 || ros_fail "rosservice call failed: $(cat stop-call.out)"
ros_wait_pid $NODE 10 || ros_fail "the teach run did not end after ~stop"
[ "$ROS_RC" = 0 ] || ros_fail "waymark_node exited with $ROS_RC after ~stop"
kill -INT $PLAY 2>/dev/null
refs=$(awk '$2 == "status" && $3 == 0 && $18 == 1' log.out | wc -l)
segments=$(sed -n 's:.*<segmentNum>\([0-9]*\)</segmentNum>.*:\1:p' route/DataLoad/segNum.xml)
[ "$segments" = "$refs" ] || ros_fail "$refs segments begun, $segments saved"
[ "$segments" -ge 3 ] && [ "$segments" -lt 10 ] || ros_fail "$segments segments saved"
for s in $(seq 0 $((segments - 1))); do
  [ -s "route/MilePointImgs/MilePointImg$(printf %06d "$s").JPG" ] || ros_fail "no milestone image of segment $s"
done
ros_wait_line log.out ' status 2 0 0/0 0 ' 5 || ros_fail "no end status 0 after ~stop"
ros_log "~stop ended teaching after $segments segments, all saved"

# --- SIGTERM before the first image -----------------------------------------
"$TOPIC_LOG" 30 >idle-log.out 2>idle-log.err &
ros_track $!
"$WAYMARK_NODE" __name:=idle _teach:=false _route_dir:="$ROS_TMP/route" >idle.out 2>idle.err &
NODE=$!
ros_track $NODE
ros_wait_subscribed /image 20 || ros_fail "waymark_node did not subscribe to /image"
ros_wait_line idle-log.out ' status 1 ' 10 || ros_fail "no start status"
kill -TERM $NODE
ros_wait_pid $NODE 10 || ros_fail "waymark_node did not end after SIGTERM while waiting for images"
[ "$ROS_RC" = 11 ] || ros_fail "waymark_node exited with $ROS_RC, not 11 (status 1: no frame), after SIGTERM before any image"
ros_wait_line idle-log.out ' status 2 ' 5 || ros_fail "no end status after SIGTERM"
grep ' cmd_vel ' idle-log.out | awk '$3 != 0 || $4 != 0 { exit 1 }' || ros_fail "the idle node commanded motion"
ros_log "SIGTERM before any image: exit 11, no motion commanded"
echo PASS
