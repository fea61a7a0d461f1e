#!/usr/bin/env bash
# waymark --teach records a route from a real MJPEG camera stream (ffmpeg on
# 127.0.0.1): with real windows under a virtual display, ended by ESC on
# "TEACH PHASE" and by SIGTERM; then headless, ended by SIGINT and by SIGTERM,
# which must end the run like ESC. Each time the route store is checked file by file. Last, a
# stream that dies mid-teach must leave the route taught before byte for byte.
. "$(dirname "$0")/lib.sh"

e2e_require ffmpeg ffprobe stat diff
e2e_require_binaries WAYMARK
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WALL="${OPENCV_SAMPLES_DIR:-/usr/share/doc/opencv-doc/examples/data}/graf1.png"
[ -f "$WALL" ] || e2e_skip "test data not found: $WALL (Debian's opencv-doc package)"
e2e_init

# The route video, 25 fps Motion JPEG: the camera pans slowly along a painted
# wall (a 640x480 window over the 800x640 photograph, 12 px per second).
VIDEO="$E2E_TMP/route.avi"
ffmpeg -nostdin -hide_banner -loglevel error -loop 1 -framerate 25 -i "$WALL" \
  -vf "crop=640:480:trunc(t*12):80,format=yuvj420p" -t 12 -c:v mjpeg -q:v 4 "$VIDEO" ||
  e2e_fail "could not make $VIDEO"

WORK="$E2E_TMP/work"
mkdir "$WORK"
cd "$WORK" || e2e_fail "no $WORK"

# Per segment of a route file: "<node> <values> <comments> <comment numbers>",
# after a first line with the node names in file order. Fails on a comment of
# another label.
node_summary() {
  awk -v label="$2" '
    /^<\?xml|<\/?opencv_storage>/ { next }
    {
      line = $0
      while (match(line, /<!-- [A-Za-z]+ [0-9]+ -->/)) {
        split(substr(line, RSTART, RLENGTH), part, " ")
        if (part[2] != label) { print "bad comment " part[2]; exit 1 }
        numbers[seg] = numbers[seg] " " part[3]; comments[seg]++
        line = substr(line, 1, RSTART - 1) " " substr(line, RSTART + RLENGTH)
      }
      while (match(line, /<\/?segment[0-9]+>/)) {
        tag = substr(line, RSTART, RLENGTH)
        if (substr(tag, 2, 1) != "/") { seg = substr(tag, 2, 11); order = order " " seg; nodes[++n] = seg }
        line = substr(line, 1, RSTART - 1) " " substr(line, RSTART + RLENGTH)
      }
      values[seg] += split(line, tokens, " ")
    }
    END {
      print "nodes" order
      for (i = 1; i <= n; i++) print nodes[i], values[nodes[i]] + 0, comments[nodes[i]] + 0, numbers[nodes[i]]
    }' "$1"
}

# Checks the route store in the working directory: $1 segments, every file.
check_route() {
  local segments=$1 expected_nodes="nodes" s
  grep -q "<segmentNum>$segments</segmentNum>" DataLoad/segNum.xml ||
    e2e_fail "segNum.xml does not hold $segments: $(cat DataLoad/segNum.xml 2>&1)"
  for s in $(seq 0 $((segments - 1))); do expected_nodes="$expected_nodes $(printf 'segment%04d' "$s")"; done
  local kp desc
  kp=$(node_summary DataLoad/keyPoints.xml KeyPoint) || e2e_fail "keyPoints.xml: $kp"
  desc=$(node_summary DataLoad/descriptors.xml Descriptor) || e2e_fail "descriptors.xml: $desc"
  [ "$(head -n 1 <<<"$kp")" = "$expected_nodes" ] || e2e_fail "keyPoints.xml nodes: $(head -n 1 <<<"$kp")"
  [ "$(head -n 1 <<<"$desc")" = "$expected_nodes" ] || e2e_fail "descriptors.xml nodes: $(head -n 1 <<<"$desc")"
  local total=0 node values comments numbers dnode dvalues dcomments dnumbers
  while read -r node values comments numbers && read -r dnode dvalues dcomments dnumbers <&3; do
    [ "$values" -eq $((6 * comments)) ] || e2e_fail "$node: $values keypoint values for $comments comments"
    [ "$dvalues" -eq $((64 * dcomments)) ] || e2e_fail "$dnode: $dvalues descriptor values for $dcomments comments"
    [ "$numbers" = "$dnumbers" ] || e2e_fail "$node: the comment numbers of the two files differ"
    total=$((total + comments))
  done < <(tail -n +2 <<<"$kp") 3< <(tail -n +2 <<<"$desc")
  [ "$total" -gt 0 ] || e2e_fail "the route holds no feature at all"
  # Comments stand on lines of their own.
  [ "$(grep -c '<!--' DataLoad/keyPoints.xml)" -eq "$(grep -c '^ *<!-- KeyPoint [0-9]\{6\} -->$' DataLoad/keyPoints.xml)" ] ||
    e2e_fail "a KeyPoint comment shares its line"
  for s in $(seq 0 $((segments - 1))); do
    local image
    image=$(printf 'MilePointImgs/MilePointImg%06d.JPG' "$s")
    [ "$(ffprobe -v error -show_entries stream=codec_name,width,height,pix_fmt -of csv=p=0 "$image")" = "mjpeg,640,480,gray" ] ||
      e2e_fail "$image is not a 640x480 grey JPEG"
  done
  [ ! -e DataLoad/.staged ] && [ ! -e MilePointImgs/.staged ] && [ ! -e DataLoad/segNum.xml.commit ] ||
    e2e_fail "staged files or a commit journal were left behind"
  e2e_log "route store checked: $segments segments, $total features"
}

# The console of run output $1: START TEACH, then only progress lines.
check_console() {
  [ "$(head -n 1 "$1")" = "START TEACH" ] || e2e_fail "$1 does not start with START TEACH"
  if tail -n +2 "$1" | grep -qv '^\(Image\|Object\) Descriptors: [0-9]\+$'; then
    e2e_fail "unexpected console line in $1: $(tail -n +2 "$1" | grep -v 'Descriptors: [0-9]' | head -n 1)"
  fi
}

# Segments a run started, from its console output $1.
segments_started() { grep -c '^Image Descriptors:' "$1"; }

# Waits until run $1, writing its console to $2, has shown two frames of its
# second segment.
wait_second_segment() {
  local pid=$1 out=$2 waited=0
  until [ "$(awk '/^Image Descriptors/ { i++ } /^Object Descriptors/ && i >= 2 { o++ } END { print o + 0 }' "$out" 2>/dev/null)" -ge 2 ]; do
    kill -0 "$pid" 2>/dev/null || { cat "${out%.out}.err" >&2; e2e_fail "the teach run ended early"; }
    sleep 0.1
    waited=$((waited + 1))
    [ $waited -lt 400 ] || e2e_fail "the teach run did not reach its second segment"
  done
}

# --- with windows, ended by ESC -------------------------------------------
# No DataLoad or MilePointImgs yet: the run creates them.
e2e_start_xvfb
e2e_start_mjpeg_server "$VIDEO" -stream_loop -1
"$WAYMARK" --teach --camera-host "127.0.0.1:$E2E_SERVER_PORT" >esc.out 2>esc.err &
PID=$!
e2e_track "$PID"
WINDOW=$(e2e_find_window '^TEACH PHASE$' 40) || { cat esc.err >&2; e2e_fail "no TEACH PHASE window"; }
wait_second_segment "$PID" esc.out
e2e_send_escape "$WINDOW"
e2e_wait_pid "$PID" 20 || e2e_fail "waymark --teach did not end after ESC"
[ "$E2E_RC" = 0 ] || e2e_fail "waymark --teach exited with $E2E_RC"
grep -q 'ended with status' esc.err && e2e_fail "ESC run: $(cat esc.err)"
check_console esc.out
SEGMENTS=$(segments_started esc.out)
[ "$SEGMENTS" -ge 2 ] || e2e_fail "ESC run started only $SEGMENTS segments"
check_route "$SEGMENTS"

# With windows open, SIGTERM ends the run like ESC too.
e2e_start_mjpeg_server "$VIDEO" -stream_loop -1
"$WAYMARK" --teach --camera-host "127.0.0.1:$E2E_SERVER_PORT" >win-term.out 2>win-term.err &
PID=$!
e2e_track "$PID"
e2e_find_window '^TEACH PHASE$' 40 >/dev/null || { cat win-term.err >&2; e2e_fail "no TEACH PHASE window"; }
wait_second_segment "$PID" win-term.out
kill -TERM "$PID"
e2e_wait_pid "$PID" 20 || e2e_fail "waymark --teach with windows did not end after SIGTERM"
[ "$E2E_RC" = 0 ] || e2e_fail "waymark --teach with windows exited with $E2E_RC after SIGTERM"
grep -q 'ended with status' win-term.err && e2e_fail "SIGTERM run with windows: $(cat win-term.err)"
check_console win-term.out
check_route "$(segments_started win-term.out)"
kill "$E2E_XVFB_PID"
unset DISPLAY

# --- headless, ended by SIGINT and by SIGTERM -------------------------------
for SIGNAL in INT TERM; do
  # The same stream can give the same route byte for byte; a replaced file
  # is a new file all the same.
  BEFORE_INODE=$(stat -c %i DataLoad/keyPoints.xml)
  e2e_start_mjpeg_server "$VIDEO" -stream_loop -1
  "$WAYMARK" --teach --headless --camera-host "127.0.0.1:$E2E_SERVER_PORT" >"$SIGNAL.out" 2>"$SIGNAL.err" &
  PID=$!
  e2e_track "$PID"
  wait_second_segment "$PID" "$SIGNAL.out"
  kill "-$SIGNAL" "$PID"
  e2e_wait_pid "$PID" 20 || e2e_fail "waymark --teach did not end after SIG$SIGNAL"
  [ "$E2E_RC" = 0 ] || e2e_fail "waymark --teach exited with $E2E_RC after SIG$SIGNAL"
  grep -q 'ended with status' "$SIGNAL.err" && e2e_fail "SIG$SIGNAL run: $(cat "$SIGNAL.err")"
  check_console "$SIGNAL.out"
  SEGMENTS=$(segments_started "$SIGNAL.out")
  check_route "$SEGMENTS"
  [ "$(stat -c %i DataLoad/keyPoints.xml)" != "$BEFORE_INODE" ] ||
    e2e_fail "the SIG$SIGNAL run did not replace the route"
  e2e_log "SIG$SIGNAL ended the run like ESC after $SEGMENTS segments"
done

# --- the stream dies mid-teach: the route taught before stays --------------
rm -rf before && mkdir before && cp -a DataLoad MilePointImgs before/
e2e_start_mjpeg_server "$VIDEO" -stream_loop -1
"$WAYMARK" --teach --headless --camera-host "127.0.0.1:$E2E_SERVER_PORT" >lost.out 2>lost.err &
PID=$!
e2e_track "$PID"
wait_second_segment "$PID" lost.out
kill -KILL "$E2E_SERVER_PID"
e2e_wait_pid "$PID" 20 || e2e_fail "waymark --teach did not end after losing the stream"
[ "$E2E_RC" = 11 ] || e2e_fail "waymark --teach exited with $E2E_RC after losing the stream, not 11"
grep -q 'teach phase ended with status 1' lost.err || e2e_fail "no status 1 after losing the stream: $(cat lost.err)"
diff -r before/DataLoad DataLoad >&2 || e2e_fail "the lost stream changed DataLoad"
diff -r before/MilePointImgs MilePointImgs >&2 || e2e_fail "the lost stream changed MilePointImgs"
e2e_log "PASS"
