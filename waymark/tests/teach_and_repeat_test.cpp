// The two phases together: a route taught by teachPhase from a recorded drive
// is replayed by navigationPhase over the same drive.
#include "platform/scripted_platform.hpp"
#include "testing/test_data.hpp"
#include "waymark/features/matcher.hpp"
#include "waymark/navigate/histogram_navigator.hpp"
#include "waymark/navigate/navigation_phase.hpp"
#include "waymark/route/route_store.hpp"
#include "waymark/teach/teach_phase.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace waymark {
namespace {

namespace fs = std::filesystem;
using platform::ScriptedPlatform;
using Kind = ScriptedPlatform::EventKind;

constexpr int kWarmUpFrames = 101;  // "IP" source

class TeachAndRepeat : public ::testing::Test {
 public:
  void SetUp() override {
    previous_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("waymark-teach-repeat-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    if (!previous_.empty()) fs::current_path(previous_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path previous_, dir_;
};

// The office drive (at 320 x 240 unless told otherwise): 101 warm-up frames of its first frame,
// then its 60 frames.
std::vector<cv::Mat> officeDrive(const fs::path& rgb, cv::Size size = {320, 240}) {
  std::vector<cv::Mat> drive;
  for (int n = 1; n <= 60; ++n) {
    cv::Mat frame = cv::imread((rgb / ("rgb" + std::to_string(n) + ".jpg")).string());
    if (frame.empty()) return {};
    if (frame.size() != size) cv::resize(frame, frame, size, 0, 0, cv::INTER_AREA);
    drive.push_back(frame);
  }
  std::vector<cv::Mat> frames(kWarmUpFrames, drive.front());
  frames.insert(frames.end(), drive.begin(), drive.end());
  return frames;
}

// Teach: 100 ms per frame, so a segment takes about 21 frames; ESC during the
// third segment ends the route there.
void teachThreeSegments(const std::vector<cv::Mat>& frames, Matcher matcher) {
  ScriptedPlatform teach;
  teach.msPerFrameRead = 100.0;
  teach.setFrames(frames);
  teach.pressKeyAfterFrame(kWarmUpFrames + 50, platform::kEscapeKey);
  ASSERT_EQ(teachPhase(teach, kKeyPointsFile, kDescriptorsFile, kSegNumFile, 300, 0, matcher),
            kTeachDone);
  ASSERT_EQ(readSegmentCount(kSegNumFile), std::optional<int>(3));
}

class TeachAndRepeatWith : public TeachAndRepeat, public ::testing::WithParamInterface<Matcher> {};

TEST_P(TeachAndRepeatWith, ReplaysARouteTaughtFromTheSameDrive) {
  REQUIRE_TESTDATA(rgb, testdata::sharedDataDir() / "office-route/rgb");
  const std::vector<cv::Mat> frames = officeDrive(rgb);
  ASSERT_FALSE(frames.empty());
  teachThreeSegments(frames, GetParam());

  // Replay the same drive: every segment is reached, in order, by the frame
  // that was its reference frame at the latest.
  ScriptedPlatform replay;
  replay.setFrames(frames);
  int finalTurn = 0;
  EXPECT_EQ(navigationPhase(replay, kKeyPointsFile, kDescriptorsFile, kSegNumFile, &finalTurn, 300,
                            0, "ANGLE", kDefaultHfovDeg, GetParam()),
            kNavigationDone);
  const auto turns = replay.eventsOf(Kind::Turn);
  ASSERT_FALSE(turns.empty());
  EXPECT_EQ(turns.back().b, 3) << "last segment reached";
  int arrivals = 0;
  for (const auto& e : replay.eventsOf(Kind::Beep)) arrivals += e.b == 100 ? 1 : 0;
  EXPECT_EQ(arrivals, 3);
  EXPECT_LE(replay.framesRead(), kWarmUpFrames + 50);
  EXPECT_TRUE(replay.eventsOf(Kind::Box).empty());
}

INSTANTIATE_TEST_SUITE_P(Matchers, TeachAndRepeatWith,
                         ::testing::Values(Matcher::kKdTree, Matcher::kFlann, Matcher::kExact),
                         [](const auto& info) { return std::string(matcherName(info.param)); });

// Our searches depend on nothing but the descriptors: two replays of the same
// route give the same turns frame by frame, whatever the process did before
// (FLANN's trees follow cv::theRNG(), moved here between the runs: with this
// route and these two states they give other turns, which also shows that the
// choice of matcher reaches the phase).
TEST_F(TeachAndRepeat, ReplaysWithOurMatchersGiveTheSameTurnsEveryTime) {
  REQUIRE_TESTDATA(rgb, testdata::sharedDataDir() / "office-route/rgb");
  const std::vector<cv::Mat> frames = officeDrive(rgb, {640, 480});
  ASSERT_FALSE(frames.empty());
  teachThreeSegments(frames, kDefaultMatcher);
  auto replay = [&](Matcher matcher, std::uint64_t rngState) {
    cv::theRNG().state = rngState;
    ScriptedPlatform platform;
    platform.setFrames(frames);
    int finalTurn = 0;
    navigationPhase(platform, kKeyPointsFile, kDescriptorsFile, kSegNumFile, &finalTurn, 300, 0,
                    "ANGLE", kDefaultHfovDeg, matcher);
    std::vector<std::pair<int, int>> turns;
    for (const auto& e : platform.eventsOf(Kind::Turn)) turns.emplace_back(e.a, e.b);
    return turns;
  };
  const auto exact = replay(Matcher::kExact, 1);
  const auto kdTree = replay(Matcher::kKdTree, 1);
  ASSERT_GT(exact.size(), 10u);
  EXPECT_EQ(replay(Matcher::kExact, 987654321), exact);
  EXPECT_EQ(replay(Matcher::kKdTree, 987654321), kdTree);
  EXPECT_NE(replay(Matcher::kFlann, 1), replay(Matcher::kFlann, 987654321));
}

// The replay reads the whole route when it starts: a teach run that commits a
// new route meanwhile does not switch the replay to it.
TEST_F(TeachAndRepeat, ATeachRunDuringAReplayDoesNotSwitchIt) {
  REQUIRE_TESTDATA(rgb, testdata::sharedDataDir() / "office-route/rgb");
  std::vector<cv::Mat> frames;
  for (int n = 1; n <= 60; ++n) {
    cv::Mat frame = cv::imread((rgb / ("rgb" + std::to_string(n) + ".jpg")).string());
    ASSERT_FALSE(frame.empty());
    cv::resize(frame, frame, {320, 240}, 0, 0, cv::INTER_AREA);
    frames.push_back(frame);
  }
  frames.insert(frames.begin(), kWarmUpFrames, frames.front());
  const auto teachRoute = [&frames](int escAfter) {
    ScriptedPlatform teach;
    teach.msPerFrameRead = 100.0;
    teach.setFrames(frames);
    teach.pressKeyAfterFrame(kWarmUpFrames + escAfter, platform::kEscapeKey);
    return teachPhase(teach, kKeyPointsFile, kDescriptorsFile, kSegNumFile, 300, 0);
  };
  ASSERT_EQ(teachRoute(50), kTeachDone);  // three segments
  ASSERT_EQ(readSegmentCount(kSegNumFile), std::optional<int>(3));

  ScriptedPlatform replay;
  replay.setFrames(frames);
  int teachStatus = -1;
  replay.onWaitKey([&](int waitIndex) {
    if (waitIndex == kWarmUpFrames + 2) teachStatus = teachRoute(2);  // one segment
  });
  int finalTurn = 0;
  EXPECT_EQ(navigationPhase(replay, kKeyPointsFile, kDescriptorsFile, kSegNumFile, &finalTurn, 300,
                            0, "ANGLE"),
            kNavigationDone);
  EXPECT_EQ(teachStatus, kTeachDone);
  EXPECT_EQ(readSegmentCount(kSegNumFile), std::optional<int>(1));
  const auto reports = replay.frameReports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().segment, 3);
  for (const auto& report : reports) EXPECT_EQ(report.segmentCount, 3);
  int arrivals = 0;
  for (const auto& e : replay.eventsOf(Kind::Beep)) arrivals += e.b == 100 ? 1 : 0;
  EXPECT_EQ(arrivals, 3);
  EXPECT_TRUE(replay.eventsOf(Kind::Box).empty());
}

}  // namespace
}  // namespace waymark
