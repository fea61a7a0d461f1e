/*
 * Checks the simulation's helpers on hand-made data, then its two program entry points. The first
 * tests feed small poses and trajectories, partly from the shared L-shaped path, into the
 * displacement, distance, summary, CSV and plot functions and compare the results with figures
 * worked out by hand. The later ones run the floor drive on a real world file, and both programs
 * on a path that does not exist. Output goes to string streams and a quiet platform, so the
 * printed text can be compared directly.
 */
#include "sim/simulation.hpp"

#include "platform/quiet_platform.hpp"
#include "sim/plot.hpp"
#include "testing/test_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sim {
namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(DisplacedStart, PositiveOffsetAndYawGoToTheRobotsRight) {
  // Facing +y, the robot's right is +x.
  const Pose start{1.0, 2.0, kPi / 2};
  const Pose moved = displacedStart(start, 0.3, 5.0);
  EXPECT_NEAR(moved.x, 1.3, 1e-12);
  EXPECT_NEAR(moved.y, 2.0, 1e-12);
  EXPECT_NEAR(moved.heading, kPi / 2 - 5.0 * kPi / 180.0, 1e-12);
  const Pose left = displacedStart(Pose{0.0, 0.0, 0.0}, -0.15, -2.0);
  EXPECT_NEAR(left.y, 0.15, 1e-12);
  EXPECT_NEAR(left.heading, 2.0 * kPi / 180.0, 1e-12);
}

std::vector<TrajectorySample> lPath() {
  // Held at the origin, then along x to (2, 0), then up to (2, 2).
  std::vector<TrajectorySample> path;
  const auto add = [&](double x, double y, bool moving) {
    TrajectorySample s;
    s.frame = static_cast<int>(path.size());
    s.pose = {x, y, 0.0};
    s.moving = moving;
    path.push_back(s);
  };
  add(-5.0, -5.0, false);  // a held sample far away: not part of the path
  add(0.0, 0.0, true);
  add(1.0, 0.0, true);
  add(2.0, 0.0, true);
  add(2.0, 2.0, true);
  return path;
}

// The points cover the sideways distance to each leg, the clamp at an end and the filter on moving
// samples. (-0.3, -0.4) lies before the first leg, so its distance is to the corner at the origin:
// a 3-4-5 triangle gives 0.5. (-4.9, -5.0) is only 0.1 from the held sample, yet about 7.0 is
// expected, because that sample must not count. An empty path gives infinity.
TEST(DistanceToPath, NearestPointOfTheMovingPolyline) {
  const std::vector<TrajectorySample> path = lPath();
  EXPECT_NEAR(distanceToPath(path, {0.5, 0.3}), 0.3, 1e-12);
  EXPECT_NEAR(distanceToPath(path, {2.4, 1.0}), 0.4, 1e-12);
  EXPECT_NEAR(distanceToPath(path, {-0.3, -0.4}), 0.5, 1e-12);  // beyond the start
  EXPECT_NEAR(distanceToPath(path, {-4.9, -5.0}), std::hypot(4.9, 5.0), 1e-12);
  EXPECT_TRUE(std::isinf(distanceToPath({}, {0.0, 0.0})));
}

TEST(Summaries, OneFigureALine) {
  RepeatOutcome repeat;
  repeat.segmentCount = 10;
  // The reached count comes from the number of arrivals, while the error line is computed from its
  // own list, so the test fills both. The mean is 0.2625 / 3 = 0.0875, printed as 0.088.
  repeat.arrivals.resize(3);
  repeat.lateralErrorsM = {0.2, 0.05, 0.0125};
  repeat.framesWithoutCorrespondence = 17;
  repeat.framesLost = 5;
  std::ostringstream out;
  printRepeatSummary(out, repeat);
  EXPECT_EQ(out.str(),
            "segments reached 3/10\n"
            "lateral error at arrivals: mean 0.088 m, max 0.200 m, last 0.013 m\n"
            "frames without correspondence 17\n"
            "frames lost 5\n");

  // Without arrivals there is nothing to average, and the line has to read "none".
  RepeatOutcome none;
  none.segmentCount = 4;
  std::ostringstream noneOut;
  printRepeatSummary(noneOut, none);
  EXPECT_EQ(noneOut.str(),
            "segments reached 0/4\nlateral error at arrivals: none\n"
            "frames without correspondence 0\nframes lost 0\n");

  FreeFloorOutcome floor;
  floor.collisions = 2;
  floor.distanceDrivenM = 7.256;
  std::ostringstream floorOut;
  printFreeFloorSummary(floorOut, floor);
  EXPECT_EQ(floorOut.str(), "collisions 2\ndistance driven 7.26 m\n");
}

TEST(TrajectoryCsv, OneLinePerFrameOfEveryRun) {
  // The path has five samples, so with the header and the single sample of the second run seven
  // lines are expected. The held sample is written too, unlike in the distance to the path, and
  // shows moving as 0.
  const std::vector<TrajectorySample> path = lPath();
  std::vector<TrajectorySample> other(1);
  other[0].timeS = 0.04;
  // The heading is stored in radians and written in degrees: pi becomes 180.00.
  other[0].pose = {0.5, -0.25, kPi};
  other[0].moving = true;
  other[0].turn = -7;
  other[0].segment = 3;
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / "sim-trajectory-test.csv";
  ASSERT_TRUE(writeTrajectoryCsv(file.string(), {{"teach", &path}, {"repeat", &other}}));
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Removed before the assertions below, since a failing ASSERT leaves the test at once and would
  // leave the file behind.
  std::filesystem::remove(file);
  ASSERT_EQ(lines.size(), 1u + path.size() + 1u);
  EXPECT_EQ(lines[0], "run,frame,time_s,x_m,y_m,heading_deg,moving,turn,segment");
  EXPECT_EQ(lines[1], "teach,0,0.000,-5.0000,-5.0000,0.00,0,0,0");
  EXPECT_EQ(lines.back(), "repeat,0,0.040,0.5000,-0.2500,180.00,1,-7,3");
  EXPECT_FALSE(writeTrajectoryCsv("/nonexistent/dir/t.csv", {{"teach", &path}}));
}

TEST(AsciiPlot, DrawsWallsBoxesAndTracks) {
  World world;
  world.wallSegments = {{{0.0, 0.0}, {4.0, 0.0}}, {{0.0, 2.0}, {4.0, 2.0}}};
  // The world is built by hand, so each wall has to be entered both as a segment and as a face, as
  // parseWorld does.
  for (const auto& wall : world.wallSegments) {
    WallFace face;
    face.a = wall.first;
    face.b = wall.second;
    world.faces.push_back(face);
  }
  Box box;
  box.centre = {3.0, 1.0};
  box.sizeM = {0.4, 0.4};
  world.boxes.push_back(box);
  world.start = {0.5, 1.0, 0.0};
  std::vector<TrajectorySample> track;
  // 21 samples from x = 0.5 to 2.5, one for each 0.1 m column, so the track appears as an unbroken
  // row of 'o'. It stops short of the box, which starts at x = 2.8.
  for (int i = 0; i <= 20; ++i) {
    TrajectorySample s;
    s.pose = {0.5 + 0.1 * i, 1.0, 0.0};
    s.moving = true;
    track.push_back(s);
  }
  // The last pose is given as a mark as well, which puts the '*' at the end of the track.
  const std::string text = asciiPlot(world, {{"drive", &track, {}, 'o', {track.back().pose}}}, 44);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // 4.4 m by 2.4 m at 0.1 m a column and 0.2 m a line: 12 lines of map.
  ASSERT_GE(lines.size(), 14u);
  EXPECT_THAT(lines[1], ::testing::HasSubstr("##########"));   // the wall at y = 2
  EXPECT_THAT(lines[11], ::testing::HasSubstr("##########"));  // the wall at y = 0
  EXPECT_THAT(lines[6], ::testing::HasSubstr("ooooo"));
  EXPECT_THAT(lines[6], ::testing::HasSubstr("*"));
  EXPECT_THAT(lines[6], ::testing::HasSubstr("B"));
  EXPECT_EQ(lines[6].find('o'), 7u);  // x = 0.5 m is column 7 (0.2 m margin)
  EXPECT_THAT(text, ::testing::HasSubstr("o  drive (* marks)"));
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

TEST(RunFloorsegSimulation, PrintsTheSummaryAndWritesTheTrajectory) {
  const std::filesystem::path csv = std::filesystem::temp_directory_path() / "sim-floorseg-run.csv";
  FloorsegSimulation simulation;
  simulation.worldFile =
      (testdata::projectSourceDir() / "sim" / "worlds" / "ci-corridor.yml").string();
  simulation.debugLevel = 0;
  simulation.durationS = 2.0;
  simulation.trajectoryFile = csv.string();
  platform::QuietPlatform quiet;
  std::ostringstream out, err;
  EXPECT_EQ(runFloorsegSimulation(quiet, simulation, out, err), 0) << err.str();
  // Straight down the empty corridor: 2 s at 0.2 m/s in frame cycles of 0.28 s.
  EXPECT_THAT(out.str(), ::testing::MatchesRegex("collisions 0\ndistance driven 0\\.[0-9]+ m\n"));
  std::ifstream in(csv);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  std::filesystem::remove(csv);
  // 2 s / 0.28 s is a little over 7, hence the lower bound of seven samples.
  EXPECT_GE(lines, 1 + 7);  // header and at least one line per frame cycle
}

TEST(RunSimulations, UnusableWorldFileIsReportedWithStatus2) {
  platform::QuietPlatform quiet;
  std::ostringstream out, err;
  WaymarkSimulation waymark;
  waymark.worldFile = "/nonexistent/world.yml";
  EXPECT_EQ(runWaymarkSimulation(quiet, waymark, out, err), 2);
  EXPECT_THAT(err.str(), ::testing::HasSubstr("/nonexistent/world.yml"));
  FloorsegSimulation floorseg;
  floorseg.worldFile = "/nonexistent/world.yml";
  EXPECT_EQ(runFloorsegSimulation(quiet, floorseg, out, err), 2);
  // Both runs share the stream, so this one check covers both: no summary may appear when the
  // world cannot be loaded.
  EXPECT_TRUE(out.str().empty());
}

}  // namespace
}  // namespace sim
