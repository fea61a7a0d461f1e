// Renders what the robot's camera sees in a world: one ray per pixel against
// the floor, the walls and the box tops, with bilinear texture sampling from
// the mip level that matches the pixel's footprint.
//
// Image geometry: pixel (column c, row r) has its centre at (c, r); the
// principal point is the image centre ((w - 1) / 2, (h - 1) / 2) and the focal
// length f = (w / 2) / tan(horizontalFov / 2) pixels, the same for both axes.
// The camera is pitched down by pitchDownDeg, so the horizon (the floor's
// vanishing line) lies on row (h - 1) / 2 - f * tan(pitch).
//
// Rows are rendered in parallel (cv::parallel_for_); a Renderer may be used by
// one thread at a time.
#pragma once

#include "sim/world.hpp"

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

namespace sim {

class Renderer {
 public:
  // Renders `world` through its own camera model.
  explicit Renderer(const World& world);
  // Renders `world` through `camera` (a different resolution, say).
  Renderer(const World& world, const CameraModel& camera);

  // Renders the view from the robot at `pose` into `frame` (CV_8UC3, reallocated
  // only when its size or type differs).
  void render(const Pose& pose, cv::Mat& frame) const;

  const CameraModel& camera() const { return camera_; }
  // Row of the horizon (may lie outside the image for a steep pitch).
  double horizonRow() const;
  // Optical centre of the camera in the world for a robot pose (x, y, z).
  cv::Point3d cameraCentre(const Pose& pose) const;

 private:
  const World& world_;
  CameraModel camera_;
  double focal_ = 0.0;
  double cx_ = 0.0;
  double cy_ = 0.0;
  // Per row: forward and up components of the pixel ray (robot frame, unnormalised);
  // per column: its leftward component.
  std::vector<double> rowForward_;
  std::vector<double> rowUp_;
  std::vector<double> columnLeft_;
  // Largest |left / forward| of any pixel ray; 0 when some row looks straight
  // down or backwards (then nothing is culled).
  double maxLateralRatio_ = 0.0;
};

}  // namespace sim
