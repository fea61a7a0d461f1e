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
# How many frames before the end of the previous step a processed frame may
# have been sent: the frame that was newest when the step began (it waited at
# most one frame for it), its transfer and decoding, with room for a loaded
# machine. A program that reads the stream in order falls behind by about 12
# frames every second at 5 frames a second.
LIVE_MAX_BEHIND=${LIVE_MAX_BEHIND:-5}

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
# against the server record $3; there must be at least $4 views. A view is
# saved when its frame has been processed, so the next frame is read after it:
# that frame must be the newest one then, sent at most LIVE_MAX_BEHIND frames
# before the view was saved; and it must be newer than the frame before (no
# frame is processed twice). Also reports how far each frame was behind the
# newest one sent when its own view was saved (that includes the processing).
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
  report=$(awk -v fps="$LIVE_FPS" -v maxbehind="$LIVE_MAX_BEHIND" '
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
      # Frames sent by the time this view was saved, and by the time the
      # previous one was.
      lag = fps * ($1 - start) - $2
      if (lag < -2) early++
      if (seen) {
        behind = fps * (previous - start) - $2
        if (maxb == "" || behind > maxb) { maxb = behind; worst = $2 }
      }
      if (maxlag == "" || lag > maxlag) maxlag = lag
      sum += lag
      seen = 1; last = $2; previous = $1
    }
    END {
      printf "views %d undecoded %d not-newer %d impossible %d; behind the previous step by at most %.1f frames (frame %d); behind at its own view by %.1f on average, at most %.1f\n",
        views, bad, repeated, early, maxb, worst, sum / (views - bad), maxlag
      exit (bad == 0 && repeated == 0 && early == 0 && maxb <= maxbehind) ? 0 : 1
    }' "$served" "$decoded")
  local rc=$?
  e2e_log "$views: $report"
  [ $rc = 0 ] || e2e_fail "the processed frames are not the newest ones: $report"
}
