// Teach and repeat with the loop closed: the navigation phase's turns steer
// the simulated robot, whose next view depends on them. The world is the
// bundled short corridor at 320 x 240 with procedural textures only.
#include "sim/quiet_platform.hpp"
#include "sim/simulation.hpp"

#include "testing/test_data.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace sim {
namespace {

// Farthest the robot may be from the taught path when it reaches a segment.
constexpr double kArrivalToleranceM = 0.10;

TEST(ClosedLoop, RepeatFromADisplacedStartReachesEverySegmentNearTheTaughtPath) {
  const World world =
      loadWorld((testdata::projectSourceDir() / "sim" / "worlds" / "ci-corridor.yml").string());
  ASSERT_EQ(world.camera.width, 320);
  const Renderer renderer(world);
  std::string dirTemplate = (std::filesystem::temp_directory_path() / "sim-loop-XXXXXX").string();
  ASSERT_NE(mkdtemp(dirTemplate.data()), nullptr);
  const std::filesystem::path routeDir = dirTemplate;
  QuietPlatform quiet;
  const WaymarkRunPlace place{routeDir, 0, 0};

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
  std::filesystem::remove_all(routeDir);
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

}  // namespace
}  // namespace sim
