/*
 * Runs navigationPhase from start to end against a ScriptedPlatform, which plays a listed sequence
 * of frames and records windows, boxes, beeps, shown images and reports as events. A test first
 * writes a small route store into its own working directory, then scripts the warm-up and route
 * frames, then runs the phase, and at last judges the status code together with the recorded
 * events. The route files are found by relative path, so the current directory is state that the
 * fixture, the helpers and the phase share. Two derived fixtures reuse this path: one for the
 * "HISTOGRAM" mode, one for a route built from stored reference features.
 */
#include "waymark/navigate/navigation_phase.hpp"

#include "platform/frame_log.hpp"
#include "platform/scripted_platform.hpp"
#include "testing/test_data.hpp"
#include "waymark/features/surf.hpp"
#include "waymark/navigate/histogram_navigator.hpp"
#include "waymark/navigate/navigation_step.hpp"
#include "waymark/route/route_commit.hpp"
#include "waymark/route/route_lock.hpp"
#include "waymark/route/route_store.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace waymark {
namespace {

namespace fs = std::filesystem;
using platform::ScriptedPlatform;
using Kind = ScriptedPlatform::EventKind;

// Frame indices given to the platform count from zero, warm-up included, so kWarmUpFrames itself
// is the index of the first route frame. A key set after frame kWarmUpFrames + 1 is read on the
// second route frame, when 101 + 2 = 103 frames have been read.
constexpr int kWarmUpFrames = 101;  // "IP" source
const char* const kKeyPoints = "DataLoad/keyPoints.xml";
const char* const kDescriptors = "DataLoad/descriptors.xml";
const char* const kSegNum = "DataLoad/segNum.xml";

// The frame moved sideways by dx pixels (content to the right for dx > 0).
cv::Mat shifted(const cv::Mat& frame, double dx) {
  // The 2 x 3 matrix maps a source point (x, y) to (x + dx, y). With dx = 20, source column 0
  // lands in column 20 and columns 0 to 19 have no source. BORDER_REPLICATE fills them with the
  // edge colour; a constant border would put a hard vertical edge into the picture, and SURF could
  // find features on it that the recorded frame lacks.
  cv::Mat out;
  const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, 0);
  cv::warpAffine(frame, out, move, frame.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

cv::Mat readFrame(const fs::path& path, cv::Size size) {
  // An unreadable file gives an empty Mat, which must skip the resize, as cv::resize throws on
  // empty input. The caller gets the empty frame back and has to test for it.
  cv::Mat frame = cv::imread(path.string(), cv::IMREAD_COLOR);
  if (!frame.empty() && frame.size() != size) cv::resize(frame, frame, size, 0, 0, cv::INTER_AREA);
  return frame;
}

// Writes a route store in the working directory: segment s gets `sets[s]`
// and the milestone image `milestones[s]` (grey, as JPEG).
void writeRoute(const std::vector<FeatureSet>& sets, const std::vector<cv::Mat>& milestones,
                int segmentCount) {
  // The ASSERT macros leave only this function when they fail, so a caller goes on with a partly
  // written store and the test is marked as failed. Features, milestone images and the count are
  // three separate outputs; segmentCount is stored as passed and is not checked against
  // sets.size().
  fs::create_directories("DataLoad");
  fs::create_directories("MilePointImgs");
  RouteWriter writer;
  ASSERT_TRUE(writer.open(kKeyPoints, kDescriptors));
  for (std::size_t s = 0; s < sets.size(); ++s) {
    writer.beginSegment(static_cast<int>(s));
    // Feature numbers restart at zero in each segment. An empty set skips the loop, so no row
    // pointer is taken from its empty descriptor matrix, and the segment is still begun and ended:
    // that is how a test stores a segment without features.
    for (std::size_t k = 0; k < sets[s].size(); ++k) {
      writer.storeFeature(sets[s].keypoints[k], sets[s].descriptors.ptr<float>(static_cast<int>(k)),
                          kDescriptorLength, static_cast<int>(k));
    }
    writer.endSegment();
  }
  writer.release();
  for (std::size_t s = 0; s < milestones.size(); ++s) {
    cv::Mat grey;
    // The conversion needs three-channel BGR input, which readFrame guarantees by loading with
    // IMREAD_COLOR.
    cv::cvtColor(milestones[s], grey, cv::COLOR_BGR2GRAY);
    ASSERT_TRUE(saveMilestoneImage(milestoneImagePath("MilePointImgs", static_cast<int>(s)), grey));
  }
  ASSERT_TRUE(writeSegmentCount(kSegNum, segmentCount));
}

// Uses the default SURF parameters, the same for every route written here. The grey image is an
// output that extractFeatures fills on the way; it is dropped.
FeatureSet featuresOf(const cv::Mat& frame) {
  cv::Mat grey;
  FeatureSet set;
  extractFeatures(frame, grey, makeSurfParams(), set);
  return set;
}

// Each test runs in a fresh working directory, as the route store and the
// milestone images are found relative to it.
class NavigationPhase : public ::testing::Test {
 public:
  void SetUp() override {
    // The frames are loaded before the directory changes. If this method stops early, previous_
    // and dir_ are still empty paths, and TearDown, which the test framework calls even then,
    // relies on that to know there is nothing to undo.
    REQUIRE_TESTDATA(rgb, testdata::sharedDataDir() / "office-route/rgb");
    const cv::Size size(320, 240);
    // Three views of one route, so that each can serve as a segment of its own. The first one is
    // also the warm-up picture, and its size and type therefore fix what every later frame must
    // have.
    for (int n : {1, 20, 40}) {
      frames_.push_back(readFrame(rgb / ("rgb" + std::to_string(n) + ".jpg"), size));
      ASSERT_FALSE(frames_.back().empty());
    }
    previous_ = fs::current_path();
    // The process id and the test name together keep test processes that run side by side apart. A
    // directory left by an earlier process with the same id is cleared first, so that no old route
    // file is taken for a new one.
    dir_ = fs::temp_directory_path() /
           ("waymark-nav-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The current directory belongs to the whole process, so two of these tests cannot run at once
    // on threads of one process.
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The directory is left before it is deleted, so the process never stands in a removed
    // directory. The guards cover a SetUp that ended early: setting an empty path as current
    // directory would throw.
    if (!previous_.empty()) fs::current_path(previous_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A taught route over frames_ (all features of each frame recorded).
  void writeTaughtRoute(int segments) {
    // Segment s is recorded from frames_[s], features and milestone alike, so segments may be 1 to
    // 3. Showing frames_[s] live is then a view exactly on the spot of segment s.
    std::vector<FeatureSet> sets;
    std::vector<cv::Mat> milestones;
    for (int s = 0; s < segments; ++s) {
      sets.push_back(featuresOf(frames_[static_cast<std::size_t>(s)]));
      milestones.push_back(frames_[static_cast<std::size_t>(s)]);
    }
    writeRoute(sets, milestones, segments);
  }

  // Warm-up frames (the first frame), then `loop` in order; then no frame.
  void script(ScriptedPlatform& platform, std::vector<cv::Mat> loop) {
    // The list's entries are Mat headers that share one pixel buffer, so 101 warm-up frames cost
    // one image. When the list is used up the platform delivers no frame, which ends a run with
    // status 1; a test that expects status 0 must therefore reach the last arrival or press ESC in
    // time.
    std::vector<cv::Mat> all(kWarmUpFrames, frames_[0]);
    all.insert(all.end(), loop.begin(), loop.end());
    platform.setFrames(std::move(all));
  }

  int run(ScriptedPlatform& platform, const std::string& mode = "ANGLE") {
    // The position (300, 0) is what the window checks count from. All three file names are
    // relative and resolve in the directory made by SetUp.
    return navigationPhase(platform, kKeyPoints, kDescriptors, kSegNum, &finalTurn_, 300, 0, mode);
  }

  static std::vector<platform::FrameReport> turns(const ScriptedPlatform& platform) {
    return platform.frameReports();
  }
  // Event positions of the arrival beeps (the warm-up's 5 ms ticks pass
  // 1000 Hz too, so the duration tells them apart).
  static std::vector<int> arrivalBeeps(const ScriptedPlatform& platform) {
    std::vector<int> out;
    const auto& events = platform.events();
    for (std::size_t i = 0; i < events.size(); ++i) {
      // For a beep event, a holds the frequency and b the duration in milliseconds. The returned
      // positions index platform.events(), so a caller can look for what happened after a given
      // beep.
      if (events[i].kind == Kind::Beep && events[i].b != 5) {
        EXPECT_EQ(events[i].a, 1000);
        EXPECT_EQ(events[i].b, 100);
        out.push_back(static_cast<int>(i));
      }
    }
    return out;
  }
  // Red pixels in the turn text area of a NAVIGATION image.
  static int redTextPixels(const cv::Mat& navImg) {
    cv::Mat red;
    // Lower and upper bound are equal, so only pure red in BGR order counts; blended pixels at the
    // rim of a letter do not. The area is the top 40 rows over the full width.
    cv::inRange(navImg(cv::Rect(0, 0, navImg.cols, 40)), cv::Scalar(0, 0, 255),
                cv::Scalar(0, 0, 255), red);
    return cv::countNonZero(red);
  }

  std::vector<cv::Mat> frames_;
  fs::path previous_, dir_;
  // A start value that no turn takes, so that a later check for 0 proves the phase wrote the
  // variable.
  int finalTurn_ = 12345;
};

TEST_F(NavigationPhase, ReplaysAWholeRoute) {
  writeTaughtRoute(3);
  ScriptedPlatform platform;
  // Segment 1: sideways (no arrival), then on the spot; segment 2 likewise;
  // segment 3 on the spot at once.
  script(platform,
         {shifted(frames_[0], 20), frames_[0], shifted(frames_[1], -20), frames_[1], frames_[2]});
  // The script holds exactly the five route frames needed. The phase must stop by itself after the
  // third arrival: one more read would find no frame and give status 1 and a box.
  EXPECT_EQ(run(platform), kNavigationDone);
  EXPECT_EQ(platform.framesRead(), kWarmUpFrames + 5);
  EXPECT_TRUE(platform.eventsOf(Kind::Box).empty());

  const auto reported = turns(platform);
  ASSERT_EQ(reported.size(), 5u);
  // An arrival frame still belongs to the segment it completes, and the change shows on the next
  // one. Frames 2 and 4 arrive, so the numbers run 1, 1, 2, 2, 3.
  const int segments[] = {1, 1, 2, 2, 3};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(reported[i].segment, segments[i]) << i;
    EXPECT_EQ(reported[i].segmentCount, 3);
  }
  EXPECT_GT(reported[0].turn, 0) << "live features right of the recorded ones";
  EXPECT_LT(reported[2].turn, 0) << "live features left of the recorded ones";
  EXPECT_EQ(reported[1].turn, 0);
  EXPECT_EQ(reported[4].turn, 0);
  EXPECT_EQ(finalTurn_, 0);

  // One arrival beep per segment, each before the arrival frame is shown.
  const auto beeps = arrivalBeeps(platform);
  ASSERT_EQ(beeps.size(), 3u);
  const auto shown = platform.shown("NAVIGATION");
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(redTextPixels(shown[0]), 0);
  EXPECT_GT(redTextPixels(shown[1]), 0);
  EXPECT_EQ(redTextPixels(shown[2]), 0);
  EXPECT_GT(redTextPixels(shown[3]), 0);
  EXPECT_GT(redTextPixels(shown[4]), 0);
  const auto& events = platform.events();
  for (int b : beeps) {
    // Searches from the beep onwards for the first image shown. It must be "NAVIGATION", which
    // proves both that the beep precedes the display and that this window is updated before
    // "FEATURE CORESPOND".
    auto next = std::find_if(events.begin() + b, events.end(),
                             [](const auto& e) { return e.kind == Kind::Show; });
    ASSERT_NE(next, events.end());
    EXPECT_EQ(next->title, "NAVIGATION");
  }

  // Windows: placed side by side, the trackbar registered once, on
  // "NAVIGATION" before the first frame of the route is read.
  std::vector<std::pair<std::string, cv::Point>> moves;
  for (const auto& e : platform.eventsOf(Kind::MoveWindow)) moves.push_back({e.title, {e.a, e.b}});
  // The first move belongs to the warm-up window "INIT". The other two follow from the position in
  // run() and the frame width: 300 for the composite and 300 + 320 + 10 = 630 for the navigation
  // window.
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_EQ(moves[1], std::make_pair(std::string("FEATURE CORESPOND"), cv::Point(300, 0)));
  EXPECT_EQ(moves[2], std::make_pair(std::string("NAVIGATION"), cv::Point(300 + 320 + 10, 0)));
  const auto trackbars = platform.eventsOf(Kind::Trackbar);
  ASSERT_EQ(trackbars.size(), 1u);
  EXPECT_EQ(trackbars[0].title, "NAVIGATION");
  EXPECT_EQ(trackbars[0].text, "Tolerance");
  // Whole-number division sets both values: 320 / 25 gives 12, not 12.8, and 320 / 3 gives 106.
  EXPECT_EQ(trackbars[0].a, 320 / 25);
  EXPECT_EQ(trackbars[0].b, 320 / 3);
  const auto registered = std::find_if(events.begin(), events.end(),
                                       [](const auto& e) { return e.kind == Kind::Trackbar; });
  const auto navigationMade = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.kind == Kind::NamedWindow && e.title == "NAVIGATION";
  });
  const auto firstReport = std::find_if(events.begin(), events.end(),
                                        [](const auto& e) { return e.kind == Kind::Turn; });
  // The iterators point into the same event list, so comparing them compares the times of the
  // events. The trackbar needs its window to exist, and its value must be there when the first
  // frame is judged.
  EXPECT_LT(navigationMade, registered);
  EXPECT_LT(registered, firstReport);
  // The composite shows the milestone of the current segment below the frame.
  const auto composite = platform.shown("FEATURE CORESPOND");
  ASSERT_EQ(composite.size(), 5u);
  // Live frame and milestone are stacked, 240 rows each. Image 2 is the first one of segment 2, so
  // its lower half must be frames_[1]; a milestone that did not change with the segment would show
  // frames_[0] there.
  EXPECT_EQ(composite[2].size(), cv::Size(320, 480));
  // (away from the yellow pair lines).
  const cv::Mat lower = composite[2](cv::Rect(0, 240, 320, 240));
  cv::Mat milestoneGrey, shownGrey, lines, diff;
  cv::cvtColor(frames_[1], milestoneGrey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(lower, shownGrey, cv::COLOR_BGR2GRAY);
  // The yellow pair lines run over the milestone, so their pixels are masked out before the
  // comparison, and finding more than 100 of them shows that lines were drawn at all. The
  // milestone went through lossy JPEG storage, hence a mean difference below 3 grey levels instead
  // of equality.
  cv::inRange(lower, cv::Scalar(0, 255, 255), cv::Scalar(0, 255, 255), lines);
  cv::absdiff(milestoneGrey, shownGrey, diff);
  EXPECT_GT(cv::countNonZero(lines), 100);
  EXPECT_LT(cv::mean(diff, ~lines)[0], 3.0);
  EXPECT_TRUE(platform.openWindows().empty());
  EXPECT_EQ(platform.eventsOf(Kind::WaitKey).back().a, 1);
}

TEST_F(NavigationPhase, EscapeOnTheArrivalFrameEndsWithoutTheNextSegment) {
  writeTaughtRoute(2);
  ScriptedPlatform platform;
  script(platform, {shifted(frames_[0], 20), frames_[0], frames_[1]});
  // This is the second route frame, the one that arrives. The beep and the display still happen,
  // but the third scripted frame stays unread: 101 + 2 frames in all, and the last report names
  // segment 1.
  platform.pressKeyAfterFrame(kWarmUpFrames + 1, platform::kEscapeKey);
  // A key that is not ESC changes nothing.
  platform.pressKeyAfterFrame(kWarmUpFrames, 'x');
  EXPECT_EQ(run(platform), kNavigationDone);
  EXPECT_EQ(platform.framesRead(), kWarmUpFrames + 2);
  EXPECT_EQ(arrivalBeeps(platform).size(), 1u);
  EXPECT_EQ(platform.shown("NAVIGATION").size(), 2u);
  EXPECT_EQ(turns(platform).back().segment, 1);
  EXPECT_TRUE(platform.openWindows().empty());
}

TEST_F(NavigationPhase, EscapeBeforeArrival) {
  writeTaughtRoute(1);
  ScriptedPlatform platform;
  script(platform, {shifted(frames_[0], 20), frames_[0]});
  // ESC is read on a frame that is sideways and so has not arrived. The status is the same 0 as
  // for a completed route; only the missing beep tells the two endings apart.
  platform.pressKeyAfterFrame(kWarmUpFrames, platform::kEscapeKey);
  EXPECT_EQ(run(platform), kNavigationDone);
  EXPECT_EQ(platform.framesRead(), kWarmUpFrames + 1);
  EXPECT_TRUE(arrivalBeeps(platform).empty());
}

TEST_F(NavigationPhase, ToleranceZeroNeverAdvances) {
  writeTaughtRoute(2);
  ScriptedPlatform platform;
  std::vector<cv::Mat> loop{shifted(frames_[0], 20)};
  loop.insert(loop.end(), 6, frames_[0]);
  // The first frame is shifted so that it does not arrive under the initial tolerance of 12;
  // otherwise the segment would change before the trackbar is moved. The six that follow match the
  // recording and would arrive under any ordinary tolerance.
  script(platform, loop);
  // The user drags "Tolerance" to 0 during the first loop frame's key wait.
  platform.onWaitKey([&platform](int wait) {
    // The wait index counts from zero over the whole run, and each warm-up frame takes one wait,
    // so index 101 is the wait that ends the first route frame.
    if (wait == kWarmUpFrames) platform.setTrackbar("NAVIGATION", "Tolerance", 0);
  });
  EXPECT_EQ(run(platform), kNavigationNoFrame);  // the frames ran out
  EXPECT_TRUE(arrivalBeeps(platform).empty());
  for (const auto& t : turns(platform)) EXPECT_EQ(t.segment, 1);
  const auto trackbars = platform.eventsOf(Kind::Trackbar);
  ASSERT_EQ(trackbars.size(), 1u);
  EXPECT_EQ(trackbars[0].a, 12);
  // The first frame is judged with 12, every later one with 0.
  const auto reports = platform.frameReports();
  ASSERT_EQ(reports.size(), 7u);
  ASSERT_GT(reports[0].keptPairs, 4);
  // The threshold floor(12 * 2P / 4) equals 12 * P / 2: with P = 10 pairs it is 60. With tolerance
  // 0 it is 0 for any P, and since arrival needs a sum strictly below the threshold, even a
  // perfect match with sum 0 does not arrive.
  EXPECT_EQ(reports[0].arrivalThreshold, 12 * reports[0].keptPairs / 2);
  for (std::size_t i = 1; i < reports.size(); ++i) {
    ASSERT_GT(reports[i].keptPairs, 4) << i;
    EXPECT_EQ(reports[i].arrivalThreshold, 0) << "the new value counts from the next frame";
  }
  const auto boxes = platform.eventsOf(Kind::Box);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Image can't be loaded.");
  EXPECT_TRUE(platform.openWindows().empty());
}

TEST_F(NavigationPhase, SegmentWithoutFeaturesHasNoCorrespondence) {
  writeRoute({FeatureSet{}}, {frames_[0]}, 1);
  ScriptedPlatform platform;
  script(platform, {frames_[0], frames_[0]});
  // With no recorded feature there are no pairs, and arrival needs at least five, so this segment
  // cannot complete. ESC on the second frame is what ends the run with status 0.
  platform.pressKeyAfterFrame(kWarmUpFrames + 1, platform::kEscapeKey);
  EXPECT_EQ(run(platform), kNavigationDone);
  for (const auto& t : turns(platform)) EXPECT_EQ(t.turn, 0);
  EXPECT_EQ(turns(platform).size(), 2u);
  // "NOT CORRESPONDENCE" in blue near the bottom left.
  cv::Mat blue;
  cv::inRange(platform.shown("NAVIGATION")[0](cv::Rect(0, 150, 320, 50)), cv::Scalar(255, 0, 0),
              cv::Scalar(255, 0, 0), blue);
  EXPECT_GT(cv::countNonZero(blue), 0);
}

TEST_F(NavigationPhase, ReplaysARouteOfOtherScenes) {
  // Debian's opencv-doc pictures as the route: an aerial view and a sports
  // hall, each replayed from a sideways shift, then on the spot.
  REQUIRE_TESTDATA(aero, testdata::opencvSamplesDir() / "aero1.jpg");
  REQUIRE_TESTDATA(hall, testdata::opencvSamplesDir() / "basketball1.png");
  const std::vector<cv::Mat> scenes = {readFrame(aero, {320, 240}), readFrame(hall, {320, 240})};
  writeRoute({featuresOf(scenes[0]), featuresOf(scenes[1])}, scenes, 2);
  ScriptedPlatform platform;
  // The list is built by hand because script() would warm up with frames_[0], which is not part of
  // this route. The size is the same 320 x 240, as route frames must match the warm-up frames.
  std::vector<cv::Mat> all(kWarmUpFrames, scenes[0]);
  for (const cv::Mat& scene : scenes) {
    all.push_back(shifted(scene, -25));
    all.push_back(scene);
  }
  platform.setFrames(all);
  EXPECT_EQ(run(platform), kNavigationDone);
  const auto reported = turns(platform);
  ASSERT_EQ(reported.size(), 4u);
  EXPECT_LT(reported[0].turn, 0);
  EXPECT_EQ(reported[1].turn, 0);
  EXPECT_LT(reported[2].turn, 0);
  EXPECT_EQ(reported[3].turn, 0);
  EXPECT_EQ(reported[3].segment, 2);
  EXPECT_EQ(arrivalBeeps(platform).size(), 2u);
}

TEST_F(NavigationPhase, ReportsTheFactsOfEveryFrameAndThePhaseEnds) {
  writeTaughtRoute(2);
  ScriptedPlatform platform;
  // Segment 1: far off (too few pairs), sideways (no arrival), on the spot;
  // segment 2 on the spot.
  const cv::Mat blank(frames_[0].size(), frames_[0].type(), cv::Scalar(128, 128, 128));
  script(platform, {blank, shifted(frames_[0], 20), frames_[0], frames_[1]});
  EXPECT_EQ(run(platform), kNavigationDone);

  const auto& reports = platform.frameReports();
  ASSERT_EQ(reports.size(), 4u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].phase, platform::Phase::Navigation);
    // The frame number starts at 1 with the first route frame; the warm-up is not counted.
    EXPECT_EQ(reports[i].frame, static_cast<int>(i) + 1);
    EXPECT_EQ(reports[i].mode, "ANGLE");
    EXPECT_LE(reports[i].keptPairs, reports[i].rawPairs);
    EXPECT_GE(reports[i].keptPairs, 0);
  }
  EXPECT_EQ(reports[0].features, 0) << "a uniform frame has no feature";
  EXPECT_TRUE(std::isnan(reports[0].matchDistanceSum)) << "no turn was computed";
  EXPECT_FALSE(reports[0].arrived);
  EXPECT_GT(reports[1].keptPairs, 4);
  // The two sides of the arrival test: a sum equal to the threshold would not arrive, only one
  // strictly below it does. On the blank frame the sum is NaN, so it must be tested with isnan and
  // not compared.
  EXPECT_GE(reports[1].matchDistanceSum, reports[1].arrivalThreshold);
  EXPECT_FALSE(reports[1].arrived);
  EXPECT_LT(reports[2].matchDistanceSum, reports[2].arrivalThreshold);
  EXPECT_TRUE(reports[2].arrived);
  EXPECT_EQ(reports[3].segment, 2);
  EXPECT_TRUE(reports[3].arrived);

  const auto& phases = platform.phaseReports();
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_FALSE(phases[0].end);
  EXPECT_TRUE(phases[1].end);
  EXPECT_EQ(phases[1].status, kNavigationDone);
  EXPECT_EQ(phases[1].mode, "ANGLE");
}

TEST_F(NavigationPhase, CompletesAnInterruptedCommitBeforeReading) {
  // The route on disk has one segment; a teach run staged a two-segment route
  // and crashed right after its commit journal was in place.
  writeTaughtRoute(1);
  std::vector<StagedFile> plan;
  {
    // Builds by hand what a teach run leaves behind before its commit: both feature files and the
    // count under staged names, with the old one-segment files still in place. The second
    // milestone image is written straight to its final name and is not part of the plan.
    const fs::path staged = stagedPath(kSegNum).parent_path();
    fs::create_directories(staged);
    RouteWriter writer;
    ASSERT_TRUE(writer.open(stagedPath(kKeyPoints).string(), stagedPath(kDescriptors).string()));
    for (int s = 0; s < 2; ++s) {
      const FeatureSet set = featuresOf(frames_[static_cast<std::size_t>(s)]);
      writer.beginSegment(s);
      for (std::size_t k = 0; k < set.size(); ++k) {
        writer.storeFeature(set.keypoints[k], set.descriptors.ptr<float>(static_cast<int>(k)),
                            kDescriptorLength, static_cast<int>(k));
      }
      writer.endSegment();
    }
    writer.release();
    ASSERT_TRUE(writeSegmentCount(stagedPath(kSegNum).string(), 2));
    cv::Mat grey;
    cv::cvtColor(frames_[1], grey, cv::COLOR_BGR2GRAY);
    ASSERT_TRUE(saveMilestoneImage(milestoneImagePath("MilePointImgs", 1), grey));
    for (const char* f : {kKeyPoints, kDescriptors, kSegNum}) plan.push_back({stagedPath(f), f});
  }
  std::string error;
  struct Crash {};
  EXPECT_THROW(commitRoute(plan, commitJournalPath(kSegNum), error,
                           [](std::size_t renames) {
                             // The hook is called with the number of renames done so far. Throwing
                             // at 0 leaves the journal written and no file moved, so the final
                             // names still hold the one-segment route.
                             if (renames == 0) throw Crash{};
                           }),
               Crash);

  ScriptedPlatform platform;
  script(platform, {frames_[0], frames_[1]});
  EXPECT_EQ(run(platform), kNavigationDone);
  // Without the recovery the run would end after the first frame with a count of 1. Two reports
  // and a count of 2 show that the staged files were moved into place before anything was read,
  // and the journal must be gone afterwards so that the next run does not repeat the commit.
  const auto reported = turns(platform);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[1].segment, 2);
  EXPECT_EQ(reported[1].segmentCount, 2) << "the committed route is the one replayed";
  EXPECT_FALSE(fs::exists(commitJournalPath(kSegNum)));
}

// Every failure: its box, its status, and no window left open.
struct FailureCase {
  std::string name;
  // Writes the route, damages it and scripts the frames, just before the run. It is called from
  // inside a derived test class with a reference to the base fixture, which works because the
  // fixture's members are public; protected ones could not be reached that way.
  std::function<void(NavigationPhase&, ScriptedPlatform&)> arrange;
  std::string mode;
  int status;
  std::string text;
  std::string title;
  // Tells on which side of the window creation the failure lies. A bad segment count is found
  // before the two windows exist, unusable keypoints or descriptors after.
  bool windowsMade;
};

TEST_F(NavigationPhase, EveryFailureShowsItsBoxAndCleansUp) {
  // The cases follow the order of a run: warm-up, segment count, keypoints, descriptors, then the
  // frame loop. Cases that fail before the loop script no route frame, so a phase that went on too
  // far would report status 1 instead.
  const std::vector<FailureCase> cases = {
      {"no warm-up frame",
       [](NavigationPhase&, ScriptedPlatform& p) { p.setFrames(std::vector<cv::Mat>(50)); },
       "ANGLE", kNavigationNoFrame, "Image can't be loaded.", "Image load error", false},
      {"no segment-count file",
       [](NavigationPhase& t, ScriptedPlatform& p) {
         t.writeTaughtRoute(1);
         fs::remove(kSegNum);
         t.script(p, {});
       },
       "ANGLE", kNavigationRouteError, "Can't open file DataLoad/segNum.xml", "File load error",
       false},
      {"segment count zero",
       [](NavigationPhase& t, ScriptedPlatform& p) {
         t.writeTaughtRoute(1);
         ASSERT_TRUE(writeSegmentCount(kSegNum, 0));
         t.script(p, {});
       },
       "ANGLE", kNavigationRouteError, "Number of segment must be greater then zero.",
       "File load error", false},
      {"segment count key missing",
       [](NavigationPhase& t, ScriptedPlatform& p) {
         t.writeTaughtRoute(1);
         // Replaces the count file with one that is well formed but lacks the expected key. The
         // outcome is the message for a count of zero, not the one for an unreadable file. The
         // storage is released before the run so that the file is complete on disk.
         cv::FileStorage f(kSegNum, cv::FileStorage::WRITE);
         f << "segments" << 1;
         f.release();
         t.script(p, {});
       },
       "ANGLE", kNavigationRouteError, "Number of segment must be greater then zero.",
       "File load error", false},
      {"no keypoint file",
       [](NavigationPhase& t, ScriptedPlatform& p) {
         t.writeTaughtRoute(1);
         fs::remove(kKeyPoints);
         t.script(p, {});
       },
       "ANGLE", kNavigationRouteError, "Can't open file DataLoad/keyPoints.xml", "File load error",
       true},
      {"keypoint file is a FIFO",
       [](NavigationPhase& t, ScriptedPlatform& p) {
         t.writeTaughtRoute(1);
         fs::remove(kKeyPoints);
         // Opening a FIFO for reading normally blocks until some process opens it for writing, and
         // here none does. The run must end with the usual error and must not hang. The milestone
         // FIFO below tests the same for images.
         ASSERT_EQ(::mkfifo(kKeyPoints, 0600), 0);
         t.script(p, {});
       },
       "ANGLE", kNavigationRouteError, "Can't open file DataLoad/keyPoints.xml", "File load error",
       true},
      {"no descriptor file",
       [](NavigationPhase& t, ScriptedPlatform& p) {
         t.writeTaughtRoute(1);
         fs::remove(kDescriptors);
         t.script(p, {});
       },
       "ANGLE", kNavigationRouteError, "Can't open file DataLoad/Descriptors.xml",
       "File load error", true},
      // Found before the first frame of the route: the route is read whole.
      {"segment count beyond the stored segments",
       [](NavigationPhase& t, ScriptedPlatform& p) {
         auto& f = t;
         f.writeTaughtRoute(1);
         // The largest int against one stored segment. The count must be refused by comparing it
         // with what the store holds, and the refusal is reported as a keypoint failure because
         // that file is read first.
         ASSERT_TRUE(writeSegmentCount(kSegNum, 2147483647));
         f.script(p, {f.frames_[0]});
       },
       "ANGLE", kNavigationRouteError, "Can't open file DataLoad/keyPoints.xml", "File load error",
       true},
      {"keypoints and descriptors of different counts",
       [](NavigationPhase& t, ScriptedPlatform& p) {
         auto& f = t;
         FeatureSet set = featuresOf(f.frames_[0]);
         FeatureSet fewer = set;
         fewer.keypoints.pop_back();
         writeRoute({set}, {f.frames_[0]}, 1);
         // Makes two feature files that disagree: the full route is written, its descriptor file
         // is put aside, the route with one feature less is written over it, then the full
         // descriptor file is moved back. Each file is valid alone; only their numbers per segment
         // differ by one.
         const std::string descriptors = kDescriptors;
         fs::rename(descriptors, descriptors + ".full");
         writeRoute({fewer}, {f.frames_[0]}, 1);
         fs::rename(descriptors + ".full", descriptors);
         f.script(p, {f.frames_[0]});
       },
       "ANGLE", kNavigationRouteError, "Can't open file DataLoad/Descriptors.xml",
       "File load error", true},
      {"no frame in the loop",
       [](NavigationPhase& t, ScriptedPlatform& p) {
         auto& f = t;
         f.writeTaughtRoute(1);
         // One frame that does not arrive, then nothing, so the failure happens on the second read
         // inside the loop.
         f.script(p, {shifted(f.frames_[0], 20)});
       },
       "ANGLE", kNavigationNoFrame, "Image can't be loaded.", "Image load error", true},
      {"invalid mode",
       [](NavigationPhase& t, ScriptedPlatform& p) {
         auto& f = t;
         f.writeTaughtRoute(1);
         // Mode names are case-sensitive. The frame must be one with at least five pairs, as the
         // wrong name is noticed only when a turn has to be computed.
         f.script(p, {f.frames_[0]});
       },
       "angle", kNavigationModeError, "Selected navigation mode is not valid",
       "Navigation mode error", true},
      {"milestone image of another size",
       [](NavigationPhase& t, ScriptedPlatform& p) {
         auto& f = t;
         f.writeTaughtRoute(1);
         cv::Mat big;
         cv::resize(f.frames_[0], big, cv::Size(640, 480));
         ASSERT_TRUE(saveMilestoneImage(milestoneImagePath("MilePointImgs", 0), big));
         f.script(p, {f.frames_[0]});
       },
       "ANGLE", kNavigationSizeError, "Loaded image size is not valid.", "Size error", true},
      {"milestone image missing",
       [](NavigationPhase& t, ScriptedPlatform& p) {
         auto& f = t;
         f.writeTaughtRoute(1);
         fs::remove(milestoneImagePath("MilePointImgs", 0));
         f.script(p, {f.frames_[0]});
       },
       "ANGLE", kNavigationSizeError, "Loaded image size is not valid.", "Size error", true},
      {"milestone image is a FIFO",
       [](NavigationPhase& t, ScriptedPlatform& p) {
         auto& f = t;
         f.writeTaughtRoute(1);
         fs::remove(milestoneImagePath("MilePointImgs", 0));
         ASSERT_EQ(::mkfifo(milestoneImagePath("MilePointImgs", 0).c_str(), 0600), 0);
         f.script(p, {f.frames_[0]});
       },
       "ANGLE", kNavigationSizeError, "Loaded image size is not valid.", "Size error", true},
      {"milestone image undecodable",
       [](NavigationPhase& t, ScriptedPlatform& p) {
         auto& f = t;
         f.writeTaughtRoute(1);
         std::ofstream(milestoneImagePath("MilePointImgs", 0), std::ios::trunc) << "not a JPEG";
         f.script(p, {f.frames_[0]});
       },
       "ANGLE", kNavigationSizeError, "Loaded image size is not valid.", "Size error", true},
      {"live frame of another size",
       [](NavigationPhase& t, ScriptedPlatform& p) {
         auto& f = t;
         f.writeTaughtRoute(1);
         cv::Mat big;
         cv::resize(f.frames_[0], big, cv::Size(640, 480));
         // The first frame has the right size and does not arrive, so the loop is still running
         // when the larger one comes.
         f.script(p, {shifted(f.frames_[0], 20), big});
       },
       "ANGLE", kNavigationSizeError, "Loaded image size is not valid.", "Size error", true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so leftovers such as a FIFO or an image of the wrong size
    // would decide the next case. Each arrange function builds its store again from nothing.
    for (const char* f : {kKeyPoints, kDescriptors, kSegNum}) fs::remove(f);
    fs::remove_all("MilePointImgs");
    fs::remove_all("MilePointImgs");
    ScriptedPlatform platform;
    c.arrange(*this, platform);
    EXPECT_EQ(run(platform, c.mode), c.status);
    const auto boxes = platform.eventsOf(Kind::Box);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_EQ(boxes[0].title, c.title);
    const bool madeWindows = platform.eventsOf(Kind::NamedWindow).size() > 1;  // besides "INIT"
    EXPECT_EQ(madeWindows, c.windowsMade);
    // Nothing but the window clean-up follows the box.
    const auto& events = platform.events();
    // The box is the last thing the user sees: from there on only window destruction may follow,
    // with no beep, no image and no second box.
    const auto box = std::find_if(events.begin(), events.end(),
                                  [](const auto& e) { return e.kind == Kind::Box; });
    std::set<std::string> destroyed;
    for (auto it = box + 1; it != events.end(); ++it) {
      EXPECT_EQ(it->kind, Kind::Destroy);
      destroyed.insert(it->title);
    }
    // The case without a warm-up frame is left out here, because then "INIT" stays open by
    // contract and the list of open windows is not empty.
    if (c.windowsMade) {
      EXPECT_EQ(destroyed, (std::set<std::string>{"FEATURE CORESPOND", "NAVIGATION"}));
      EXPECT_TRUE(platform.openWindows().empty());
    }
  }
}

TEST_F(NavigationPhase, MilestoneSizeIsCheckedAfterTheTurn) {
  writeTaughtRoute(1);
  cv::Mat big;
  cv::resize(frames_[0], big, cv::Size(640, 480));
  ASSERT_TRUE(saveMilestoneImage(milestoneImagePath("MilePointImgs", 0), big));
  ScriptedPlatform platform;
  script(platform, {frames_[0]});
  EXPECT_EQ(run(platform), kNavigationSizeError);
  // The frame's turn and arrival were decided before the image was loaded.
  EXPECT_EQ(turns(platform).size(), 1u);
  // The live frame matches the recorded features, so it counts as an arrival and beeps although
  // the run then fails. Nothing is shown, because the milestone is checked before either picture
  // is drawn.
  EXPECT_EQ(arrivalBeeps(platform).size(), 1u);
  EXPECT_TRUE(platform.shown("NAVIGATION").empty());
}

TEST_F(NavigationPhase, InvalidModeRunsUntilAFrameHasFivePairs) {
  writeRoute({FeatureSet{}}, {frames_[0]}, 1);
  ScriptedPlatform platform;
  script(platform, {frames_[0], frames_[0]});
  // With no stored feature no frame reaches five pairs, the name is never needed, and ESC ends the
  // run with status 0. The same name on a matching frame gives status 2.
  platform.pressKeyAfterFrame(kWarmUpFrames + 1, platform::kEscapeKey);
  EXPECT_EQ(run(platform, "FORWARD"), kNavigationDone);
  EXPECT_TRUE(platform.eventsOf(Kind::Box).empty());
}

TEST_F(NavigationPhase, QualitativeModeGivesTheFixedTurns) {
  writeTaughtRoute(1);
  ScriptedPlatform platform;
  // A shift of 40 pixels is too far to arrive, so the first two frames stay on the only segment
  // and the third, on the spot, completes it.
  script(platform, {shifted(frames_[0], 40), shifted(frames_[0], -40), frames_[0]});
  EXPECT_EQ(run(platform, "KVALITATIV"), kNavigationDone);
  const auto reported = turns(platform);
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[0].turn, 31);
  EXPECT_EQ(reported[1].turn, -31);
  EXPECT_EQ(reported[2].turn, 0);
}

// --- a route taught by the original build ---------------------------------

// A one-segment route as the original teach phase stored it from OpenCV's own
// SURF of rgb1 (each rounded position once), with rgb1 grey as milestone.
// The "HISTOGRAM" mode on the same routes.
class HistogramMode : public NavigationPhase {
 protected:
  int runHistogram(ScriptedPlatform& platform, double hfovDeg = 60.0) {
    return navigationPhase(platform, kKeyPoints, kDescriptors, kSegNum, &finalTurn_, 300, 0,
                           "HISTOGRAM", hfovDeg);
  }
  // A view of nowhere on the route: blurred noise, full of features.
  static cv::Mat elsewhere(int seed) {
    // The seed fixes the picture, so runs repeat exactly; seed 0 works too, as cv::RNG replaces a
    // zero state. The upper bound 256 is exclusive. The blur turns single-pixel noise into blobs
    // of a size SURF responds to, which makes a view with many features and no match on the route.
    cv::Mat noise(240, 320, CV_8UC3);
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
    return noise;
  }
  // Focal length of a 320-pixel-wide frame through 60 degrees.
  static double focal() { return 160.0 / std::tan(30.0 * 3.14159265358979 / 180.0); }
};

TEST_F(HistogramMode, HoldsASidewaysShiftOfTheViewAndArrivesOnEverySegment) {
  writeTaughtRoute(3);
  ScriptedPlatform platform;
  // The whole route seen 40 px to the right, then 40 px to the left: the
  // shift steers, it never holds the arrival back.
  script(platform, {shifted(frames_[0], 40), shifted(frames_[1], 40), shifted(frames_[2], -40)});
  EXPECT_EQ(runHistogram(platform), kNavigationDone);
  EXPECT_TRUE(platform.eventsOf(Kind::Box).empty());
  const auto reported = turns(platform);
  ASSERT_EQ(reported.size(), 3u);
  // 40 / 277.1 is 0.144, whose arctangent is 8.2 degrees, rounded to 8. The third frame is shifted
  // the other way and must give -8, which is also what finalTurn_ holds at the end.
  const int expectedTurn =
      static_cast<int>(std::lround(std::atan(40.0 / focal()) * 180 / 3.14159265358979));
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reported[i].segment, static_cast<int>(i) + 1);
    EXPECT_EQ(reported[i].mode, "HISTOGRAM");
    EXPECT_TRUE(reported[i].arrived);
    EXPECT_FALSE(reported[i].lost);
    const double sign = i < 2 ? 1.0 : -1.0;
    EXPECT_NEAR(reported[i].shiftPx, sign * 40.0, 2.0);
    EXPECT_EQ(reported[i].turn, static_cast<int>(sign) * expectedTurn);
    EXPECT_GE(reported[i].keptPairs, kMinConsistentPairs);
    EXPECT_GE(reported[i].rawPairs, reported[i].keptPairs);
    // Live and recorded vertical spreads agree on the spot.
    EXPECT_NEAR(reported[i].arrivalThreshold / reported[i].matchDistanceSum, 1.0, 1e-3);
  }
  EXPECT_EQ(arrivalBeeps(platform).size(), 3u);
  EXPECT_EQ(finalTurn_, -expectedTurn);
}

TEST_F(HistogramMode, ReportsLostAfterASecondWithoutTheRouteAndRelocalises) {
  writeTaughtRoute(3);
  ScriptedPlatform platform;
  // Puts the run on a simulated clock, so that the time until the route counts as lost depends on
  // the number of frames and not on the speed of the machine.
  platform.msPerFrameRead = 100.0;
  // Segment 1 on the spot; then 14 frames of somewhere else (features, but
  // no consistent view); then the place of segment 3.
  std::vector<cv::Mat> loop = {frames_[0]};
  for (int i = 0; i < 14; ++i) loop.push_back(elsewhere(i));
  // The view belongs to segment 3 while segment 2 is the current one. Only the search over the
  // whole route can find it, so segment 2 is skipped and gets no beep: two beeps in total.
  loop.push_back(shifted(frames_[2], 10));
  script(platform, loop);
  EXPECT_EQ(runHistogram(platform), kNavigationDone);
  const auto reported = turns(platform);
  ASSERT_EQ(reported.size(), 16u);
  EXPECT_TRUE(reported[0].arrived);
  // The clock runs 100 ms per frame read and 100 ms for the arrival tone.
  const double lastSeenMs = 100.0 * (kWarmUpFrames + 1);
  for (std::size_t i = 1; i <= 14; ++i) {
    SCOPED_TRACE(i);
    // The last consistent frame was read at 102 * 100 = 10200 ms, and its tone then moved the
    // clock by another 100 ms. Foreign frame i is thus judged 100 * i + 100 ms after it: 200 ms
    // for the first, 1500 ms for the fourteenth.
    const double nowMs = 100.0 * (kWarmUpFrames + 1 + static_cast<double>(i)) + 100.0;
    EXPECT_EQ(reported[i].lost, nowMs - lastSeenMs >= kLostAfterMs);
    EXPECT_EQ(reported[i].turn, 0);
    EXPECT_FALSE(reported[i].arrived);
    EXPECT_TRUE(std::isnan(reported[i].shiftPx));
  }
  EXPECT_TRUE(reported[14].lost);
  EXPECT_FALSE(reported[15].lost);
  EXPECT_EQ(reported[15].segment, 3);
  EXPECT_TRUE(reported[15].arrived);
  EXPECT_EQ(arrivalBeeps(platform).size(), 2u);
  // "LOST" replaces "NOT CORRESPONDENCE" at the bottom of the picture.
  const auto shown = platform.shown("NAVIGATION");
  ASSERT_EQ(shown.size(), 16u);
  const cv::Rect bottomText(0, 240 - 80, 320, 60);
  cv::Mat lostText, notCorrespondText;
  // Subtracting the live frame from the shown one leaves just what was drawn over it. Frame 1 is
  // still within the waiting time and carries the longer text; frame 14 is lost.
  cv::absdiff(shown[14](bottomText), loop[14](bottomText), lostText);
  cv::absdiff(shown[1](bottomText), loop[1](bottomText), notCorrespondText);
  const auto textColumns = [](const cv::Mat& diff) {
    cv::Mat grey, columns;
    cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
    // Reduces the area to one row that marks each column with any drawn pixel. Counting those
    // gives the text's extent in columns, which is compared without reading the words.
    cv::reduce(grey > 0, columns, 0, cv::REDUCE_MAX);
    return cv::countNonZero(columns);
  };
  EXPECT_GT(textColumns(lostText), 0);
  EXPECT_LT(textColumns(lostText), textColumns(notCorrespondText)) << "LOST is the shorter text";
}

TEST_F(HistogramMode, TheLogHoldsOneLinePerFrameBetweenThePhaseStartAndEnd) {
  writeTaughtRoute(2);
  ScriptedPlatform inner;
  script(inner, {elsewhere(1), shifted(frames_[0], 40), frames_[1]});
  std::ostringstream out;
  platform::FrameLogPlatform log(inner, out, "run.jsonl", "waymark");
  EXPECT_EQ(
      navigationPhase(log, kKeyPoints, kDescriptors, kSegNum, &finalTurn_, 300, 0, "HISTOGRAM"),
      kNavigationDone);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One line for the start of the phase, three for the frames and one for its end. The warm-up
  // frames leave no line.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(
      lines[0].find("\"event\":\"phase_start\",\"phase\":\"navigation\",\"mode\":\"HISTOGRAM\""),
      std::string::npos);
  const auto reports = inner.frameReports();
  ASSERT_EQ(reports.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Everything after the time is the report itself.
    const std::string json = platform::frameReportJson(reports[i], 0.0);
    EXPECT_NE(lines[1 + i].find(json.substr(json.find(",\"event\""))), std::string::npos)
        << "frame " << i << " line: " << lines[1 + i];
  }
  // The first frame shows nowhere on the route, so its shift is NaN. JSON has no number for that,
  // hence null.
  EXPECT_NE(lines[1].find("\"shift_px\":null"), std::string::npos);
  EXPECT_NE(lines[2].find("\"segment\":1,\"segment_count\":2"), std::string::npos);
  EXPECT_NE(lines[2].find("\"arrived\":true"), std::string::npos);
  EXPECT_NE(lines[4].find("\"event\":\"phase_end\""), std::string::npos);
  EXPECT_NE(lines[4].find("\"status\":0}"), std::string::npos);
}

// Upright features of frames_[order[s]] for segment s, as the teach phase
// writes them beside the route.
void writeUprightFeatures(const std::vector<cv::Mat>& frames, const std::vector<int>& order) {
  // Differs from the route's own features only in the upright flag. order[s] names the frame
  // recorded for segment s, so an order other than 0, 1, 2 produces readable files that describe
  // other places, and a shorter one leaves segments out.
  SurfParams upright = makeSurfParams();
  upright.upright = true;
  RouteWriter writer;
  ASSERT_TRUE(writer.open(fileBeside(kKeyPoints, kUprightKeyPointsName),
                          fileBeside(kKeyPoints, kUprightDescriptorsName)));
  for (std::size_t s = 0; s < order.size(); ++s) {
    FeatureSet set;
    cv::Mat grey;
    extractFeatures(frames[static_cast<std::size_t>(order[s])], grey, upright, set);
    writer.beginSegment(static_cast<int>(s));
    for (std::size_t k = 0; k < set.size(); ++k)
      writer.storeFeature(set.keypoints[k], set.descriptors.ptr<float>(static_cast<int>(k)),
                          kDescriptorLength, static_cast<int>(k));
    writer.endSegment();
  }
  writer.release();
}

TEST_F(HistogramMode, UsesTheUprightFeaturesBesideTheRouteOnlyWhenTheyBelongToIt) {
  writeTaughtRoute(3);
  struct Case {
    const char* what;
    std::vector<int> order;  // frames of the upright segments; empty: no files
    bool used;
  };
  const Case cases[] = {
      {"none", {}, false},
      {"this route's", {0, 1, 2}, true},
      {"another route's (other places)", {2, 1, 0}, false},
      {"too few segments", {0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The files of the case before must go, since their presence alone makes the run look at them.
    fs::remove(fileBeside(kKeyPoints, kUprightKeyPointsName));
    fs::remove(fileBeside(kKeyPoints, kUprightDescriptorsName));
    if (!c.order.empty()) writeUprightFeatures(frames_, c.order);
    ScriptedPlatform platform;
    // The same frames in every case: whether the upright features are taken or refused, the shifts
    // must come out alike, because the route's own features remain to fall back on.
    script(platform, {shifted(frames_[0], 30), frames_[1], shifted(frames_[2], -30)});
    EXPECT_EQ(runHistogram(platform), kNavigationDone);
    const auto reported = turns(platform);
    ASSERT_EQ(reported.size(), 3u);
    EXPECT_NEAR(reported[0].shiftPx, 30.0, 2.0);
    EXPECT_NEAR(reported[2].shiftPx, -30.0, 2.0);
    const bool refused = platform.diagnosticsText().find("upright features") != std::string::npos;
    // A message is expected only when files exist and are not used. Missing files are a normal
    // state and must stay unmentioned. The order 2, 1, 0 is refused as a whole although its middle
    // segment fits.
    EXPECT_EQ(refused, !c.order.empty() && !c.used) << platform.diagnosticsText();
    // Upright features of the very frame: every one of them pairs.
    if (c.used) {
      // The expected number comes from the ordinary extraction, not the upright one, so this holds
      // as long as both find equally many points in the frame.
      EXPECT_EQ(reported[1].keptPairs, static_cast<int>(featuresOf(frames_[1]).size()));
    }
  }
}

TEST_F(HistogramMode, StartsWhereverTheFirstFrameIsOnTheRoute) {
  writeTaughtRoute(3);
  ScriptedPlatform platform;
  script(platform, {shifted(frames_[1], -15), frames_[2]});
  EXPECT_EQ(runHistogram(platform), kNavigationDone);
  const auto reported = turns(platform);
  ASSERT_EQ(reported.size(), 2u);
  // The first segment is chosen by the search, not set to 1, so segment 1 is never replayed. The
  // shift of -15 pixels gives about -3 degrees, and the run goes on to segment 3 from there.
  EXPECT_EQ(reported[0].segment, 2);
  EXPECT_TRUE(reported[0].arrived);
  EXPECT_LT(reported[0].turn, 0);
  EXPECT_EQ(reported[1].segment, 3);
}

TEST_F(HistogramMode, AFieldOfViewOutsideItsRangeEndsWithStatus2BeforeAnythingRuns) {
  writeTaughtRoute(1);
  // Both limits themselves are refused, as the range is strict. NaN needs its own attention: every
  // ordered comparison with it is false, so a test for "too small or too large" would let it
  // through. No frame may have been read, which shows the check comes before the warm-up.
  for (const double hfov : {10.0, 170.0, 5.0, 200.0, std::nan("")}) {
    ScriptedPlatform platform;
    script(platform, {frames_[0]});
    EXPECT_EQ(runHistogram(platform, hfov), kNavigationModeError) << hfov;
    EXPECT_EQ(platform.framesRead(), 0) << hfov;
    ASSERT_EQ(platform.eventsOf(Kind::Box).size(), 1u);
    EXPECT_EQ(platform.eventsOf(Kind::Box)[0].title, "Navigation mode error");
  }
  ScriptedPlatform wide;
  script(wide, {frames_[0]});
  EXPECT_EQ(runHistogram(wide, 169.0), kNavigationDone);
}

class OriginalRoute : public NavigationPhase {
 protected:
  void SetUp() override {
    NavigationPhase::SetUp();
    // A skip or a failed assertion in the base method ends only that method, so it has to be asked
    // for here. Going on without it would write the route into whatever directory the process
    // happened to be in.
    if (IsSkipped() || HasFatalFailure()) return;
    REQUIRE_TESTDATA(reference, testdata::sharedDataDir() / "surf-reference/rgb1-640x480.yml.gz");
    REQUIRE_TESTDATA(rgb1, testdata::sharedDataDir() / "office-route/rgb/rgb1.jpg");
    frame_ = cv::imread(rgb1.string(), cv::IMREAD_COLOR);
    cv::FileStorage store(reference.string(), cv::FileStorage::READ);
    cv::Mat k, d;
    store["keypoints"] >> k;
    store["descriptors"] >> d;
    ASSERT_EQ(k.rows, d.rows);
    ASSERT_GT(k.rows, 0);
    FeatureSet set;
    std::set<std::pair<int, int>> taken;
    std::vector<int> rows;
    // Each row holds the six values of one SurfPoint as doubles, in the order of its fields. Rows
    // are taken in file order, and when two positions round to the same pixel the first one stays:
    // (10.2, 5.1) and (9.8, 4.9) both become (10, 5), so the second is dropped.
    for (int i = 0; i < k.rows; ++i) {
      const SurfPoint p{
          {static_cast<float>(k.at<double>(i, 0)), static_cast<float>(k.at<double>(i, 1))},
          static_cast<int>(k.at<double>(i, 2)),
          static_cast<int>(k.at<double>(i, 3)),
          static_cast<float>(k.at<double>(i, 4)),
          static_cast<float>(k.at<double>(i, 5))};
      if (!taken.insert({cvRound(p.pt.x), cvRound(p.pt.y)}).second) continue;
      set.keypoints.push_back(p);
      // Remembers the source row of each kept point, because the descriptors are still numbered as
      // in the file.
      rows.push_back(i);
    }
    set.descriptors.create(static_cast<int>(rows.size()), kDescriptorLength, CV_32F);
    // Closes the gaps left by dropped points. If rows 0, 2 and 3 were kept, output row 1 takes
    // descriptor row 2, so keypoint r and descriptor r belong together again.
    for (std::size_t r = 0; r < rows.size(); ++r)
      d.row(rows[r]).copyTo(set.descriptors.row(static_cast<int>(r)));
    writeRoute({set}, {frame_}, 1);
  }
  cv::Mat frame_;
};

TEST_F(OriginalRoute, ArrivesOnTheFirstFrameWithTurnZero) {
  ScriptedPlatform platform;
  std::vector<cv::Mat> all(kWarmUpFrames + 1, frame_);
  platform.setFrames(all);
  EXPECT_EQ(run(platform), kNavigationDone);
  ASSERT_EQ(turns(platform).size(), 1u);
  EXPECT_EQ(turns(platform)[0].turn, 0);
  EXPECT_EQ(arrivalBeeps(platform).size(), 1u);
  EXPECT_EQ(finalTurn_, 0);
}

TEST_F(OriginalRoute, TurnsTowardsASidewaysShift) {
  ScriptedPlatform platform;
  std::vector<cv::Mat> all(kWarmUpFrames, frame_);
  // None of the three shifts may arrive, or the single segment would end the run early. The frame
  // on the spot comes last and gives the only beep.
  for (double dx : {30.0, -30.0, 60.0}) all.push_back(shifted(frame_, dx));
  all.push_back(frame_);
  platform.setFrames(all);
  EXPECT_EQ(run(platform), kNavigationDone);
  const auto reported = turns(platform);
  ASSERT_EQ(reported.size(), 4u);
  EXPECT_GT(reported[0].turn, 0);
  EXPECT_LT(reported[1].turn, 0);
  EXPECT_GT(reported[2].turn, reported[0].turn) << "a larger shift turns further";
  EXPECT_EQ(reported[3].turn, 0);
  EXPECT_EQ(arrivalBeeps(platform).size(), 1u);
}

TEST_F(OriginalRoute, ReplaysInHistogramModeWithTheShiftsSign) {
  // A route whose features OpenCV's own SURF wrote (as the original build's
  // teach phase did) needs nothing more for this mode.
  ScriptedPlatform platform;
  std::vector<cv::Mat> all(kWarmUpFrames, frame_);
  all.push_back(shifted(frame_, 40));
  platform.setFrames(all);
  EXPECT_EQ(navigationPhase(platform, kKeyPoints, kDescriptors, kSegNum, &finalTurn_, 300, 0,
                            "HISTOGRAM"),
            kNavigationDone);
  const auto reported = turns(platform);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_TRUE(reported[0].arrived);
  EXPECT_NEAR(reported[0].shiftPx, 40.0, 2.0);
  // The frames are 640 pixels wide here, so the focal length is twice that of the 320-pixel tests
  // and the same 40 pixels make a turn of 4 degrees instead of 8.
  EXPECT_EQ(reported[0].turn, 4);  // atan(40 / 554.3)
}

// The route is read once, before its first frame: what happens to the files
// afterwards does not reach the replay.
TEST_F(NavigationPhase, ReadsTheRouteOnceAtTheStart) {
  writeTaughtRoute(2);
  ScriptedPlatform platform;
  script(platform, {frames_[0], frames_[1]});
  platform.onWaitKey([](int waitIndex) {
    if (waitIndex != kWarmUpFrames) return;  // after the first frame of the route
    // Removes the features and the milestone images while segment 2 is still to come. Its
    // correspondences, its arrival and its picture can then come only from what was read before
    // the first frame.
    fs::remove_all("DataLoad");
    fs::remove_all("MilePointImgs");
  });
  EXPECT_EQ(run(platform), kNavigationDone);
  const auto reported = turns(platform);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[1].segment, 2);
  EXPECT_EQ(arrivalBeeps(platform).size(), 2u);
  EXPECT_EQ(platform.shown("NAVIGATION").size(), 2u);
  EXPECT_TRUE(platform.eventsOf(Kind::Box).empty());
}

// A teach run holds the route for itself: the replay says so and stops.
TEST_F(NavigationPhase, RouteHeldByATeachRunIsNotRead) {
  writeTaughtRoute(1);
  RouteLock teaching;
  std::string error;
  // A timeout of 0 takes the lock at once or fails. It stays held until the end of the test, so
  // the run waits out its time limit for it and then gives up with the message for the count file,
  // the first thing it would have read.
  ASSERT_TRUE(teaching.acquire({"DataLoad", "MilePointImgs"}, RouteLock::Mode::Exclusive, 0, error))
      << error;
  ScriptedPlatform platform;
  script(platform, {frames_[0]});
  EXPECT_EQ(run(platform), kNavigationRouteError);
  const auto boxes = platform.eventsOf(Kind::Box);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Can't open file DataLoad/segNum.xml");
  EXPECT_NE(platform.diagnosticsText().find("in use by another waymark run"), std::string::npos)
      << platform.diagnosticsText();
  // The lock is asked for after the warm-up, so all 101 warm-up frames are read and no route
  // frame.
  EXPECT_EQ(platform.framesRead(), kWarmUpFrames);
}

TEST_F(NavigationPhase, AStopRequestDuringTheWarmUpEndsThePhaseAtOnce) {
  writeTaughtRoute(1);
  ScriptedPlatform platform;
  script(platform, {frames_[0]});
  platform.requestStopAfterFrame(30);
  EXPECT_EQ(run(platform), kNavigationDone);
  // The frame index counts from zero, so a stop after frame 30 means 31 frames read. The ending is
  // a quiet one: no box, no report, and even "INIT" is closed.
  EXPECT_EQ(platform.framesRead(), 31);
  EXPECT_TRUE(platform.eventsOf(Kind::Box).empty());
  EXPECT_TRUE(turns(platform).empty());
  EXPECT_TRUE(platform.openWindows().empty());
}

// Frames above 4096 x 4096 get the size error before anything else is done.
TEST_F(NavigationPhase, FramesAboveTheLargestFrameSizeAreRefused) {
  writeTaughtRoute(1);
  // One side is a single pixel over the limit and the other tiny, so each direction is tested
  // alone and without large buffers. The pixels are never set, as the size alone decides.
  for (const cv::Size size : {cv::Size(kMaxFrameSide + 1, 8), cv::Size(8, kMaxFrameSide + 1)}) {
    SCOPED_TRACE(size);
    ScriptedPlatform platform;
    platform.setFrames(std::vector<cv::Mat>(kWarmUpFrames + 2, cv::Mat(size, CV_8UC3)));
    EXPECT_EQ(run(platform), kNavigationSizeError);
    const auto boxes = platform.eventsOf(Kind::Box);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Loaded image size is not valid.");
    EXPECT_EQ(boxes[0].title, "Size error");
    // The size is known only once the warm-up has run, so exactly its 101 frames are read; the two
    // further ones stay untouched.
    EXPECT_EQ(platform.framesRead(), kWarmUpFrames);
    EXPECT_NE(platform.diagnosticsText().find("larger than the largest frame taken, 4096 x 4096"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace waymark
