/*
 * Moves a disc-shaped robot through the world in short steps and resolves contact with walls and
 * boxes. The public moves cut their time into slices and pass each to the private step, which
 * predicts a pose with the exact arc formula, tests it for collision, and then accepts it, slides
 * it along the nearest surface or drops the translation. The contact flag carries over between
 * calls, so a long scrape adds one collision.
 */
#include "sim/robot.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMaxStepS = 0.01;
constexpr double kReleaseClearanceM = 0.01;

bool insideBox(const Box& box, cv::Point2d point) {
  const double yaw = box.yawDeg * kPi / 180.0;
  const cv::Point2d rel = point - box.centre;
  const double lx = rel.x * std::cos(yaw) + rel.y * std::sin(yaw);
  const double ly = -rel.x * std::sin(yaw) + rel.y * std::cos(yaw);
  return std::abs(lx) <= box.sizeM.width / 2 && std::abs(ly) <= box.sizeM.height / 2;
}

}  // namespace

Pose drive(const Pose& pose, const DriveCommand& command, double dtS) {
  // Counter-clockwise rate in radians per second.
  const double omega = -command.turnRateDegPerS * kPi / 180.0;
  Pose next = pose;
  next.heading = pose.heading + omega * dtS;
  // Near zero turn the radius below would divide by almost nothing, so the arc is taken as a
  // straight line.
  if (std::abs(omega * dtS) < 1e-9) {
    next.x += command.speedMps * dtS * std::cos(pose.heading);
    next.y += command.speedMps * dtS * std::sin(pose.heading);
  } else {
    // The radius is signed like speed over omega: 0.5 m/s at 90 degrees per second right gives
    // about -0.318, and one second from heading 0 ends at (0.318, -0.318).
    const double radius = command.speedMps / omega;
    next.x += radius * (std::sin(next.heading) - std::sin(pose.heading));
    next.y -= radius * (std::cos(next.heading) - std::cos(pose.heading));
  }
  return next;
}

DriveCommand steeredCommand(const RobotModel& robot, int turn) {
  return {robot.speedMps, robot.turnGain * turn};
}

DriveCommand scriptedCommand(const std::vector<DriveStep>& path, double timeS) {
  double stepStart = 0.0;
  for (const DriveStep& step : path) {
    // A boundary belongs to the later step: with a first step of 2 s, time 2.0 already yields the
    // second command.
    if (timeS < stepStart + step.durationS) return {step.speedMps, step.turnRateDegPerS};
    stepStart += step.durationS;
  }
  return {};
}

double distanceToSegment(cv::Point2d point, cv::Point2d a, cv::Point2d b) {
  const cv::Point2d ab = b - a;
  const double lengthSq = ab.dot(ab);
  double s = lengthSq > 0.0 ? (point - a).dot(ab) / lengthSq : 0.0;
  s = std::clamp(s, 0.0, 1.0);
  const cv::Point2d nearest = a + ab * s;
  return std::hypot(point.x - nearest.x, point.y - nearest.y);
}

bool collides(const World& world, cv::Point2d position, double radiusM) {
  for (const auto& wall : world.wallSegments)
    if (distanceToSegment(position, wall.first, wall.second) < radiusM) return true;
  for (const Box& box : world.boxes) {
    // A centre deep in a large box can be farther than the radius from all its edges, so the edge
    // tests alone would miss it.
    if (insideBox(box, position)) return true;
    const std::vector<cv::Point2d> corners = box.corners();
    for (int i = 0; i < 4; ++i)
      if (distanceToSegment(position, corners[i], corners[(i + 1) % 4]) < radiusM) return true;
  }
  return false;
}

RobotBody::RobotBody(const World& world, const Pose& start) : world_(world), pose_(start) {}

// Returns the position itself when the world has no obstacles. Boxes count by their outlines only.
cv::Point2d nearestObstaclePoint(const World& world, cv::Point2d position) {
  double best = std::numeric_limits<double>::infinity();
  cv::Point2d nearest = position;
  const auto consider = [&](cv::Point2d a, cv::Point2d b) {
    const cv::Point2d ab = b - a;
    const double lengthSq = ab.dot(ab);
    const double s = lengthSq > 0.0 ? std::clamp((position - a).dot(ab) / lengthSq, 0.0, 1.0) : 0.0;
    const cv::Point2d point = a + ab * s;
    const double distance = std::hypot(position.x - point.x, position.y - point.y);
    if (distance < best) {
      best = distance;
      nearest = point;
    }
  };
  for (const auto& wall : world.wallSegments) consider(wall.first, wall.second);
  for (const Box& box : world.boxes) {
    const std::vector<cv::Point2d> corners = box.corners();
    for (int i = 0; i < 4; ++i) consider(corners[i], corners[(i + 1) % 4]);
  }
  return nearest;
}

void RobotBody::step(const DriveCommand& command, double dtS) {
  Pose next = drive(pose_, command, dtS);
  const double radius = world_.robot.radiusM;
  // Only the end of the step is tested, so the step length limits how far the body moves between
  // checks.
  if (collides(world_, {next.x, next.y}, radius)) {
    if (!inContact_) ++collisions_;
    inContact_ = true;
    // Scrape along the obstacle: keep the part of the move that runs along
    // its surface, drop the part that pushes into it.
    const cv::Point2d here(pose_.x, pose_.y);
    const cv::Point2d away = here - nearestObstaclePoint(world_, here);
    const double awayLength = std::hypot(away.x, away.y);
    cv::Point2d move(next.x - pose_.x, next.y - pose_.y);
    pose_.heading = next.heading;
    // With the centre on the outline there is no direction to push away from, so only the heading
    // changes.
    if (awayLength <= 0.0) return;
    const cv::Point2d normal = away / awayLength;
    // Negative means towards the surface. Move (0.0035, 0.0035) against normal (-1, 0) gives
    // -0.0035, leaving (0, 0.0035).
    const double into = move.dot(normal);
    if (into >= 0.0) return;
    move -= normal * into;
    const cv::Point2d slid = here + move;
    // In a corner the slide may run into a second obstacle; the position then stays put.
    if (collides(world_, slid, radius)) return;
    distance_ += std::hypot(move.x, move.y);
    pose_.x = slid.x;
    pose_.y = slid.y;
    return;
  }
  distance_ += std::hypot(next.x - pose_.x, next.y - pose_.y);
  pose_ = next;
  // A contact ends once the robot has really drawn away; grazing moves along a
  // wall that alternately touch and clear it are one contact, not many.
  if (inContact_) {
    const cv::Point2d here(pose_.x, pose_.y);
    const cv::Point2d nearest = nearestObstaclePoint(world_, here);
    if (std::hypot(here.x - nearest.x, here.y - nearest.y) > radius + kReleaseClearanceM)
      inContact_ = false;
  }
}

void RobotBody::move(const DriveCommand& command, double dtS) {
  // The small threshold stops rounding residue from the subtractions from causing an extra step.
  while (dtS > 1e-12) {
    const double dt = std::min(dtS, kMaxStepS);
    step(command, dt);
    dtS -= dt;
  }
}

void RobotBody::moveScripted(const std::vector<DriveStep>& path, double pathTimeS, double dtS) {
  while (dtS > 1e-12) {
    const double dt = std::min(dtS, kMaxStepS);
    // The command at the middle of the step keeps step boundaries from biasing it.
    step(scriptedCommand(path, pathTimeS + dt / 2), dt);
    pathTimeS += dt;
    dtS -= dt;
  }
}

}  // namespace sim
