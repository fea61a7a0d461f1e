#include "waymark/navigate/navigation_phase.hpp"

#include "waymark/features/surf.hpp"
#include "waymark/navigate/histogram_navigator.hpp"
#include "waymark/navigate/navigation_display.hpp"
#include "waymark/navigate/navigation_mode.hpp"
#include "waymark/navigate/navigation_step.hpp"
#include "waymark/navigate/steering.hpp"
#include "waymark/route/route_commit.hpp"
#include "waymark/route/route_lock.hpp"
#include "waymark/route/route_store.hpp"
#include "waymark/startup/startup.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace waymark {

namespace {

// How long a run waits for another run's hold on the route to end (another
// replay completing an interrupted commit, say) before it gives up.
constexpr int kRouteLockWaitMs = 1000;

const char* const kCorrespondWindow = "FEATURE CORESPOND";
const char* const kNavigationWindow = "NAVIGATION";
const char* const kFileLoadError = "File load error";
const char* const kSizeErrorText = "Loaded image size is not valid.";
const char* const kSizeErrorTitle = "Size error";

// What a run keeps from segment to segment: the start-up's results, the
// windows' buffers, the trackbar value and the key read last.
struct NavigationRun {
  NavigationRun(platform::Platform& machine, platform::FrameSource& source, const cv::Mat& warmUp,
                const OverlayFont& overlayFont, const SurfParams& surfParams,
                const std::string& mode, std::optional<NavigationMode> parsedMode, Matcher search,
                int* turn, int segments)
      : platform(machine),
        capture(source),
        warmUpFrame(warmUp),
        font(overlayFont),
        params(surfParams),
        navigationMode(mode),
        law(parsedMode),
        matcher(search),
        finalTurn(turn),
        segmentNum(segments) {}

  platform::Platform& platform;
  platform::FrameSource& capture;
  const cv::Mat& warmUpFrame;
  const OverlayFont& font;
  const SurfParams& params;
  const std::string& navigationMode;        // as given; reported with every frame
  const std::optional<NavigationMode> law;  // parsed once; none when the text names no law
  const Matcher matcher;                    // the correspondence search of ANGLE and KVALITATIV
  int* finalTurn;
  int segmentNum;
  cv::Mat correspond;
  cv::Mat navImg;
  FrameWork work;
  // Bound to the trackbar: the window system writes it inside key waits.
  int tolerancSize = 0;
  signed char pressedKey = 0;
  int frameNumber = 0;

  bool escapePressed() const { return pressedKey == platform::kEscapeKey; }

  // Shows the failure box, closes the windows and passes `status` on.
  int fail(const char* text, const char* title, int status) {
    platform.messageBox(text, title);
    platform.destroyWindow(kCorrespondWindow);
    platform.destroyWindow(kNavigationWindow);
    return status;
  }

  // Reads the next live frame into `frame`. A missing frame, or one of
  // another size or type than the warm-up frames, fails the run: the status
  // is returned after the box.
  std::optional<int> readLiveFrame(cv::Mat& frame) {
    if (!capture.read(frame) || frame.empty())
      return fail("Image can't be loaded.", "Image load error", kNavigationNoFrame);
    if (frame.size() != warmUpFrame.size() || frame.type() != warmUpFrame.type()) {
      platform.diagnostics() << "waymark: live frame of " << frame.cols << " x " << frame.rows
                             << " after warm-up frames of " << warmUpFrame.cols << " x "
                             << warmUpFrame.rows << "\n";
      return fail(kSizeErrorText, kSizeErrorTitle, kNavigationSizeError);
    }
    return std::nullopt;
  }
};

// Reads the whole route (its features and milestone images) once, before its
// first frame; a segment change then costs no parse. On failure returns the
// run's status (the box has been shown and the windows closed).
std::optional<int> loadRoute(NavigationRun& run, const RoutePaths& paths, StoredRoute& route) {
  std::string error;
  const RouteReadFailure failure =
      readStoredRoute(paths, run.segmentNum, run.warmUpFrame.size(), route, error);
  if (failure == RouteReadFailure::None) return std::nullopt;
  run.platform.diagnostics() << "waymark: " << error << "\n";
  if (failure == RouteReadFailure::KeyPoints) {
    return run.fail("Can't open file DataLoad/keyPoints.xml", kFileLoadError,
                    kNavigationRouteError);
  }
  return run.fail("Can't open file DataLoad/Descriptors.xml", kFileLoadError,
                  kNavigationRouteError);
}

// The milestone image of segment `segIndex`, decoded from the bytes read with
// the route; empty (the reason on the diagnostics) when it cannot be used.
cv::Mat milestoneImage(platform::Platform& platform, const StoredRoute& route, int segIndex) {
  const std::size_t s = static_cast<std::size_t>(segIndex);
  if (!route.milestoneErrors[s].empty()) {
    platform.diagnostics() << "waymark: " << route.milestoneErrors[s] << "\n";
    return cv::Mat();
  }
  cv::Mat image = decodeMilestone(route.milestones[s]);
  if (image.empty())
    platform.diagnostics() << "waymark: milestone image " << segIndex << " cannot be decoded\n";
  return image;
}

// Mean live x - recorded x of the kept pairs (NaN without pairs).
double meanShift(const PairList& ptpairs, const FeatureSet& live, const FeatureSet& recorded) {
  if (ptpairs.empty()) return std::nan("");
  double sum = 0.0;
  for (const FeaturePair& pair : ptpairs)
    sum += live.keypoints[static_cast<std::size_t>(pair.query)].pt.x -
           recorded.keypoints[static_cast<std::size_t>(pair.indexed)].pt.x;
  return sum / static_cast<double>(ptpairs.size());
}

// The facts of one processed frame.
void reportNavigationFrame(NavigationRun& run, int segIndex, const FeatureSet& recorded,
                           const FrameDecision& decision) {
  platform::FrameReport report;
  report.turn = *run.finalTurn;
  report.segment = segIndex + 1;
  report.segmentCount = run.segmentNum;
  report.frame = ++run.frameNumber;
  report.mode = run.navigationMode;
  report.features = static_cast<int>(run.work.live.size());
  report.rawPairs = static_cast<int>(run.work.ptpairsOld.size());
  report.keptPairs = decision.keptPairs;
  if (!decision.notCorrespond) {
    report.shiftPx = meanShift(run.work.ptpairs, run.work.live, recorded);
    report.matchDistanceSum = decision.matchDistanceSum;
    report.arrivalThreshold = decision.arrivalThreshold;
  }
  report.arrived = decision.mileStoneReached;
  run.platform.reportFrame(report);
}

// Runs the frames of segment `segIndex` until its milestone is reached or ESC
// is read. On failure returns the run's status (the box has been shown and
// the windows closed).
std::optional<int> runSegment(NavigationRun& run, const RecordedSegment& segment,
                              const StoredRoute& route, int segIndex) {
  platform::Platform& platform = run.platform;
  const int w = run.warmUpFrame.cols;
  const int h = run.warmUpFrame.rows;
  const FeatureSet& recorded = segment.features();
  cv::Mat image;  // decoded at the segment's first frame, shown for all of them

  bool mileStoneReached = false;
  while (!mileStoneReached && !run.escapePressed()) {
    cv::Mat frame;
    if (const std::optional<int> failed = run.readLiveFrame(frame)) return *failed;

    matchFrame(frame, segment, run.params, run.work);
    const FrameDecision decision =
        decideTurn(run.work, recorded, run.tolerancSize, run.law, run.finalTurn);
    if (decision.modeError) {
      return run.fail("Selected navigation mode is not valid", "Navigation mode error",
                      kNavigationModeError);
    }
    if (decision.mileStoneReached) {
      mileStoneReached = true;
      platform.beep(1000, 100);
    }
    reportNavigationFrame(run, segIndex, recorded, decision);

    if (image.empty()) image = milestoneImage(platform, route, segIndex);
    if (image.empty() || image.rows != h || image.cols != w || image.type() != frame.type()) {
      return run.fail(kSizeErrorText, kSizeErrorTitle, kNavigationSizeError);
    }

    NavigationView view = makeNavigationView(frame, image, run.work, recorded, decision, segIndex,
                                             run.segmentNum, run.font);
    view.threads = run.params.threads;
    showNavigationFrame(platform, view, run.correspond, run.navImg);

    run.pressedKey = static_cast<signed char>(platform.waitKey(1) & 0xFF);
  }
  return std::nullopt;
}

// Turns a whole route read from its two files into feature sets; false (with
// the reason in `error`) when a segment's keypoint and descriptor counts
// differ.
bool joinRoute(std::vector<std::vector<SurfPoint>>& keypoints, std::vector<cv::Mat>& descriptors,
               std::vector<FeatureSet>& route, std::string& error) {
  route.clear();
  for (std::size_t s = 0; s < keypoints.size() && s < descriptors.size(); ++s) {
    // Pairs index both with the same position, so the counts must agree.
    if (descriptors[s].rows != static_cast<int>(keypoints[s].size())) {
      error = "segment " + std::to_string(s) + " has " + std::to_string(keypoints[s].size()) +
              " keypoints but " + std::to_string(descriptors[s].rows) + " descriptors";
      return false;
    }
    FeatureSet features;
    features.keypoints = std::move(keypoints[s]);
    features.descriptors = descriptors[s].isContinuous() ? descriptors[s] : descriptors[s].clone();
    route.push_back(std::move(features));
  }
  return true;
}

// The upright features beside the route (route_store.hpp), when they are
// there and belong to it: as many segments, and every recorded feature of a
// segment among that segment's upright features (the teach phase records a
// subset of the reference frame's features, the upright files all of them).
// Otherwise empty, with a diagnostic when files were there but unusable.
std::vector<FeatureSet> readUprightRoute(platform::Platform& platform,
                                         const std::string& keyPointsFile,
                                         const std::vector<FeatureSet>& oriented) {
  const std::string keyPoints = fileBeside(keyPointsFile, kUprightKeyPointsName);
  const std::string descriptors = fileBeside(keyPointsFile, kUprightDescriptorsName);
  std::error_code ec;
  if (!std::filesystem::exists(keyPoints, ec) && !std::filesystem::exists(descriptors, ec))
    return {};
  const int segments = static_cast<int>(oriented.size());
  std::string error;
  std::optional<std::vector<std::vector<SurfPoint>>> points =
      readRouteKeypoints(keyPoints, segments, &error);
  std::optional<std::vector<cv::Mat>> rows;
  if (points) rows = readRouteDescriptors(descriptors, segments, &error);
  std::vector<FeatureSet> upright;
  if (points && rows && joinRoute(*points, *rows, upright, error)) {
    for (int s = 0; s < segments && error.empty(); ++s) {
      std::set<std::pair<float, float>> positions;
      for (const SurfPoint& p : upright[static_cast<std::size_t>(s)].keypoints)
        positions.insert({p.pt.x, p.pt.y});
      for (const SurfPoint& p : oriented[static_cast<std::size_t>(s)].keypoints)
        if (positions.count({p.pt.x, p.pt.y}) == 0) {
          error = "segment " + std::to_string(s) + " holds other features than the route";
          break;
        }
    }
    if (error.empty()) return upright;
  }
  platform.diagnostics() << "waymark: the upright features beside " << keyPointsFile
                         << " are not used: " << error << "\n";
  return {};
}

// The facts of one "HISTOGRAM" frame.
void reportHistogramFrame(NavigationRun& run, int segIndex, const HistogramDecision& decision,
                          int keptPairs) {
  platform::FrameReport report;
  report.turn = decision.turn;
  report.segment = segIndex + 1;
  report.segmentCount = run.segmentNum;
  report.frame = ++run.frameNumber;
  report.mode = run.navigationMode;
  report.features = static_cast<int>(run.work.live.size());
  report.rawPairs = decision.rawPairs;
  report.keptPairs = keptPairs;
  if (decision.consistent) {
    report.shiftPx = decision.shiftPx;
    report.matchDistanceSum = decision.spread.recorded;
    report.arrivalThreshold = decision.spread.live;
  }
  report.arrived = decision.arrived;
  report.lost = decision.lost;
  run.platform.reportFrame(report);
}

// The "HISTOGRAM" frame loop over the whole route (histogram_navigator.hpp).
// On failure returns the run's status (the box has been shown and the
// windows closed).
std::optional<int> runHistogramRoute(NavigationRun& run, const std::vector<FeatureSet>& route,
                                     const StoredRoute& stored, bool upright, double hfovDeg) {
  platform::Platform& platform = run.platform;
  SurfParams params = run.params;
  params.upright = upright;
  const int w = run.warmUpFrame.cols;
  const int h = run.warmUpFrame.rows;
  HistogramNavigator navigator(route, run.warmUpFrame.size(), hfovDeg);
  platform.createTrackbar("Tolerance", kNavigationWindow, &run.tolerancSize, w / 3);
  cv::Mat image;
  int imageSegment = -1;
  while (navigator.segmentIndex() < run.segmentNum && !run.escapePressed()) {
    cv::Mat frame;
    if (const std::optional<int> failed = run.readLiveFrame(frame)) return *failed;
    extractFeatures(frame, run.work.replImg, params, run.work.live);
    const double nowMs =
        static_cast<double>(platform.tickCount()) / platform.tickFrequency() / 1000.0;
    const HistogramDecision decision = navigator.step(run.work.live, nowMs, run.tolerancSize);
    const int segIndex = std::min(decision.segment, run.segmentNum - 1);
    *run.finalTurn = decision.turn;
    if (decision.arrived) platform.beep(1000, 100);
    reportHistogramFrame(run, segIndex, decision, static_cast<int>(navigator.keptPairs().size()));

    // The milestone image is decoded when the segment changes.
    if (imageSegment != segIndex) {
      image = milestoneImage(platform, stored, segIndex);
      imageSegment = segIndex;
    }
    if (image.empty() || image.rows != h || image.cols != w || image.type() != frame.type()) {
      return run.fail(kSizeErrorText, kSizeErrorTitle, kNavigationSizeError);
    }

    run.work.ptpairs = navigator.keptPairs();
    FrameDecision shown;
    shown.finalTurn = decision.turn;
    shown.notCorrespond = !decision.consistent;
    if (decision.consistent) {
      // The bar fills as the live spread approaches the recorded one.
      shown.matchDistanceSum = decision.spread.recorded;
      shown.arrivalThreshold = static_cast<int>(decision.spread.live);
    }
    if (decision.arrived) shown.printTextColor = cv::Scalar(0, 0, 255);
    NavigationView view =
        makeNavigationView(frame, image, run.work, route[static_cast<std::size_t>(segIndex)], shown,
                           segIndex, run.segmentNum, run.font);
    view.lost = decision.lost;
    view.threads = params.threads;
    showNavigationFrame(platform, view, run.correspond, run.navImg);

    run.pressedKey = static_cast<signed char>(platform.waitKey(1) & 0xFF);
  }
  return std::nullopt;
}

// Locks the route (shared; exclusive while an interrupted commit is completed),
// completes such a commit and reads the segment count. On failure the box has
// been shown.
std::optional<int> openRoute(platform::Platform& platform, const RoutePaths& paths,
                             RouteLock& lock) {
  std::string error;
  const bool commitPending = fs::exists(fs::symlink_status(commitJournalPath(paths.segNum)));
  if (!lock.acquire(paths.directories(),
                    commitPending ? RouteLock::Mode::Exclusive : RouteLock::Mode::Shared,
                    kRouteLockWaitMs, error)) {
    platform.diagnostics() << "waymark: " << error << "\n";
    platform.messageBox("Can't open file DataLoad/segNum.xml", kFileLoadError);
    return std::nullopt;
  }
  if (recoverRouteStore(paths, &error) == RecoveryOutcome::Failed) {
    platform.diagnostics() << "waymark: " << error << "\n";
    platform.messageBox("Can't open file DataLoad/segNum.xml", kFileLoadError);
    return std::nullopt;
  }
  const std::optional<int> count = readSegmentCount(paths.segNum, &error);
  if (!count) {
    platform.diagnostics() << "waymark: " << error << "\n";
    platform.messageBox("Can't open file DataLoad/segNum.xml", kFileLoadError);
    return std::nullopt;
  }
  if (*count <= 0) {
    platform.messageBox("Number of segment must be greater then zero.", kFileLoadError);
    return std::nullopt;
  }
  return count;
}

int runNavigation(platform::Platform& platform, const std::string& keyPointsFile,
                  const std::string& descriptorsFile, const std::string& segNumFile, int* finalTurn,
                  int windowX, int windowY, const std::string& navigationMode,
                  std::optional<NavigationMode> law, double hfovDeg, Matcher matcher) {
  int discardedTurn = 0;
  if (finalTurn == nullptr) finalTurn = &discardedTurn;

  const OverlayFont font = makeOverlayFont();
  const SurfParams params = makeSurfParams();
  std::unique_ptr<platform::FrameSource> capture =
      platform.openFrameSource(platform.settings().captureSource);
  cv::Mat warmUpFrame;
  switch (runWarmUp(platform, capture.get(), windowX, windowY, font, warmUpFrame)) {
    case WarmUpEnd::NoFrame:
      return kNavigationNoFrame;
    case WarmUpEnd::Stopped:
      return kNavigationDone;  // as ESC: the phase ends, nothing was replayed
    case WarmUpEnd::Done:
      break;
  }
  if (warmUpFrame.cols > kMaxFrameSide || warmUpFrame.rows > kMaxFrameSide) {
    platform.diagnostics() << "waymark: live frames of " << warmUpFrame.cols << " x "
                           << warmUpFrame.rows << " are larger than the largest frame taken, "
                           << kMaxFrameSide << " x " << kMaxFrameSide << "\n";
    platform.messageBox(kSizeErrorText, kSizeErrorTitle);
    return kNavigationSizeError;
  }

  const RoutePaths paths{keyPointsFile, descriptorsFile, segNumFile, kMilestoneDir};
  RouteLock lock;
  const std::optional<int> segmentNum = openRoute(platform, paths, lock);
  if (!segmentNum) return kNavigationRouteError;

  NavigationRun run(platform, *capture, warmUpFrame, font, params, navigationMode, law, matcher,
                    finalTurn, *segmentNum);
  const int w = warmUpFrame.cols;
  const int h = warmUpFrame.rows;
  platform.namedWindow(kCorrespondWindow);
  platform.moveWindow(kCorrespondWindow, windowX, windowY);
  run.correspond.create(2 * h, w, warmUpFrame.type());
  platform.namedWindow(kNavigationWindow);
  platform.moveWindow(kNavigationWindow, windowX + w + 10, windowY);
  run.navImg.create(h, w, warmUpFrame.type());
  run.work.replImg.create(h, w, CV_MAKETYPE(warmUpFrame.depth(), 1));
  run.tolerancSize = w / 25;
  // Registered once: the window system writes the value inside key waits from
  // then on, so a move counts from the frame after it.
  platform.createTrackbar("Tolerance", kNavigationWindow, &run.tolerancSize, w / 3);

  StoredRoute route;
  if (const std::optional<int> failed = loadRoute(run, paths, route)) return *failed;
  // HISTOGRAM replays on the upright features beside the route, when they
  // belong to it.
  std::vector<FeatureSet> uprightRoute;
  if (run.law == NavigationMode::kHistogram)
    uprightRoute = readUprightRoute(platform, keyPointsFile, route.segments);
  // Read: another run may teach a new route now; this one replays what it read.
  lock.release();

  if (run.law == NavigationMode::kHistogram) {
    const bool upright = !uprightRoute.empty();
    if (const std::optional<int> failed = runHistogramRoute(
            run, upright ? uprightRoute : route.segments, route, upright, hfovDeg))
      return *failed;
    platform.destroyWindow(kCorrespondWindow);
    platform.destroyWindow(kNavigationWindow);
    return kNavigationDone;
  }

  RecordedSegment segment;
  for (int segIndex = 0; segIndex < run.segmentNum && !run.escapePressed(); ++segIndex) {
    segment = RecordedSegment(route.segments[static_cast<std::size_t>(segIndex)], run.matcher);
    if (const std::optional<int> failed = runSegment(run, segment, route, segIndex)) return *failed;
  }

  platform.destroyWindow(kCorrespondWindow);
  platform.destroyWindow(kNavigationWindow);
  return kNavigationDone;
}

}  // namespace

int navigationPhase(platform::Platform& platform, const std::string& keyPointsFile,
                    const std::string& descriptorsFile, const std::string& segNumFile,
                    int* finalTurn, int windowX, int windowY, const std::string& navigationMode,
                    double hfovDeg, Matcher matcher) {
  platform.reportPhase({platform::Phase::Navigation, false, 0, navigationMode});
  // Parsed once; a text that names no mode is reported by the first frame
  // that needs a law.
  const std::optional<NavigationMode> law = parseNavigationMode(navigationMode);
  int status = kNavigationModeError;
  if (law == NavigationMode::kHistogram && !(hfovDeg > kMinHfovDeg && hfovDeg < kMaxHfovDeg)) {
    platform.diagnostics() << "waymark: horizontal field of view " << hfovDeg
                           << " degrees is outside (" << kMinHfovDeg << ", " << kMaxHfovDeg
                           << ")\n";
    platform.messageBox("Selected navigation mode is not valid", "Navigation mode error");
  } else {
    status = runNavigation(platform, keyPointsFile, descriptorsFile, segNumFile, finalTurn, windowX,
                           windowY, navigationMode, law, hfovDeg, matcher);
  }
  platform.reportPhase({platform::Phase::Navigation, true, status, navigationMode});
  return status;
}

}  // namespace waymark
