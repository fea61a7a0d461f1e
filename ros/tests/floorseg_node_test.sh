#!/usr/bin/env bash
# floorseg_node against real ROS components: a real rosmaster, a bag of the
# first 40 frames of samples/floor.avi played by `rosbag play` one frame at a
# time, each once the node has taken the one before, so that it takes every
# frame. Its `turn` messages must be the turns of
# `floorseg --video samples/floor.avi` on the same frames, its `cmd_vel` the
# drive law of them (with non-default ~speed and ~gain), and when the bag has
# ended the silence of 2 s must bring cmd_vel to zero and end the run lost
# (status 1). A second run on a looping bag ends by the ~stop service.
. "${ROS_LIB:-$(dirname "$0")/lib.sh}"
ros_require rosmaster rosbag rostopic rosservice
ros_init
cd "$ROS_TMP" || exit 1

FRAMES=40
"$VIDEO_TO_BAG" "$SAMPLES_DIR/floor.avi" floor.bag 10 0 $FRAMES >/dev/null ||
  ros_fail "could not make the bag"

# The plain program on the same frames, in parallel; SIGTERM (as ESC) once it
# has printed the turns of the frames in the bag.
"$FLOORSEG" --headless --print-turn --video "$SAMPLES_DIR/floor.avi" >plain.out 2>plain.err &
PLAIN=$!
ros_track $PLAIN

"$TOPIC_LOG" 120 >log.out 2>log.err &
ros_track $!
"$FLOORSEG_NODE" _speed:=0.35 _gain:=1.5 >node.out 2>node.err &
NODE=$!
ros_track $NODE
ros_wait_subscribed /image 20 || ros_fail "floorseg_node did not subscribe to /image"
ros_wait_line log.out ready 20 || ros_fail "topic_log did not start"
ros_play_lockstep floor.bag $FRAMES log.out $NODE
ros_wait_pid $NODE 20 || ros_fail "floorseg_node went on after its images stopped"
[ "$ROS_RC" = 11 ] || ros_fail "floorseg_node exited with $ROS_RC, not 11 (status 1: frame source lost)"
ros_wait_line log.out ' status 2 ' 5 || ros_fail "no end status message"

until [ "$(wc -l <plain.out)" -ge $FRAMES ]; do
  kill -0 $PLAIN 2>/dev/null || ros_fail "floorseg ended before $FRAMES frames"
  sleep 0.2
done
kill -TERM $PLAIN

bad=$(awk '$2 == "image_taken" && $3 != n++ { print "frame " $3 " taken as the " n "th"; exit }' log.out)
[ -z "$bad" ] || ros_fail "frames skipped: $bad"
[ "$(grep -c ' image_taken ' log.out)" = $FRAMES ] || ros_fail "the node took $(grep -c ' image_taken ' log.out) of $FRAMES frames"

# The same turns, frame for frame.
awk '$2 == "turn" { print $3 }' log.out >node.turns
head -n $FRAMES plain.out | awk '{ print $2 }' >plain.turns
[ "$(wc -l <node.turns)" = $FRAMES ] || ros_fail "the node published $(wc -l <node.turns) turns for $FRAMES frames"
cmp -s node.turns plain.turns ||
  ros_fail "turns differ from floorseg's: $(diff plain.turns node.turns | head -n 6 | tr '\n' ' ')"
[ "$(sort -u node.turns | wc -l)" -gt 3 ] || ros_fail "the turns hardly vary: $(sort -u node.turns | tr '\n' ' ')"

# cmd_vel: one per frame by the law (0.35 m/s, -1.5 * turn in rad), then zero.
awk '$2 == "cmd_vel"' log.out >drive.lines
head -n $FRAMES drive.lines | awk '{ print $3, $4 }' >node.drive
awk '{ printf "0.35 %.6f\n", -1.5 * $1 * 3.14159265358979 / 180 }' plain.turns >expected.drive
awk '{ printf "%s %.6f\n", $1, $2 }' node.drive | sed 's/ -0.000000$/ 0.000000/' >node.drive.rounded
sed 's/ -0.000000$/ 0.000000/' expected.drive >expected.drive.rounded
cmp -s node.drive.rounded expected.drive.rounded ||
  ros_fail "cmd_vel is not the drive law of the turns: $(diff expected.drive.rounded node.drive.rounded | head -n 4 | tr '\n' ' ')"
last=$(tail -n 1 drive.lines)
[ "$(echo "$last" | awk '{ print ($3 == 0 && $4 == 0) }')" = 1 ] || ros_fail "last cmd_vel is not zero: $last"
# The zero came with the 2 s of silence after the last frame arrived: the node
# took that frame on arrival or at the end of its 200 ms pause, so the zero
# follows the take by 1.8 to 2 s (3 s for a slow machine's scheduling), and no
# zero came between the last frame's command and then.
taken_at=$(awk '$2 == "image_taken" { t = $1 } END { print t }' log.out)
zero_at=$(awk -v n=$FRAMES 'NR > n && $3 == 0 && $4 == 0 { print $1; exit }' drive.lines)
silence=$(awk -v a="$taken_at" -v b="$zero_at" 'BEGIN { printf "%.2f", b - a }')
awk -v s="$silence" 'BEGIN { exit !(s >= 1.75 && s <= 3.0) }' ||
  ros_fail "cmd_vel became zero $silence s after the last frame was taken, not after 2 s of silence"
bad=$(awk '$2 == "status" && $3 == 0 && ($19 != "floorseg" || $9 != ++n) { print $9, $19; exit }' log.out)
[ -z "$bad" ] || ros_fail "floorseg status message out of place (frame, phase): $bad"
grep -q ' status 2 [-0-9]* 0/0 1 ' log.out || ros_fail "the end status is not 1: $(grep ' status 2 ' log.out)"
ros_log "floorseg_node: $FRAMES frames, turns equal to floorseg's, zero cmd_vel $silence s after the last frame was taken"
ros_log "status timing (stamps are from the bag, so latency is not live): $(ros_latency_summary log.out)"

# --- ~stop on a looping bag ---------------------------------------------------
"$TOPIC_LOG" 60 >stop-log.out 2>stop-log.err &
ros_track $!
"$FLOORSEG_NODE" __name:=floor_stop >stop-node.out 2>stop-node.err &
NODE=$!
ros_track $NODE
ros_wait_subscribed /image 20 || ros_fail "floorseg_node did not subscribe to /image"
ros_wait_line stop-log.out ready 20 || ros_fail "topic_log did not start"
rosbag play -q -l floor.bag </dev/null >/dev/null 2>&1 &
PLAY=$!
ros_track $PLAY
ros_wait_line stop-log.out ' turn ' 20 || ros_fail "no turn from the looping bag"
sleep 1
rosservice call /floor_stop/stop >stop-call.out 2>&1 || ros_fail "rosservice call failed: $(cat stop-call.out)"
grep -q 'success: True' stop-call.out || ros_fail "~stop answered: $(cat stop-call.out)"
ros_wait_pid $NODE 5 || ros_fail "floorseg_node did not end after ~stop"
[ "$ROS_RC" = 0 ] || ros_fail "floorseg_node exited with $ROS_RC after ~stop"
kill -INT $PLAY
ros_wait_line stop-log.out ' status 2 [-0-9]* 0/0 0 ' 5 || ros_fail "no end status 0 after ~stop"
last=$(awk '$2 == "cmd_vel"' stop-log.out | tail -n 1)
[ "$(echo "$last" | awk '{ print ($3 == 0 && $4 == 0) }')" = 1 ] ||
  ros_fail "cmd_vel after ~stop is not zero: $last"
ros_log "~stop ended the run with status 0 and cmd_vel zero"
echo PASS
