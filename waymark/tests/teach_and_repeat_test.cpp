// The two phases together: a route taught by teachPhase from a recorded drive
// is replayed by navigationPhase over the same drive.
#include "platform/scripted_platform.hpp"
#include "testing/test_data.hpp"
#include "waymark/navigate/navigation_phase.hpp"
#include "waymark/route/route_store.hpp"
#include "waymark/teach/teach_phase.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <filesystem>
#include <string>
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

TEST_F(TeachAndRepeat, ReplaysARouteTaughtFromTheSameDrive) {
  REQUIRE_TESTDATA(rgb, testdata::sharedDataDir() / "office-route/rgb");
  std::vector<cv::Mat> drive;
  for (int n = 1; n <= 60; ++n) {
    cv::Mat frame = cv::imread((rgb / ("rgb" + std::to_string(n) + ".jpg")).string());
    ASSERT_FALSE(frame.empty());
    cv::resize(frame, frame, {320, 240}, 0, 0, cv::INTER_AREA);
    drive.push_back(frame);
  }
  std::vector<cv::Mat> frames(kWarmUpFrames, drive.front());
  frames.insert(frames.end(), drive.begin(), drive.end());

  // Teach: 100 ms per frame, so a segment takes about 21 frames; ESC during
  // the third segment ends the route there.
  {
    ScriptedPlatform teach;
    teach.msPerFrameRead = 100.0;
    teach.setFrames(frames);
    teach.pressKeyAfterFrame(kWarmUpFrames + 50, platform::kEscapeKey);
    ASSERT_EQ(teachPhase(teach, kKeyPointsFile, kDescriptorsFile, kSegNumFile, 300, 0), kTeachDone);
    ASSERT_EQ(readSegmentCount(kSegNumFile), std::optional<int>(3));
  }
  // Replay the same drive: every segment is reached, in order, by the frame
  // that was its reference frame at the latest.
  ScriptedPlatform replay;
  replay.setFrames(frames);
  int finalTurn = 0;
  EXPECT_EQ(navigationPhase(replay, kKeyPointsFile, kDescriptorsFile, kSegNumFile, &finalTurn, 300,
                            0, "ANGLE"),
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

}  // namespace
}  // namespace waymark
