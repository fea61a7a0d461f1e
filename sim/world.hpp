// A simulated world for the robot: a flat floor, textured walls, box obstacles,
// the robot's camera and drive, and the scripted path of a teach run.
//
// Worlds are data: a small YAML file read through cv::FileStorage (see
// loadWorld for the keys; sim/worlds/*.yml are the bundled ones). Units are
// metres, seconds and degrees. World coordinates: x and y span the floor, z is
// up; a heading of 0 looks along +x, 90 along +y (counter-clockwise seen from
// above). Turns of the navigators are positive to the right, that is clockwise
// seen from above; turn rates in this file follow the same sign.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace sim {

// An image repeated over a surface, with its mipmap chain for distant surfaces.
struct Texture {
  // levels[0] is the image (CV_8UC3); every next level halves both sides,
  // down to a few texels.
  std::vector<cv::Mat> levels;
  // Metres of surface covered by one copy of the image (width, height).
  cv::Size2d tileM{1.0, 1.0};
};

// Builds a texture from a CV_8UC3 image (not empty) and its tile size in metres.
std::shared_ptr<const Texture> makeTexture(const cv::Mat& image, cv::Size2d tileM);

// The camera on the robot: a pinhole without distortion, no roll.
struct CameraModel {
  int width = 640;                 // pixels
  int height = 480;                // pixels
  double horizontalFovDeg = 60.0;  // full horizontal field of view
  double heightM = 0.25;           // optical centre above the floor
  double pitchDownDeg = 5.0;       // optical axis below the horizontal
  double forwardOffsetM = 0.05;    // optical centre ahead of the robot's centre
};

// The robot: a disc on a unicycle drive.
struct RobotModel {
  double radiusM = 0.15;
  // Forward speed while the navigators steer (repeat and free-floor runs).
  double speedMps = 0.2;
  // Turn rate per degree of reported turn, in (degrees per second) per
  // degree: a turn of T gives a turn rate of turnGain * T degrees per second.
  double turnGain = 1.0;
  // Simulated time between two camera frames, seconds (a 25 fps camera).
  double framePeriodS = 0.04;
};

// Where the robot stands: floor position and heading (radians, see above).
struct Pose {
  double x = 0.0;
  double y = 0.0;
  double heading = 0.0;
};

// One step of the teach run's scripted path.
struct DriveStep {
  double durationS = 0.0;
  double speedMps = 0.0;
  double turnRateDegPerS = 0.0;  // positive to the right (clockwise)
};

// A vertical textured rectangle standing on the floor from `a` to `b`.
// Texture u runs from a to b (starting at uOffsetM), v from the top edge down.
struct WallFace {
  cv::Point2d a;
  cv::Point2d b;
  double heightM = 1.0;
  double uOffsetM = 0.0;
  // A plain band at the foot of the wall (0 for none), like a skirting board.
  double skirtingM = 0.0;
  cv::Vec3b skirtingColour{40, 40, 40};
  std::shared_ptr<const Texture> texture;
  // Brightness factor of the face (faces lit from different sides differ).
  float shade = 1.0f;
};

// A box standing on the floor: a rotated rectangle of sizeM, heightM tall.
struct Box {
  cv::Point2d centre;
  cv::Size2d sizeM{0.3, 0.3};  // along its own x and y axes
  double yawDeg = 0.0;         // rotation of its x axis from the world's x axis
  double heightM = 0.4;
  std::shared_ptr<const Texture> texture;
  // Floor corners, counter-clockwise.
  std::vector<cv::Point2d> corners() const;
};

struct World {
  std::string name;
  CameraModel camera;
  RobotModel robot;
  Pose start;
  cv::Vec3b skyColour{200, 190, 180};  // B, G, R of everything above the walls
  std::shared_ptr<const Texture> floor;
  // Every vertical face: the walls, then four per box.
  std::vector<WallFace> faces;
  std::vector<Box> boxes;
  // Wall segments the robot cannot cross (the boxes are obstacles too).
  std::vector<std::pair<cv::Point2d, cv::Point2d>> wallSegments;
  std::vector<DriveStep> teachPath;
  // A repeat run that has not finished its route ends after this long.
  double repeatTimeLimitS = 60.0;
  // Length of a free-floor run.
  double freeFloorDurationS = 60.0;
  // Textures that could not be loaded and were replaced by procedural ones.
  std::vector<std::string> warnings;

  double teachDurationS() const;
};

// Adds a box: its four side faces and the obstacle.
void addBox(World& world, const Box& box);

// Directory searched for "sample:NAME" textures (Debian's opencv-doc images).
std::string sampleImageDir();

// Reads a world file. Throws std::runtime_error naming the file and the bad
// key when the file cannot be read or a value is out of range.
//
// Keys (all optional except walls or boxes; defaults as in the structs):
//   name: text
//   camera: { width, height, horizontalFovDeg, heightM, pitchDownDeg, forwardOffsetM }
//   robot: { radiusM, speedMps, turnGain, framePeriodS }
//   start: { x, y, headingDeg }
//   sky: [ B, G, R ]
//   floor: { texture: TEXTURE, tileM: [ w, h ] }
//   walls: list of { points: [ x0, y0, x1, y1, ... ] (a polyline, one face per
//          piece, the texture running on across corners), heightM, texture,
//          tileM: [ w, h ], skirtingM, skirtingColour: [ B, G, R ] }
//   boxes: list of { centre: [ x, y ], sizeM: [ w, d ], heightM, yawDeg,
//          texture, tileM }
//   teach: list of { durationS, speedMps, turnDegPerS }
//   repeatTimeLimitS, freeFloorDurationS: seconds
// TEXTURE values: "procedural:KIND[:SEED]" (KIND carpet, blobs, bricks or
// panels; see textures.hpp), "colour:B,G,R", "sample:FILE" (an image of
// sampleImageDir()), or an image path relative to the world file. An image
// that cannot be read is replaced by procedural blobs (seeded by the name)
// and noted in `warnings`.
World loadWorld(const std::string& path);

// The same, from the text of a world file; relative image paths are taken
// relative to `baseDir`. `sourceName` names the text in error messages.
World parseWorld(const std::string& yamlText, const std::string& baseDir,
                 const std::string& sourceName);

}  // namespace sim
