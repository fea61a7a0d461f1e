// Teach and repeat with the loop closed: the navigation phase's turns steer
// the simulated robot, whose next view depends on them. The world is the
// bundled short corridor at 320 x 240 with procedural textures only.
#include "platform/quiet_platform.hpp"
#include "sim/simulation.hpp"

#include "testing/test_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace sim {
namespace {

// Farthest the robot may be from the taught path when it reaches a segment.
constexpr double kArrivalToleranceM = 0.10;

// Each test teaches and repeats in a route directory of its own, removed
// however the test ends.
class ClosedLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dirTemplate = (std::filesystem::temp_directory_path() / "sim-loop-XXXXXX").string();
    ASSERT_NE(mkdtemp(dirTemplate.data()), nullptr);
    routeDir_ = dirTemplate;
  }
  void TearDown() override {
    if (!routeDir_.empty()) std::filesystem::remove_all(routeDir_);
  }
  WaymarkRunPlace place() const { return {routeDir_, 0, 0}; }

 private:
  std::filesystem::path routeDir_;
};

TEST_F(ClosedLoop, RepeatFromADisplacedStartReachesEverySegmentNearTheTaughtPath) {
  const World world =
      loadWorld((testdata::projectSourceDir() / "sim" / "worlds" / "ci-corridor.yml").string());
  ASSERT_EQ(world.camera.width, 320);
  const Renderer renderer(world);
  platform::QuietPlatform quiet;
  const WaymarkRunPlace place = this->place();

  const TeachOutcome taught = teachRoute(quiet, world, renderer, place);
  ASSERT_EQ(taught.status, 0) << quiet.consoleText();
  ASSERT_GE(taught.segments(), 3);
  // The taught path is the scripted one: straight ahead first.
  EXPECT_NEAR(taught.referencePoses[1].y, 0.0, 1e-6);
  EXPECT_GT(taught.referencePoses[1].x, 0.3);

  // 5 cm to the right of the taught start, turned 2 degrees to the right.
  RepeatSettings settings;
  settings.offsetM = 0.05;
  settings.yawDeg = 2.0;
  const RepeatOutcome repeated = repeatRoute(quiet, world, renderer, place, taught, settings);
  EXPECT_EQ(repeated.status, 0) << quiet.consoleText();
  EXPECT_EQ(repeated.endReason, "route done");
  EXPECT_EQ(repeated.segmentsReached(), taught.segments());
  ASSERT_FALSE(repeated.lateralErrorsM.empty());
  for (std::size_t i = 0; i < repeated.lateralErrorsM.size(); ++i)
    EXPECT_LT(repeated.lateralErrorsM[i], kArrivalToleranceM) << "segment " << i + 1;
  // The route was done well before the time limit, and the robot drove it.
  EXPECT_LT(repeated.trajectory.back().timeS, world.repeatTimeLimitS);
  EXPECT_GT(repeated.arrivals.back().pose.x, taught.referencePoses.back().x - 0.3);
}

// The bundled corridor (2 m wide, a 60 degree bend) seen at 320 x 240, repeated
// in the "HISTOGRAM" mode from a start 0.5 m to the right and turned 10
// degrees: every segment is reached, the robot comes back to the taught path
// (within 5 cm by the last arrival), and the arrivals fall on the reference
// poses rather than before them.
TEST_F(ClosedLoop, HistogramModeFromHalfAMetreBesideThePathReachesEverySegment) {
  World world =
      loadWorld((testdata::projectSourceDir() / "sim" / "worlds" / "corridor.yml").string());
  world.camera.width = 320;
  world.camera.height = 240;
  const Renderer renderer(world);
  platform::QuietPlatform quiet;
  const WaymarkRunPlace place = this->place();
  const TeachOutcome taught = teachRoute(quiet, world, renderer, place);
  ASSERT_EQ(taught.status, 0) << quiet.consoleText();
  ASSERT_EQ(taught.segments(), 10);

  RepeatSettings settings;
  settings.offsetM = 0.5;
  settings.yawDeg = 10.0;
  settings.navigationMode = "HISTOGRAM";
  const RepeatOutcome repeated = repeatRoute(quiet, world, renderer, place, taught, settings);
  EXPECT_EQ(repeated.status, 0) << quiet.consoleText();
  EXPECT_EQ(repeated.endReason, "route done");
  EXPECT_EQ(repeated.framesLost, 0);
  ASSERT_EQ(repeated.segmentsReached(), 10);
  for (std::size_t k = 0; k < repeated.arrivals.size(); ++k) {
    SCOPED_TRACE(k);
    const Arrival& arrival = repeated.arrivals[k];
    EXPECT_EQ(arrival.segment, static_cast<int>(k) + 1);
    // Along the reference heading the arrival lies within a few centimetres
    // of the reference pose, whatever the sideways distance.
    const Pose& reference = taught.referencePoses[k];
    const double along = (arrival.pose.x - reference.x) * std::cos(reference.heading) +
                         (arrival.pose.y - reference.y) * std::sin(reference.heading);
    EXPECT_LT(std::fabs(along), 0.08);
  }
  // The robot is back on the taught path by the last arrival (0.5 m off at
  // the start).
  EXPECT_LT(repeated.lateralErrorsM.back(), 0.05);
}

}  // namespace
}  // namespace sim
