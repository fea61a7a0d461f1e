/*
 * Runs the camera loop that turns frames into steering turns. navigateBySegmentation brackets the
 * run with a start and an end phase report; between them runBySegmentation checks and opens the
 * source, then repeats read, processFrame, report, show, key wait and pause. processFrame hands
 * back status, reason and picture in a FrameOutcome, and any status but kEndedByEscape stops the
 * loop. One RunContext lives for the whole run, with its subImgSize rewritten for each processed
 * frame.
 */
#include "floorseg/navigate_by_segmentation.hpp"

#include "floorseg/debug_view.hpp"
#include "floorseg/display.hpp"
#include "floorseg/floor_sample.hpp"
#include "floorseg/free_region.hpp"
#include "floorseg/image_steps.hpp"
#include "floorseg/steering.hpp"

#include <opencv2/imgproc.hpp>

#include <memory>

namespace floorseg {
namespace {

// The status must differ from kEndedByEscape, which the loop reads as a processed frame.
FrameOutcome failed(int status, std::string reason) {
  FrameOutcome outcome;
  outcome.status = status;
  outcome.reason = std::move(reason);
  return outcome;
}

std::string unknownMode(const char* kind, const std::string& text, const char* choices) {
  return std::string("unknown ") + kind + " mode \"" + text + "\" (expected " + choices + ")";
}

// Brings grey and BGRA frames to BGR; returns false for anything else that is
// not 8-bit BGR.
bool toBgr(cv::Mat& frame) {
  // Depth comes first because the switch looks only at the channel count: a 16-bit frame of three
  // channels would otherwise pass as BGR.
  if (frame.depth() != CV_8U) return false;
  switch (frame.channels()) {
    case 3:
      return true;
    case 1:
      // The channel count changes, so frame gets a new buffer and later drawing goes into the
      // converted picture.
      cv::cvtColor(frame, frame, cv::COLOR_GRAY2BGR);
      return true;
    case 4:
      cv::cvtColor(frame, frame, cv::COLOR_BGRA2BGR);
      return true;
    default:
      return false;
  }
}

}  // namespace

// *turn is written only once the steering mode is known, so a failed frame leaves the previous
// turn in place. turn must not be null.
FrameOutcome processFrame(RunContext& ctx, cv::Mat& frame, const RunModes& modes, int* turn) {
  if (frame.rows <= kWorkingAreaTop)
    return failed(kNoFrame, "a frame of " + std::to_string(frame.rows) +
                                " rows leaves no working area (more than " +
                                std::to_string(kWorkingAreaTop) + " rows needed)");
  // A failed toBgr leaves the frame untouched, so the message still names the type that came in.
  if (!toBgr(frame))
    return failed(kNoFrame, "a frame of unsupported type " + cv::typeToString(frame.type()) +
                                " (8-bit BGR needed)");

  const cv::Size origImgSize = frame.size();
  // The first rectangle reaches below the frame and the intersection trims it: for 640x480, (0,
  // 50, 640, 480) becomes (0, 50, 640, 430).
  const cv::Rect subImg = cv::Rect(0, kWorkingAreaTop, origImgSize.width, origImgSize.height) &
                          cv::Rect(cv::Point(0, 0), origImgSize);
  cv::Mat workingArea = frame(subImg);
  ctx.subImgSize = workingArea.size();
  showDebugImage(ctx, kOriginalTitle, workingArea, 0, 0, 0, 2);

  const cv::Mat img = smoothWorkingArea(ctx, workingArea);

  // Returning here also keeps the dereference in the switch valid, as the same test does for the
  // other two modes.
  if (!modes.segmentation)
    return failed(
        kUnknownSegmentationMode,
        unknownMode("segmentation", modes.texts.segmentationMode, kSegmentationModeChoices));
  FreeRegion region;
  bool colourResult = false;
  switch (*modes.segmentation) {
    case SegmentationMode::kSampleThresh: {
      const cv::Scalar avgSample = floorSample(ctx, img);
      const ChannelMasks masks = thresholdChannels(ctx, img, avgSample);
      if (!modes.combination)
        return failed(
            kUnknownCombinationMode,
            unknownMode("combination", modes.texts.combinationMode, kCombinationModeChoices));
      switch (*modes.combination) {
        case CombinationMode::kWeight:
          region = combineByWeight(masks, &ctx.images);
          colourResult = true;
          break;
        case CombinationMode::kIntersection:
          region = combineByIntersection(masks, &ctx.images);
          break;
      }
      break;
    }
    case SegmentationMode::kFloodFill:
      region = segmentByFloodFill(img, &ctx.images);
      break;
  }

  if (!modes.steering)
    return failed(kUnknownSteeringMode,
                  unknownMode("steering", modes.texts.steeringMode, kSteeringModeChoices));
  TraceResult trace;
  switch (*modes.steering) {
    case SteeringMode::kRateNonZero:
      *turn = truncateTurn(rateNonZeroTurn(region.leftNum, region.rightNum, region.normNum));
      break;
    case SteeringMode::kImageTrace:
      trace = imageTrace(ctx, region.segmentedImg);
      *turn = trace.turn;
      break;
  }

  FrameOutcome outcome;
  outcome.textToPaint = turnText(*turn);
  // workingArea shares its pixels with frame, so the overlay has to wait until the segmentation is
  // done; drawn before the smoothing, it would be segmented along with the floor.
  drawOverlay(workingArea, *modes.steering == SteeringMode::kImageTrace, trace.point1, trace.point2,
              outcome.textToPaint);
  if (ctx.debugLevel >= 1)
    outcome.composite =
        buildComposite(workingArea, region.segmentedImg, region.segmented3Img, colourResult);
  return outcome;
}

namespace {

// "segmentation/steering", with the combination for sampleThresh.
std::string modeName(const std::string& segmentationMode, const std::string& combinationMode,
                     const std::string& steeringMode) {
  // Only text that parses to sampleThresh gets the combination: "sampleThresh+weight/imagetrace",
  // but "floodfill/imagetrace".
  if (parseSegmentationMode(segmentationMode) == SegmentationMode::kSampleThresh)
    return segmentationMode + "+" + combinationMode + "/" + steeringMode;
  return segmentationMode + "/" + steeringMode;
}

int runBySegmentation(platform::Platform& platform, int* turn, int debugLevel, int windowX,
                      const std::string& segmentationMode, const std::string& combinationMode,
                      const std::string& steeringMode, const std::string& mode,
                      std::string* failureReason) {
  std::string unusedReason;
  // Null outputs are replaced by locals, so the code below can write the reason and the turn
  // without testing.
  std::string& reason = failureReason ? *failureReason : unusedReason;
  reason.clear();
  int unusedTurn = 0;
  if (!turn) turn = &unusedTurn;

  RunContext ctx{platform, debugLevel, {}};
  const RunModes modes = parseModes({segmentationMode, combinationMode, steeringMode});

  const std::string& captureSource = platform.settings().captureSource;
  // Both checks of the source come before the window is created, so their returns need no
  // finish().
  if (!platform::parseCaptureSource(captureSource)) {
    reason = "unknown capture source \"" + captureSource + "\" (expected " +
             platform::kCaptureSourceChoices + ")";
    return kUnknownCaptureSource;
  }
  std::unique_ptr<platform::FrameSource> capture = platform.openFrameSource(captureSource);
  if (!capture) {
    reason = "the frame source \"" + captureSource + "\" did not open";
    return kNoFrame;
  }

  platform.namedWindow(kOutputWindow);
  platform.moveWindow(kOutputWindow, windowX, 0);
  // Every way out closes the output window and, after it, the capture.
  auto finish = [&](int status) {
    platform.destroyWindow(kOutputWindow);
    return status;
  };

  int frameNumber = 0;
  for (;;) {
    cv::Mat frame;
    // A source that runs out also ends here, so a run of good frames can still return kNoFrame.
    if (!capture->read(frame) || frame.empty()) {
      reason = "the frame source returned no frame";
      return finish(kNoFrame);
    }
    FrameOutcome outcome = processFrame(ctx, frame, modes, turn);
    if (outcome.status != kEndedByEscape) {
      reason = outcome.reason;
      return finish(outcome.status);
    }
    platform::FrameReport report;
    report.turn = *turn;
    report.phase = platform::Phase::Floorseg;
    report.frame = ++frameNumber;
    report.mode = mode;
    // Reported before the picture, the key wait and the pause, so the turn is passed on without
    // their delay.
    platform.reportFrame(report);
    if (ctx.debugLevel >= 1) platform.showImage(kOutputWindow, outcome.composite);

    // Only the low byte counts: 0x100000 | kEscapeKey still matches. A return of -1 becomes 255
    // and, through signed char, -1 again.
    const auto pressedKey = static_cast<signed char>(platform.waitKey(1) & 0xFF);
    platform.sleep(kFramePauseMs);
    if (pressedKey == platform::kEscapeKey) break;
  }
  // On ESC the source is released here, before finish() destroys the window; the failure returns
  // leave it to the destructor of capture.
  capture.reset();
  return finish(kEndedByEscape);
}

}  // namespace

int navigateBySegmentation(platform::Platform& platform, int* turn, int debugLevel, int windowX,
                           const std::string& segmentationMode, const std::string& combinationMode,
                           const std::string& steeringMode, std::string* failureReason) {
  const std::string mode = modeName(segmentationMode, combinationMode, steeringMode);
  platform.reportPhase({platform::Phase::Floorseg, false, 0, mode});
  const int status = runBySegmentation(platform, turn, debugLevel, windowX, segmentationMode,
                                       combinationMode, steeringMode, mode, failureReason);
  platform.reportPhase({platform::Phase::Floorseg, true, status, mode});
  return status;
}

}  // namespace floorseg
