// The teach phase of waymark: records a route while the robot is driven along
// it.
//
// The frame stream is cut into segments of a little over 2000 ms (tick
// clock), at most 10. The first frame of a segment is its reference frame;
// every later frame of the segment is matched against it, and each reference
// feature that some later frame matches, and that agrees with that frame's
// dominant match direction, is written once into the route store. When the
// segment's time is up its nodes are closed and its grey reference frame is
// saved as the segment's milestone image. ESC (also Ctrl-C / SIGTERM, which the
// real platform reports as ESC) ends the segment in progress normally; then the
// number of segments is written.
//
// Window "TEACH PHASE" at (windowX, windowY): the current frame above the
// reference frame, a yellow line for every kept match, "SUB-SEGMENT: <n>" over
// the current frame, "SEGMENT: <s>" over the reference frame, and a red
// "NO FEATURE POINTS" when the current or the reference frame has no feature
// (the per-frame step of teach_step.hpp draws them). Console lines: "START
// TEACH", then per segment "Image Descriptors: <n>" (reference frame) and per
// later frame "Object Descriptors: <n>".
#pragma once

#include "platform/platform.hpp"
#include "waymark/features/matcher.hpp"
#include "waymark/route/route_store.hpp"

#include <optional>
#include <string>
#include <vector>

namespace waymark {

// Status codes of teachPhase. 0 and 1 mean what they mean for the navigation
// phase; 5 is one that the navigation phase does not use.
constexpr int kTeachDone = 0;        // 1 to 10 segments recorded and saved
constexpr int kTeachNoFrame = 1;     // the capture delivered no (usable) frame
constexpr int kTeachCannotSave = 5;  // the route store cannot be written

// Runs the teach phase on `platform` and returns one of the codes above.
//
//   keyPointsFile    keypoint file of the route ("DataLoad/keyPoints.xml")
//   descriptorsFile  descriptor file ("DataLoad/descriptors.xml")
//   segNumFile       segment-count file ("DataLoad/segNum.xml")
//   windowX/windowY  screen position of the "INIT" and "TEACH PHASE" windows
//
// Order of a run:
//   1. Route store preparation, before the frame source is opened: the
//      directories of the three files and kMilestoneDir are created when
//      missing and locked for this run alone (route_lock.hpp; a replay that is
//      reading the route is waited for up to 1 s); an interrupted commit of an
//      earlier teach run is completed (recoverRouteStore, route_commit.hpp);
//      the directories are checked for writing, and the staging area of the
//      new route is emptied. When a directory cannot be created or written,
//      another run holds the route, or an interrupted commit cannot be
//      completed: box "Can't write to directory <dir>." titled "File save
//      error", status kTeachCannotSave; no frame is read.
//   2. Start-up as in the navigation phase: overlay font, frame source of
//      platform.settings().captureSource, the "INIT" warm-up. A missing frame:
//      the warm-up's "Image load error" box, status kTeachNoFrame. A stop
//      request of the operating system during the warm-up ends it at once;
//      as ESC before the first segment, nothing is recorded or committed
//      (status kTeachCannotSave, no box). Frames larger than kMaxFrameSide in
//      either direction: box "Image can't be loaded." titled "Image load
//      error", status kTeachNoFrame.
//   3. Recording. Everything is written under staged names beside the route
//      (route_commit.hpp), never over the route taught before: the keypoint
//      and descriptor files node by node as features are found, a milestone
//      image at the end of each segment. A segment's 2000 ms start after its
//      reference frame has been read and its features extracted; the frame
//      during which they run out is still processed. ESC is read in the 1 ms
//      key wait after each current frame; that frame is processed completely
//      and closes the segment.
//   4. Normal end (10 segments or ESC): a route in which no segment has a
//      stored feature (a covered lens, a blank stream) is not committed. Else
//      the staged segment-count file is written, the staged files are
//      completed, checked to read back through the store's readers, flushed
//      to disk, and then replace the previous route in one journalled commit
//      (journal "<segNumFile>.commit").
//      Milestone images numbered beyond the new segment count stay from older
//      routes; they are never read. Status kTeachDone. When the route is not
//      committed: box "Can't save the route. The previous route is kept."
//      titled "File save error", status kTeachCannotSave. When the commit
//      was made but a rename failed: box "Can't save the route completely.
//      The next run completes it." titled "File save error", status
//      kTeachCannotSave.
//
// Every run ends with one summary line on platform.diagnostics()
// (teachSummaryLine): the segments and features saved, and the segment count
// of the route replaced when it had more; or why nothing was saved.
//
// A frame missing during recording (camera lost), or a frame whose size or
// type differs from the warm-up's last frame: box "Image can't be loaded."
// titled "Image load error", the staged route is discarded, status
// kTeachNoFrame. The route taught before stays intact and readable, as it does
// when the program is killed at any moment: on disk there is always either
// the whole previous route or, once the commit journal exists, the whole new
// one (the next run of either phase completes a journalled commit).
//
// The "TEACH PHASE" window is destroyed before the phase returns (the "INIT"
// window stays open after a failed warm-up, as in the navigation phase); the
// frame source is opened and released inside.
//
// `matcher` chooses the correspondence search (matcher.hpp); it changes which
// pairs are found, not what is written for them.
int teachPhase(platform::Platform& platform, const std::string& keyPointsFile,
               const std::string& descriptorsFile, const std::string& segNumFile, int windowX,
               int windowY, Matcher matcher = kDefaultMatcher);

// The summary line of a teach run: "waymark: teach: saved <S> segments with
// <N> features (<n0>, <n1>, ...)", followed by "; the route it replaces had
// <R> segments" when replacedSegments is more than S; "committed" instead of
// "saved", and "; not all of it is in place yet: <why>", when a rename of the
// commit failed; "waymark: teach: nothing saved, the previous route is kept:
// <why>" when storedFeatures is empty (no route committed).
std::string teachSummaryLine(const std::vector<int>& storedFeatures,
                             std::optional<int> replacedSegments, bool partlyInPlace,
                             const std::string& why);

// Maximum number of segments of a route, and the time a segment's frame loop
// runs on (it ends with the first frame after this much time has passed).
constexpr int kMaxSegments = 10;
constexpr double kSegmentDurationMs = 2000.0;

}  // namespace waymark
