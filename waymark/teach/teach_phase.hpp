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

#include <string>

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
//   1. Route store preparation, before the frame source is opened: an
//      interrupted commit of an earlier teach run is completed
//      (recoverRouteStore, route_commit.hpp); the directories of the three
//      files and kMilestoneDir are created when missing and checked for
//      writing, and the staging area of the new route is emptied. When a
//      directory cannot be created or written: box "Can't write to directory
//      <dir>." titled "File save error", status kTeachCannotSave; no frame is
//      read.
//   2. Start-up as in the navigation phase: overlay font, frame source of
//      platform.settings().captureSource, the "INIT" warm-up. A missing frame:
//      the warm-up's "Image load error" box, status kTeachNoFrame.
//   3. Recording. Everything is written under staged names beside the route
//      (route_commit.hpp), never over the route taught before: the keypoint
//      and descriptor files node by node as features are found, a milestone
//      image at the end of each segment. A segment's 2000 ms start after its
//      reference frame has been read and its features extracted; the frame
//      during which they run out is still processed. ESC is read in the 1 ms
//      key wait after each current frame; that frame is processed completely
//      and closes the segment. (A stop requested during the warm-up therefore
//      ends the run after the first current frame of segment 0.)
//   4. Normal end (10 segments or ESC): the staged segment-count file is
//      written, the staged files are completed, checked to read back, flushed
//      to disk, and then replace the previous route in one journalled commit
//      (journal "<segNumFile>.commit").
//      Milestone images numbered beyond the new segment count stay from older
//      routes; they are never read. Status kTeachDone. When the staged route
//      cannot be completed or committed: box "Can't save the route. The
//      previous route is kept." titled "File save error", status
//      kTeachCannotSave.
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

// Maximum number of segments of a route, and the time a segment's frame loop
// runs on (it ends with the first frame after this much time has passed).
constexpr int kMaxSegments = 10;
constexpr double kSegmentDurationMs = 2000.0;

}  // namespace waymark
