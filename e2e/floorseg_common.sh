# What the floorseg end-to-end tests share: the generated corridor video and
# the turns expected for it.

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_require ffmpeg
e2e_require_binaries FLOORSEG FLOOR_VIDEO
e2e_init

FRAMES=${FLOORSEG_E2E_FRAMES:-24}
VIDEO="$E2E_TMP/corridor.avi"
"$FLOOR_VIDEO" "$VIDEO" "$FRAMES" 4 || e2e_fail "could not generate $VIDEO"

# The turns of every frame of the video, from a headless run over the same
# file: its JPEG frames are the ones the server sends. Started in the
# background; call floorseg_expected_turns to wait for them.
EXPECTED="$E2E_TMP/expected.txt"
"$FLOORSEG" --headless --debug-level 0 --video "$VIDEO" --print-turn >"$EXPECTED" \
  2>"$E2E_TMP/expected.err" &
EXPECTED_PID=$!
e2e_track "$EXPECTED_PID"

floorseg_expected_turns() {
  e2e_wait_pid "$EXPECTED_PID" 60 || e2e_fail "the reference run did not end"
  [ "$E2E_RC" = 0 ] || e2e_fail "the reference run exited with $E2E_RC"
  [ "$(wc -l <"$EXPECTED")" -eq "$FRAMES" ] ||
    e2e_fail "the reference run printed $(wc -l <"$EXPECTED") turns for $FRAMES frames"
  grep -qv '^turn -\?[0-9]\+$' "$EXPECTED" && e2e_fail "unexpected line in $EXPECTED"
  [ "$(sort -u "$EXPECTED" | wc -l)" -ge 5 ] || e2e_fail "the video's turns hardly vary"
  return 0
}
