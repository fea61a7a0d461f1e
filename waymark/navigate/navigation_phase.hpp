// The navigation phase of waymark: replays a route recorded by the teach
// phase (teach_phase.hpp) from the route store (route_store.hpp).
//
// The route is a sequence of segments, each with its recorded SURF features
// and its milestone image. Every live frame is matched against the current
// segment's features; the kept pairs give the turn (steering.hpp) and the
// match distance sum. The segment is complete (arrival) on the first frame
// with P >= 5 kept pairs whose match distance sum S is below the arrival
// threshold floor(tolerancSize * 2P / 4), i.e. where the live features lie on
// average less than about half the "Tolerance" value (pixels, weighted
// displacement) from their recorded positions. That frame is still shown,
// with red text and a 1000 Hz / 100 ms beep; the next frame is compared with
// the next segment. The phase ends after the last segment, on ESC, or on the
// first failure.
#pragma once

#include "platform/platform.hpp"
#include "waymark/features/matcher.hpp"
#include "waymark/navigate/navigation_mode.hpp"

#include <string>

namespace waymark {

// Status codes of navigationPhase.
constexpr int kNavigationDone = 0;        // last segment reached, or ESC
constexpr int kNavigationNoFrame = 1;     // the frame source delivered no frame
constexpr int kNavigationModeError = 2;   // navigationMode names no law (navigation_mode.hpp)
constexpr int kNavigationRouteError = 3;  // segment count, keypoints or descriptors unusable
constexpr int kNavigationSizeError = 4;   // milestone image or live frame of the wrong size

// The horizontal field of view that the "HISTOGRAM" mode accepts lies strictly
// between these, degrees.
constexpr double kMinHfovDeg = 10.0;
constexpr double kMaxHfovDeg = 170.0;

// Runs the navigation phase on `platform` and returns one of the codes above.
//
// Parameters
//   keyPointsFile    keypoint file of the route ("DataLoad/keyPoints.xml")
//   descriptorsFile  descriptor file ("DataLoad/descriptors.xml")
//   segNumFile       segment-count file ("DataLoad/segNum.xml")
//   finalTurn        out: the turn of the latest frame in whole degrees,
//                    positive to the right, written on every processed frame
//                    (0 on a frame with four kept pairs or fewer). Must point
//                    to an int owned by the caller; null is allowed and
//                    discards the turn.
//   windowX/windowY  screen position (pixels) of "INIT" and "FEATURE CORESPOND";
//                    "NAVIGATION" sits 10 pixels right of the latter.
//   navigationMode   "ANGLE" (graded turn) or "KVALITATIV" (-31 / 0 / 31),
//                    parsed once when the run starts (parseNavigationMode).
//                    Any other text is noticed on the first frame with five
//                    kept pairs or more (status 2). "HISTOGRAM" runs the
//                    repeat mode below instead.
//   hfovDeg          "HISTOGRAM" only: the camera's horizontal field of view,
//                    degrees, strictly between kMinHfovDeg and kMaxHfovDeg
//                    (else status 2 before anything runs); default 60.
//
// Order of a run
//   1. Start-up (startup.hpp): overlay font, SURF parameters, frame source of
//      platform.settings().captureSource, the "INIT" warm-up. Its last frame
//      fixes w x h; every later frame must have that size and type. A stop
//      request of the operating system during the warm-up ends the phase
//      there with status 0, as ESC would after a frame. Frames wider or
//      taller than kMaxFrameSide (4096) get the size failure (4) at once.
//   2. The route is locked for reading (route_lock.hpp; a teach run holding
//      it is waited for up to 1 s), an interrupted route commit is completed
//      (recoverRouteStore), then the segment count is read.
//   3. Windows "FEATURE CORESPOND" (w x 2h) and "NAVIGATION" (w x h) with the
//      trackbar "Tolerance" (registered once, initial w / 25, maximum w / 3;
//      its value counts from the next frame after it is moved).
//   4. The whole route is read once (readStoredRoute): the keypoints and
//      descriptors of every segment, which must be exactly the segments of
//      the count, and each milestone image's JPEG bytes. Then the lock is
//      released: a teach run may commit a new route meanwhile, and this run
//      goes on replaying the route it read. A segment change costs no parse.
//   5. Per segment, per frame: read, SURF, correspondences, direction filter,
//      turn and arrival test, turn report (platform.reportFrame with segment
//      segIndex + 1 of segmentNum), the milestone image
//      MilePointImgs/MilePointImg%06d.JPG (checked and decoded from the bytes
//      read in step 4 on every frame), the display (navigation_display.hpp), a
//      1 ms key wait. ESC ends the phase after the frame in which it is read;
//      other keys do nothing.
//
// Failures: a modal box (text, title), then the phase cleans up and returns.
//   1 "Image can't be loaded." / "Image load error": no frame, in the warm-up
//     or in the frame loop.
//   2 "Selected navigation mode is not valid" / "Navigation mode error".
//   3 "Can't open file DataLoad/segNum.xml" / "File load error": the count
//     file is missing or unreadable, another run holds the route, or an
//     interrupted commit cannot be completed.
//     "Number of segment must be greater then zero." / "File load error".
//     "Can't open file DataLoad/keyPoints.xml" / "File load error": the
//     keypoints cannot be read (a missing file, a segment count that differs
//     from the stored segments, a record that is not one the teach phase
//     writes).
//     "Can't open file DataLoad/Descriptors.xml" / "File load error": the
//     descriptors cannot be read, or a segment's number of descriptors
//     differs from its number of keypoints.
//     Why goes to platform.diagnostics().
//   4 "Loaded image size is not valid." / "Size error": the milestone image
//     is missing, cannot be decoded or has another size than the frame; or a
//     live frame has another size or type than the warm-up frames, or frames
//     are larger than kMaxFrameSide.
//   The texts name the default paths whatever paths were passed. A segment
//   stored without features runs as frames without correspondence.
//
// "HISTOGRAM" (histogram_navigator.hpp). The whole route is read after the
// count (the failures of step 4, before the first frame); the trackbar
// "Tolerance" (initial w / 25) is the width in pixels of the window of
// sideways displacements that count as one consistent view. Per frame: SURF,
// mutual matches within a vertical gate, the shift estimate, turn
// atan(shift / focal) in whole degrees (focal from hfovDeg), arrival when the
// live vertical spread of the consistent pairs reaches the recorded one; after
// about a second without a consistent frame the route is lost ("LOST" shown,
// turn 0, the report's `lost` set) and every segment is searched until one
// wins; the same search chooses the first segment. The report's shiftPx is
// the estimate, its matchDistanceSum the recorded and its arrivalThreshold the
// live vertical spread (pixels; arrival when the latter reaches the former).
// The milestone image is read when the segment changes.
//
// `matcher` chooses the correspondence search of "ANGLE" and "KVALITATIV"
// (matcher.hpp); "HISTOGRAM" compares every gated pair itself.
//
// Ownership: the phase opens and releases its frame source, and destroys every
// window it creates ("INIT" stays only when the warm-up fails) before it
// returns. It keeps nothing between calls. It runs on the caller's thread.
int navigationPhase(platform::Platform& platform, const std::string& keyPointsFile,
                    const std::string& descriptorsFile, const std::string& segNumFile,
                    int* finalTurn, int windowX, int windowY, const std::string& navigationMode,
                    double hfovDeg = 60.0, Matcher matcher = kDefaultMatcher);

}  // namespace waymark
