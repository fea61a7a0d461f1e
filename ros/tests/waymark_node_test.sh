#!/usr/bin/env bash
# waymark_node against real ROS components: a real rosmaster and a bag of
# samples/route.avi played by `rosbag play`. The node teaches a route from the
# bag (ten segments, then it ends by itself), then replays it from the same
# bag, played one frame at a time (each once the node has taken the one
# before) so that it takes every frame. The
# replay's `turn` and segments must be those of `waymark --video
# samples/route.avi` replaying the same route on the same frames, its status
# facts consistent (an arrival ends each segment), its `cmd_vel` the drive law
# of the turns (with non-default ~speed and ~gain), zero after the last segment.
. "${ROS_LIB:-$(dirname "$0")/lib.sh}"
ros_require rosmaster rosbag rostopic
ros_init
cd "$ROS_TMP" || exit 1

"$VIDEO_TO_BAG" "$SAMPLES_DIR/route.avi" route.bag >/dev/null || ros_fail "could not make the bag"

# --- teach ---------------------------------------------------------------------
"$TOPIC_LOG" 120 >teach-log.out 2>teach-log.err &
ros_track $!
"$WAYMARK_NODE" _teach:=true _route_dir:="$ROS_TMP/route" >teach.out 2>teach.err &
NODE=$!
ros_track $NODE
ros_wait_subscribed /image 20 || ros_fail "waymark_node did not subscribe to /image"
ros_wait_line teach-log.out ready 20 || ros_fail "topic_log did not start"
rosbag play -q route.bag </dev/null >play.out 2>play.err &
PLAY=$!
ros_track $PLAY
ros_wait_pid $NODE 90 || ros_fail "the teach run did not end after ten segments"
[ "$ROS_RC" = 0 ] || ros_fail "waymark_node teaching exited with $ROS_RC"
kill -INT $PLAY 2>/dev/null
grep -q '<segmentNum>10</segmentNum>' route/DataLoad/segNum.xml ||
  ros_fail "the taught route does not have 10 segments: $(cat route/DataLoad/segNum.xml 2>&1)"
[ -s route/MilePointImgs/MilePointImg000009.JPG ] || ros_fail "no milestone image of segment 10"
ros_wait_line teach-log.out ' status 2 0 0/0 0 ' 5 || ros_fail "no end status 0 of the teach run"
grep -q ' cmd_vel ' teach-log.out && ros_fail "the teach run commanded the robot"
grep -q ' turn ' teach-log.out && ros_fail "the teach run published turns"
refs=$(awk '$2 == "status" && $3 == 0 && $19 == "teach" && $18 == 1' teach-log.out | wc -l)
[ "$refs" = 10 ] || ros_fail "the teach status messages name $refs reference frames, not 10"
ros_log "taught 10 segments from the bag"

# --- replay --------------------------------------------------------------------
cp -r route plain-route
(cd plain-route && exec "$WAYMARK" --headless --print-turn --video "$SAMPLES_DIR/route.avi") \
  >plain.out 2>plain.err &
PLAIN=$!
ros_track $PLAIN

"$TOPIC_LOG" 200 >log.out 2>log.err &
ros_track $!
# ~teach is set on the master by the teach run (private parameters outlive a
# node there): say false.
# The bag is stepped only after each frame is taken, so a heavily loaded machine
# can leave gaps that a camera would not: a longer ~image_timeout keeps those
# from counting as a lost camera (floorseg_node_test checks the 2 s).
"$WAYMARK_NODE" _teach:=false _route_dir:="$ROS_TMP/route" _speed:=0.3 _gain:=0.8 _image_timeout:=10 >node.out 2>node.err &
NODE=$!
ros_track $NODE
ros_wait_subscribed /image 20 || ros_fail "waymark_node did not subscribe to /image"
ros_wait_line log.out ready 20 || ros_fail "topic_log did not start"
ros_play_lockstep route.bag 400 log.out $NODE
ros_wait_pid $NODE 20 || ros_fail "the replay did not end"
[ "$ROS_RC" = 0 ] || ros_fail "waymark_node replaying exited with $ROS_RC"
ros_wait_pid $PLAIN 60 || ros_fail "waymark did not end"
[ "$ROS_RC" = 0 ] || ros_fail "waymark exited with $ROS_RC"
grep -q 'ended with status' plain.err && ros_fail "waymark: $(cat plain.err)"
ros_wait_line log.out ' status 2 ' 5 || ros_fail "no end status message"

# Every frame taken, in order: the 101 warm-up frames, then one per turn.
bad=$(awk '$2 == "image_taken" && $3 != n++ { print "frame " $3 " taken as the " n "th"; exit }' log.out)
[ -z "$bad" ] || ros_fail "frames skipped: $bad"

# Turns and segments, frame for frame.
awk '{ print $2, $4 }' plain.out >plain.turns
awk '$2 == "status" && $3 == 0 { print $4, $5 }' log.out >node.turns
n=$(wc -l <plain.turns)
[ "$n" -gt 100 ] || ros_fail "waymark replayed only $n frames"
taken=$(grep -c ' image_taken ' log.out)
[ "$taken" = $((101 + n)) ] || ros_fail "the node took $taken frames for 101 warm-up and $n replayed ones"
cmp -s node.turns plain.turns ||
  ros_fail "turn/segment differ from waymark's ($(wc -l <node.turns) vs $n frames): $(diff plain.turns node.turns | head -n 6 | tr '\n' ' ')"
awk '$2 == "turn" { print $3 }' log.out >node.turn-topic
awk '{ print $1 }' plain.turns | cmp -s - node.turn-topic || ros_fail "the turn topic differs from the status turns"
[ "$(tail -n 1 plain.turns | awk '{ print $2 }')" = 10/10 ] || ros_fail "the replay did not reach segment 10"
[ "$(awk '{ print $1 }' plain.turns | sort -u | wc -l)" -gt 3 ] || ros_fail "the turns hardly vary"
grep -q ' status 2 [-0-9]* 0/0 0 ' log.out || ros_fail "the end status is not 0: $(grep ' status 2 ' log.out)"

# The facts of each frame: numbered from 1, features found, kept pairs among
# the raw ones; every segment left on an arrival frame, whose kept pairs (5 or
# more) lie within the arrival threshold; a lost frame steers straight.
awk '$2 == "status" && $3 == 0' log.out >frames.status
awk '
  $9 != NR { bad = "frame number " $9 " on the " NR "th frame"; exit }
  $19 != "navigation" { bad = "phase " $19 " on frame " $9; exit }
  $10 <= 0 || $11 < $12 { bad = "features " $10 ", raw " $11 ", kept " $12 " on frame " $9; exit }
  NR > 1 && $5 != seg && !arrived { bad = "segment " seg " left without an arrival on frame " $9; exit }
  $16 == 1 && !($12 >= 5 && $14 < $15) { bad = "arrival on frame " $9 " with kept " $12 ", sum " $14 ", threshold " $15; exit }
  $16 == 1 { arrivals++ }
  $17 == 1 && $4 != 0 { bad = "lost frame " $9 " turns " $4; exit }
  { seg = $5; arrived = $16 }
  END {
    if (!bad && !arrived) bad = "the last frame is no arrival"
    if (!bad && arrivals != 10) bad = arrivals " arrivals for 10 segments"
    if (bad) { print bad; exit 1 }
  }' frames.status >facts.err || ros_fail "status facts: $(cat facts.err)"

# cmd_vel: one per frame by the law (0.3 m/s, -0.8 * turn in rad), then zero.
awk '$2 == "cmd_vel"' log.out >drive.lines
head -n "$n" drive.lines | awk '{ printf "%s %.6f\n", $3, $4 }' | sed 's/ -0.000000$/ 0.000000/' >node.drive
awk '{ printf "0.3 %.6f\n", -0.8 * $1 * 3.14159265358979 / 180 }' plain.turns |
  sed 's/ -0.000000$/ 0.000000/' >expected.drive
cmp -s node.drive expected.drive ||
  ros_fail "cmd_vel is not the drive law of the turns: $(diff expected.drive node.drive | head -n 4 | tr '\n' ' ')"
last=$(tail -n 1 drive.lines)
[ "$(echo "$last" | awk '{ print ($3 == 0 && $4 == 0) }')" = 1 ] || ros_fail "last cmd_vel is not zero: $last"
ros_log "waymark_node replayed $n frames with waymark's turns and segments, cmd_vel zero at the end"
ros_log "status timing (stamps are from the bag, so latency is not live): $(ros_latency_summary log.out)"

# --- the HISTOGRAM mode with ~hfov -----------------------------------------------
# waymark at --hfov 50 and at the default 60 (so that a lost ~hfov would show).
cp -r route plain-route-50
cp -r route plain-route-60
(cd plain-route-50 &&
  exec "$WAYMARK" --headless --print-turn --mode HISTOGRAM --hfov 50 --video "$SAMPLES_DIR/route.avi") \
  >hist50.out 2>hist50.err &
PLAIN50=$!
ros_track $PLAIN50
(cd plain-route-60 &&
  exec "$WAYMARK" --headless --print-turn --mode HISTOGRAM --video "$SAMPLES_DIR/route.avi") \
  >hist60.out 2>hist60.err &
PLAIN60=$!
ros_track $PLAIN60
"$TOPIC_LOG" 200 >hist-log.out 2>hist-log.err &
ros_track $!
"$WAYMARK_NODE" _teach:=false _route_dir:="$ROS_TMP/route" _mode:=HISTOGRAM _hfov:=50 _image_timeout:=10 \
  >hist-node.out 2>hist-node.err &
NODE=$!
ros_track $NODE
ros_wait_subscribed /image 20 || ros_fail "waymark_node did not subscribe to /image"
ros_wait_line hist-log.out ready 20 || ros_fail "topic_log did not start"
ros_play_lockstep route.bag 400 hist-log.out $NODE
ros_wait_pid $NODE 20 || ros_fail "the HISTOGRAM replay did not end"
node_rc=$ROS_RC
ros_wait_pid $PLAIN50 60 || ros_fail "waymark --mode HISTOGRAM did not end"
[ "$node_rc" = "$ROS_RC" ] || ros_fail "HISTOGRAM: the node exited with $node_rc, waymark with $ROS_RC"
ros_wait_pid $PLAIN60 60 || ros_fail "waymark --mode HISTOGRAM did not end"
awk '{ print $2, $4 }' hist50.out >hist50.turns
awk '{ print $2, $4 }' hist60.out >hist60.turns
awk '$2 == "status" && $3 == 0 { print $4, $5 }' hist-log.out >hist-node.turns
[ -s hist50.turns ] || ros_fail "waymark --mode HISTOGRAM replayed no frame"
cmp -s hist50.turns hist60.turns && ros_fail "the field of view does not change HISTOGRAM's turns here"
cmp -s hist-node.turns hist50.turns ||
  ros_fail "HISTOGRAM turn/segment differ from waymark --hfov 50: $(diff hist50.turns hist-node.turns | head -n 6 | tr '\n' ' ')"
bad=$(awk '$2 == "image_taken" && $3 != n++ { print "frame " $3 " taken as the " n "th"; exit }' hist-log.out)
[ -z "$bad" ] || ros_fail "HISTOGRAM: frames skipped: $bad"
ros_log "HISTOGRAM at ~hfov 50: $(wc -l <hist50.turns) frames with waymark's turns and segments"
echo PASS
