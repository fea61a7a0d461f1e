#include "waymark/navigate/navigation_phase.hpp"

#include "waymark/features/surf.hpp"
#include "waymark/navigate/navigation_display.hpp"
#include "waymark/navigate/navigation_step.hpp"
#include "waymark/route/route_commit.hpp"
#include "waymark/route/route_store.hpp"
#include "waymark/startup/startup.hpp"

#include <opencv2/imgcodecs.hpp>

#include <memory>
#include <optional>

namespace waymark {

namespace {

const char* const kCorrespondWindow = "FEATURE CORESPOND";
const char* const kNavigationWindow = "NAVIGATION";
const char* const kFileLoadError = "File load error";
const char* const kSizeErrorText = "Loaded image size is not valid.";
const char* const kSizeErrorTitle = "Size error";

int runNavigation(platform::Platform& platform, const std::string& keyPointsFile,
                  const std::string& descriptorsFile, const std::string& segNumFile, int* finalTurn,
                  int windowX, int windowY, const std::string& navigationMode) {
  int discardedTurn = 0;
  if (finalTurn == nullptr) finalTurn = &discardedTurn;

  const OverlayFont font = makeOverlayFont();
  const SurfParams params = makeSurfParams();
  std::unique_ptr<platform::FrameSource> capture =
      openFrameSource(platform, platform.settings().captureSource);
  cv::Mat warmUpFrame;
  if (!runWarmUp(platform, capture.get(), windowX, windowY, font, warmUpFrame)) {
    return kNavigationNoFrame;
  }

  std::string recoveryError;
  if (recoverRouteStore(segNumFile, &recoveryError) == RecoveryOutcome::Failed) {
    platform.diagnostics() << "waymark: interrupted route commit cannot be completed: "
                           << recoveryError << "\n";
    platform.messageBox("Can't open file DataLoad/segNum.xml", kFileLoadError);
    return kNavigationRouteError;
  }
  const std::optional<int> count = readSegmentCount(segNumFile);
  if (!count) {
    platform.messageBox("Can't open file DataLoad/segNum.xml", kFileLoadError);
    return kNavigationRouteError;
  }
  const int segmentNum = *count;
  if (segmentNum <= 0) {
    platform.messageBox("Number of segment must be greater then zero.", kFileLoadError);
    return kNavigationRouteError;
  }

  const int w = warmUpFrame.cols;
  const int h = warmUpFrame.rows;
  platform.namedWindow(kCorrespondWindow);
  platform.moveWindow(kCorrespondWindow, windowX, windowY);
  cv::Mat correspond(2 * h, w, warmUpFrame.type());
  platform.namedWindow(kNavigationWindow);
  platform.moveWindow(kNavigationWindow, windowX + w + 10, windowY);
  cv::Mat navImg(h, w, warmUpFrame.type());
  FrameWork work;
  work.replImg.create(h, w, CV_MAKETYPE(warmUpFrame.depth(), 1));
  // Bound to the trackbar: the window system writes it inside key waits.
  int tolerancSize = w / 25;
  signed char pressedKey = 0;

  auto fail = [&](const char* text, const char* title, int status) {
    platform.messageBox(text, title);
    platform.destroyWindow(kCorrespondWindow);
    platform.destroyWindow(kNavigationWindow);
    return status;
  };

  RecordedSegment segment;
  cv::Mat image;
  int frameNumber = 0;
  for (int segIndex = 0; segIndex < segmentNum && pressedKey != platform::kEscapeKey; ++segIndex) {
    std::optional<std::vector<SurfPoint>> keypoints = readSegmentKeypoints(keyPointsFile, segIndex);
    if (!keypoints) {
      return fail("Can't open file DataLoad/keyPoints.xml", kFileLoadError, kNavigationRouteError);
    }
    std::optional<cv::Mat> descriptors = readSegmentDescriptors(descriptorsFile, segIndex);
    // Pairs index both with the same position, so the counts must agree.
    if (!descriptors || descriptors->rows != static_cast<int>(keypoints->size())) {
      if (descriptors) {
        platform.diagnostics() << "waymark: segment " << segIndex << " has " << keypoints->size()
                               << " keypoints but " << descriptors->rows << " descriptors\n";
      }
      return fail("Can't open file DataLoad/Descriptors.xml", kFileLoadError,
                  kNavigationRouteError);
    }
    FeatureSet features;
    features.keypoints = std::move(*keypoints);
    features.descriptors = std::move(*descriptors);
    segment = RecordedSegment(std::move(features));
    const FeatureSet& recorded = segment.features();
    const std::string imageName = milestoneImagePath(kMilestoneDir, segIndex);

    bool mileStoneReached = false;
    while (!mileStoneReached && pressedKey != platform::kEscapeKey) {
      cv::Mat frame;
      if (!capture->read(frame) || frame.empty()) {
        return fail("Image can't be loaded.", "Image load error", kNavigationNoFrame);
      }
      if (frame.size() != warmUpFrame.size() || frame.type() != warmUpFrame.type()) {
        platform.diagnostics() << "waymark: live frame of " << frame.cols << " x " << frame.rows
                               << " after warm-up frames of " << w << " x " << h << "\n";
        return fail(kSizeErrorText, kSizeErrorTitle, kNavigationSizeError);
      }

      matchFrame(frame, segment, params, work);
      platform.createTrackbar("Tolerance", kNavigationWindow, &tolerancSize, work.replImg.cols / 3);
      const FrameDecision decision =
          decideTurn(work, recorded, tolerancSize, navigationMode, finalTurn);
      if (decision.modeError) {
        return fail("Selected navigation mode is not valid", "Navigation mode error",
                    kNavigationModeError);
      }
      if (decision.mileStoneReached) {
        mileStoneReached = true;
        platform.beep(1000, 100);
      }
      platform::FrameReport report;
      report.turn = *finalTurn;
      report.segment = segIndex + 1;
      report.segmentCount = segmentNum;
      report.frame = ++frameNumber;
      report.mode = navigationMode;
      report.features = static_cast<int>(work.live.size());
      report.rawPairs = static_cast<int>(work.ptpairsOld.size() / 2);
      report.keptPairs = static_cast<int>(work.ptpairs.size() / 2);
      if (!decision.notCorrespond) {
        report.matchDistanceSum = decision.matchDistanceSum;
        report.arrivalThreshold = decision.arrivalThreshold;
      }
      report.arrived = decision.mileStoneReached;
      platform.reportFrame(report);

      image = cv::imread(imageName, cv::IMREAD_COLOR);
      if (image.empty() || image.rows != h || image.cols != w || image.type() != frame.type()) {
        if (image.empty())
          platform.diagnostics() << "waymark: cannot read milestone image " << imageName << "\n";
        return fail(kSizeErrorText, kSizeErrorTitle, kNavigationSizeError);
      }

      const NavigationView view =
          makeNavigationView(frame, image, work, recorded, decision, segIndex, segmentNum, font);
      showNavigationFrame(platform, view, correspond, navImg);
      image.release();

      pressedKey = static_cast<signed char>(platform.waitKey(1) & 0xFF);
    }
  }

  platform.destroyWindow(kCorrespondWindow);
  platform.destroyWindow(kNavigationWindow);
  return kNavigationDone;
}

}  // namespace

int navigationPhase(platform::Platform& platform, const std::string& keyPointsFile,
                    const std::string& descriptorsFile, const std::string& segNumFile,
                    int* finalTurn, int windowX, int windowY, const std::string& navigationMode) {
  platform.reportPhase({platform::Phase::Navigation, false, 0, navigationMode});
  const int status = runNavigation(platform, keyPointsFile, descriptorsFile, segNumFile, finalTurn,
                                   windowX, windowY, navigationMode);
  platform.reportPhase({platform::Phase::Navigation, true, status, navigationMode});
  return status;
}

}  // namespace waymark
