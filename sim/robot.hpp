// The robot's motion: a unicycle (forward speed and turn rate) and a disc body
// that walls and boxes stop.
#pragma once

#include "sim/world.hpp"

namespace sim {

// What the drive is told to do.
struct DriveCommand {
  double speedMps = 0.0;
  double turnRateDegPerS = 0.0;  // positive to the right (clockwise seen from above)
};

// Exact unicycle motion: `dtS` seconds of constant `command` from `pose` (a
// straight line or a circular arc).
Pose drive(const Pose& pose, const DriveCommand& command, double dtS);

// The turn rate a navigator's turn asks for: turnGain * turn degrees per second.
DriveCommand steeredCommand(const RobotModel& robot, int turn);

// The command of a scripted path at time `timeS` after its start; a stop once
// the path is over.
DriveCommand scriptedCommand(const std::vector<DriveStep>& path, double timeS);

// True when a disc of `radiusM` at `position` touches a wall or a box of `world`.
bool collides(const World& world, cv::Point2d position, double radiusM);

// Distance from `point` to the segment a-b.
double distanceToSegment(cv::Point2d point, cv::Point2d a, cv::Point2d b);

// The robot in the world: pose, distance driven and collisions.
class RobotBody {
 public:
  RobotBody(const World& world, const Pose& start);

  // Moves for `dtS` seconds under `command`, in steps of at most 10 ms. A step
  // that would make the body touch an obstacle is cut to its part along the
  // nearest obstacle's surface (the robot scrapes along a wall it meets at a
  // slant) or, when that touches too, to nothing (it stands pressed against
  // it); the heading still turns. Each new contact counts as one collision;
  // the contact lasts until the robot is more than 1 cm clear of every obstacle.
  void move(const DriveCommand& command, double dtS);
  // The same with a command that depends on the time since the start of the
  // scripted path, `pathTimeS` being that time at the start of the move.
  void moveScripted(const std::vector<DriveStep>& path, double pathTimeS, double dtS);

  const Pose& pose() const { return pose_; }
  double distanceDrivenM() const { return distance_; }
  int collisions() const { return collisions_; }
  bool inContact() const { return inContact_; }

 private:
  void step(const DriveCommand& command, double dtS);

  const World& world_;
  Pose pose_;
  double distance_ = 0.0;
  int collisions_ = 0;
  bool inContact_ = false;
};

}  // namespace sim
