#include "sim/robot.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace sim {
namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(Drive, StraightAheadAlongTheHeading) {
  const Pose end = drive(Pose{1.0, 2.0, kPi / 2}, DriveCommand{0.5, 0.0}, 2.0);
  EXPECT_NEAR(end.x, 1.0, 1e-12);
  EXPECT_NEAR(end.y, 3.0, 1e-12);
  EXPECT_NEAR(end.heading, kPi / 2, 1e-12);
}

TEST(Drive, PositiveTurnRateTurnsRightOnACircle) {
  // 90 degrees per second for one second at 0.5 m/s: a quarter circle of
  // radius 0.5 / (pi / 2) to the right of the start.
  const double radius = 0.5 / (kPi / 2);
  const Pose right = drive(Pose{0.0, 0.0, 0.0}, DriveCommand{0.5, 90.0}, 1.0);
  EXPECT_NEAR(right.x, radius, 1e-9);
  EXPECT_NEAR(right.y, -radius, 1e-9);
  EXPECT_NEAR(right.heading, -kPi / 2, 1e-12);
  const Pose left = drive(Pose{0.0, 0.0, 0.0}, DriveCommand{0.5, -90.0}, 1.0);
  EXPECT_NEAR(left.x, radius, 1e-9);
  EXPECT_NEAR(left.y, radius, 1e-9);
  EXPECT_NEAR(left.heading, kPi / 2, 1e-12);
}

TEST(Drive, SmallStepsAddUpToTheExactArc) {
  Pose stepped{0.3, -0.2, 0.4};
  for (int i = 0; i < 400; ++i) stepped = drive(stepped, DriveCommand{0.2, 25.0}, 0.01);
  const Pose exact = drive(Pose{0.3, -0.2, 0.4}, DriveCommand{0.2, 25.0}, 4.0);
  EXPECT_NEAR(stepped.x, exact.x, 1e-9);
  EXPECT_NEAR(stepped.y, exact.y, 1e-9);
  EXPECT_NEAR(stepped.heading, exact.heading, 1e-9);
}

TEST(Commands, SteeredTurnRateIsGainTimesTurn) {
  RobotModel robot;
  robot.speedMps = 0.3;
  robot.turnGain = 1.5;
  const DriveCommand command = steeredCommand(robot, -8);
  EXPECT_DOUBLE_EQ(command.speedMps, 0.3);
  EXPECT_DOUBLE_EQ(command.turnRateDegPerS, -12.0);
}

TEST(Commands, ScriptedPathStepsInTurnAndStopsAtItsEnd) {
  const std::vector<DriveStep> path = {{2.0, 0.2, 0.0}, {1.0, 0.1, -15.0}};
  EXPECT_DOUBLE_EQ(scriptedCommand(path, 0.0).speedMps, 0.2);
  EXPECT_DOUBLE_EQ(scriptedCommand(path, 1.999).turnRateDegPerS, 0.0);
  EXPECT_DOUBLE_EQ(scriptedCommand(path, 2.0).speedMps, 0.1);
  EXPECT_DOUBLE_EQ(scriptedCommand(path, 2.5).turnRateDegPerS, -15.0);
  EXPECT_DOUBLE_EQ(scriptedCommand(path, 3.0).speedMps, 0.0);
  EXPECT_DOUBLE_EQ(scriptedCommand(path, 30.0).turnRateDegPerS, 0.0);
}

class RobotBodyTest : public ::testing::Test {
 protected:
  RobotBodyTest() {
    world.robot.radiusM = 0.15;
    world.wallSegments.push_back({{2.0, -5.0}, {2.0, 5.0}});  // a wall across x = 2
    Box box;
    box.centre = {0.0, 2.0};
    box.sizeM = {0.4, 0.4};
    world.boxes.push_back(box);
  }
  World world;
};

TEST_F(RobotBodyTest, StopsAtTheWallAndCountsOneCollisionPerContact) {
  RobotBody robot(world, Pose{0.0, 0.0, 0.0});
  robot.move(DriveCommand{0.5, 0.0}, 10.0);
  // Pressed against the wall: the centre one radius (within one 10 ms step) before it.
  EXPECT_NEAR(robot.pose().x, 2.0 - 0.15, 0.006);
  EXPECT_LT(robot.pose().x, 2.0 - 0.15);
  EXPECT_EQ(robot.collisions(), 1);
  EXPECT_TRUE(robot.inContact());
  EXPECT_NEAR(robot.distanceDrivenM(), robot.pose().x, 1e-9);

  // Backing off ends the contact; driving on into it again is a second one.
  robot.move(DriveCommand{-0.5, 0.0}, 0.5);
  EXPECT_FALSE(robot.inContact());
  robot.move(DriveCommand{0.5, 0.0}, 2.0);
  EXPECT_EQ(robot.collisions(), 2);
}

TEST_F(RobotBodyTest, TurnsInPlaceWhilePressedAgainstAnObstacle) {
  RobotBody robot(world, Pose{0.0, 0.0, kPi / 2});
  robot.move(DriveCommand{0.5, 0.0}, 5.0);  // into the box ahead (its side at y = 1.8)
  EXPECT_EQ(robot.collisions(), 1);
  EXPECT_NEAR(robot.pose().y, 1.8 - 0.15, 0.006);
  const double y = robot.pose().y;
  robot.move(DriveCommand{0.0, 90.0}, 1.0);
  EXPECT_NEAR(robot.pose().heading, 0.0, 1e-9);
  EXPECT_DOUBLE_EQ(robot.pose().y, y);
}

TEST_F(RobotBodyTest, ScrapesAlongAWallMetAtASlant) {
  // 45 degrees to the left of the wall at x = 2: after touching it the robot
  // slides along it in +y at the speed's component along the wall.
  RobotBody robot(world, Pose{1.0, -2.0, kPi / 4});
  robot.move(DriveCommand{0.5, 0.0}, 4.0);
  EXPECT_EQ(robot.collisions(), 1);
  EXPECT_TRUE(robot.inContact());
  EXPECT_NEAR(robot.pose().x, 2.0 - 0.15, 0.006);
  const double touchS = (2.0 - 0.15 - 1.0) / (0.5 * std::cos(kPi / 4));
  const double expectedY =
      -2.0 + 0.5 * std::sin(kPi / 4) * touchS + 0.5 * std::sin(kPi / 4) * (4.0 - touchS);
  EXPECT_NEAR(robot.pose().y, expectedY, 0.01);
  EXPECT_NEAR(robot.distanceDrivenM(), 0.5 * touchS + 0.5 * std::sin(kPi / 4) * (4.0 - touchS),
              0.01);
  // Turning away from the wall ends the contact without a new collision.
  robot.move(DriveCommand{0.0, 180.0}, 1.0);  // now heading away from it
  robot.move(DriveCommand{0.5, 0.0}, 0.5);
  EXPECT_FALSE(robot.inContact());
  EXPECT_EQ(robot.collisions(), 1);
}

TEST_F(RobotBodyTest, ScriptedMoveFollowsThePathAcrossStepBoundaries) {
  const std::vector<DriveStep> path = {{0.5, 0.2, 0.0}, {0.5, 0.2, -90.0}};
  RobotBody robot(world, Pose{0.0, 0.0, 0.0});
  robot.moveScripted(path, 0.0, 0.33);
  robot.moveScripted(path, 0.33, 0.67);
  const Pose expected = drive(drive(Pose{0.0, 0.0, 0.0}, {0.2, 0.0}, 0.5), {0.2, -90.0}, 0.5);
  EXPECT_NEAR(robot.pose().x, expected.x, 1e-9);
  EXPECT_NEAR(robot.pose().y, expected.y, 1e-9);
  EXPECT_NEAR(robot.pose().heading, expected.heading, 1e-9);
}

TEST(Collides, DiscAgainstWallsAndBoxes) {
  World world;
  world.wallSegments.push_back({{0.0, 0.0}, {1.0, 0.0}});
  Box box;
  box.centre = {3.0, 0.0};
  box.sizeM = {1.0, 0.2};
  box.yawDeg = 90.0;  // 0.2 wide along x, 1.0 along y
  world.boxes.push_back(box);
  EXPECT_TRUE(collides(world, {0.5, 0.09}, 0.1));
  EXPECT_FALSE(collides(world, {0.5, 0.11}, 0.1));
  EXPECT_FALSE(collides(world, {1.2, 0.0}, 0.1));   // beyond the wall's end
  EXPECT_TRUE(collides(world, {3.0, 0.45}, 0.01));  // inside the rotated box
  EXPECT_FALSE(collides(world, {3.0 + 0.1 + 0.06, 0.0}, 0.05));
  EXPECT_TRUE(collides(world, {3.0 + 0.1 + 0.04, 0.0}, 0.05));
}

}  // namespace
}  // namespace sim
