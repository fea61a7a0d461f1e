# What the live-stream tests share: a 25 fps MJPEG camera stream whose frames
# carry their own number (tools/numbered-video), the server's own record of
# how many frames it had sent when, and the check that a program processed
# frames close to the newest one sent.

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_require ffmpeg
NUMBERED_VIDEO="${TOOLS_DIR:-}/numbered-video"
[ -x "$NUMBERED_VIDEO" ] || e2e_skip "numbered-video is not built (run through ctest)"
e2e_init

LIVE_FPS=25
# How far behind the newest frame sent a processed frame may be, in frames:
# the decode, the processing and the saving of the view, with room for a
# loaded machine. A program that reads the stream in order falls behind by
# about 12 frames every second at 5 frames a second.
LIVE_MAX_LAG=${LIVE_MAX_LAG:-8}

# Serves video $1 (made by numbered-video) like e2e_start_mjpeg_server, and
# records in $2 one line "WALLTIME FRAMES_SENT" every 0.1 s from ffmpeg's
# progress report.
live_start_numbered_server() {
  local video=$1 served=$2 fifo
  fifo="$E2E_TMP/progress-$RANDOM.fifo"
  mkfifo "$fifo"
  (while IFS= read -r line; do
    case $line in frame=*) echo "$(date +%s.%N) ${line#frame=}" ;; esac
  done <"$fifo" >"$served") &
  e2e_track $!
  e2e_start_mjpeg_server "$video" -progress "$fifo" -stats_period 0.1
}

# Checks the views saved in directory $1 (of kind $2 for numbered-video read)
# against the server record $3: every view decodes, the numbers rise (no frame
# processed twice), at least $4 views, and every view's frame is within
# LIVE_MAX_LAG frames of the newest frame sent when the view was saved.
live_check_views() {
  local views=$1 kind=$2 served=$3 least=$4 decoded="$E2E_TMP/decoded-$RANDOM.txt"
  [ -d "$views" ] || e2e_fail "no views saved in $views"
  # "MTIME NUMBER" per view, in the order they were saved.
  find "$views" -name '*.png' -printf '%T@ %p\n' | sort -n >"$decoded.files"
  cut -d' ' -f2- "$decoded.files" | tr '\n' '\0' | xargs -0 "$NUMBERED_VIDEO" read "$kind" |
    cut -d' ' -f1 | paste -d' ' <(cut -d' ' -f1 "$decoded.files") - >"$decoded"
  [ "$(wc -l <"$decoded")" -ge "$least" ] ||
    e2e_fail "only $(wc -l <"$decoded") views in $views, expected at least $least"
  [ "$(wc -l <"$served")" -ge 10 ] || e2e_fail "the server's progress record is missing: $served"
  local report
  report=$(awk -v fps="$LIVE_FPS" -v maxlag="$LIVE_MAX_LAG" '
    # The server sends frame k at START + k / fps; each record gives one
    # estimate of START, the median is robust to late records.
    FNR == NR { starts[++n] = $1 - ($2 - 1) / fps; next }
    FNR == 1 {
      for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j)
        if (starts[j] < starts[i]) { t = starts[i]; starts[i] = starts[j]; starts[j] = t }
      start = starts[int((n + 1) / 2)]
    }
    {
      views++
      if ($2 < 0) { bad++; next }
      if (seen && $2 <= last) repeated++
      seen = 1; last = $2
      lag = fps * ($1 - start) - $2
      if (min == "" || lag < min) min = lag
      if (max == "" || lag > max) { max = lag; worst = $2 }
      sum += lag
    }
    END {
      printf "views %d undecoded %d not-newer %d lag frames min %.1f mean %.1f max %.1f (frame %d)\n",
        views, bad, repeated, min, sum / (views - bad), max, worst
      exit (bad == 0 && repeated == 0 && max <= maxlag && min >= -2) ? 0 : 1
    }' "$served" "$decoded")
  local rc=$?
  e2e_log "$views: $report"
  [ $rc = 0 ] || e2e_fail "the processed frames are not the newest ones (at most $LIVE_MAX_LAG frames behind, each newer than the last): $report"
}
