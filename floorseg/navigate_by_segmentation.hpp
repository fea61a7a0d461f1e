// floorseg: the free-floor navigator.
//
// From every camera frame the navigator cuts the working area (the frame
// without its top 50 rows), smooths it, finds the free floor in it and derives
// the robot's turn, then shows the working area with the turn drawn on it above
// the segmentation result in the window "original + segmented". It handles at
// most about five frames per second (a 200 ms pause per frame) and runs until
// ESC.
//
// Use from a robot's code:
//
//   platform::RealPlatform platform(settings, options);
//   int turn = 0;
//   int status = floorseg::navigateBySegmentation(platform, &turn, 1, 0, "floodfill",
//                                                 "weight", "imagetrace");
//
// Every turn is also handed to platform.reportFrame() as soon as it is decided,
// which is how a controller follows the run frame by frame.
#pragma once

#include "floorseg/run_context.hpp"
#include "floorseg/run_modes.hpp"
#include "platform/platform.hpp"

#include <opencv2/core.hpp>

#include <string>

namespace floorseg {

// Status codes of navigateBySegmentation.
enum Status : int {
  kEndedByEscape = 0,            // ESC at the end of a frame (or a stop request)
  kNoFrame = 1,                  // the source did not open, returned no frame, or a
                                 // frame that cannot be processed (50 rows or fewer)
  kUnknownCaptureSource = 2,     // the platform's captureSource is neither "IP" nor "OTHER"
  kUnknownCombinationMode = 3,   // not "weight"/"intersection", under "sampleThresh"
  kUnknownSegmentationMode = 4,  // not "sampleThresh"/"floodfill"
  kUnknownSteeringMode = 5,      // not "ratenonzero"/"imagetrace"
};

// Rows cut off the top of every frame; frames must have more rows than this.
constexpr int kWorkingAreaTop = 50;
// Pause after every frame, in milliseconds.
constexpr int kFramePauseMs = 200;

// Title of the debug view of the unprocessed working area (level 2).
inline const char* const kOriginalTitle = "Originál";

// Runs the navigator on `platform` until ESC or a failure and returns the
// status code (see Status).
//
// - platform: frame source, windows, key waits, sleep and turn reports; the
//   source named by platform.settings().captureSource ("IP": the network
//   camera's stream, "OTHER": local camera 0) is opened at the start and closed
//   before the return. The caller keeps ownership; it must outlive the call.
// - turn: receives the turn of every processed frame, whole degrees, positive
//   to the right; after the run it holds the last one. Owned by the caller; may
//   be null when only the turn reports are wanted.
// - debugLevel: 0 shows nothing; 1 the composite window only; 2 to 4 also
//   debug views of rising detail, each of which waits for a key (any key closes
//   it; ESC there does not end the run).
// - windowX: screen x of the window "original + segmented" (y is 0).
// - segmentationMode: "floodfill" (region grown from the bottom centre) or
//   "sampleThresh" (per-channel thresholds against a floor colour sample).
// - combinationMode: "weight" or "intersection"; used only with "sampleThresh".
// - steeringMode: "imagetrace" (corridor traced toward the widest free run) or
//   "ratenonzero" (balance of free pixels right and left).
// Mode texts are matched exactly, case included (see run_modes.hpp); they are
// parsed once at the start, but an unknown one is reported at the first frame,
// at the step that needs it, and returns its status at once.
// - failureReason: when not null, receives one line saying why the run
//   stopped, for every status but 0 (left empty on 0).
//
// The window "original + segmented" is created after the source opened and
// destroyed before the return, whatever the status.
int navigateBySegmentation(platform::Platform& platform, int* turn, int debugLevel, int windowX,
                           const std::string& segmentationMode, const std::string& combinationMode,
                           const std::string& steeringMode, std::string* failureReason = nullptr);

struct FrameOutcome {
  int status = kEndedByEscape;  // kEndedByEscape: the frame was processed
  std::string reason;           // why not, otherwise
  std::string textToPaint;      // the turn text drawn on the frame
  // The composite picture for "original + segmented"; built only when
  // ctx.debugLevel >= 1.
  cv::Mat composite;
};

// One frame's processing, without the key wait and the pause: cuts the working
// area, shows the debug views of ctx.debugLevel, segments, writes *turn, draws
// the overlay on `frame` in place and builds the composite. Sets
// ctx.subImgSize. A frame of 50 rows or fewer, or one that is not 8-bit grey,
// BGR or BGRA, gives kNoFrame with a reason. An unparsed mode gives its status
// at the step that needs it.
FrameOutcome processFrame(RunContext& ctx, cv::Mat& frame, const RunModes& modes, int* turn);

}  // namespace floorseg
