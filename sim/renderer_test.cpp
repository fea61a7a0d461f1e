#include "sim/renderer.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>
#include <string>

namespace sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
const cv::Vec3b kSky(250, 200, 200);
const cv::Vec3b kFloorGrey(128, 128, 128);

// 1 cm texels: a white wall 10 m wide and 3 m tall, or a grey floor 10 m square,
// each with one black 10 cm square marker.
cv::Mat markedImage(cv::Size size, cv::Scalar background, cv::Point markerCentre) {
  cv::Mat image(size, CV_8UC3, background);
  cv::rectangle(image, cv::Rect(markerCentre.x - 5, markerCentre.y - 5, 10, 10),
                cv::Scalar(0, 0, 0), cv::FILLED);
  return image;
}

World emptyWorld(double pitchDownDeg, double cameraHeightM) {
  World world;
  world.camera.width = 640;
  world.camera.height = 480;
  world.camera.horizontalFovDeg = 60.0;
  world.camera.heightM = cameraHeightM;
  world.camera.pitchDownDeg = pitchDownDeg;
  world.camera.forwardOffsetM = 0.0;
  world.skyColour = kSky;
  world.floor = makeTexture(cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(128)), {1.0, 1.0});
  return world;
}

// Centroid of the black pixels of a rendered frame.
cv::Point2d darkCentroid(const cv::Mat& frame) {
  cv::Mat grey;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  const cv::Moments m = cv::moments(grey < 60, true);
  EXPECT_GT(m.m00, 20.0) << "marker not visible";
  return {m.m10 / m.m00, m.m01 / m.m00};
}

double focalFor(const World& world) {
  return (world.camera.width / 2.0) / std::tan(world.camera.horizontalFovDeg / 2.0 * kPi / 180.0);
}

struct WallPointCase {
  double pitchDownDeg;
  double lateralM;  // positive to the robot's left
  double heightM;
};

class WallPointLandsOnPixel : public ::testing::TestWithParam<WallPointCase> {};

TEST_P(WallPointLandsOnPixel, AsThePinholeModelSays) {
  const WallPointCase c = GetParam();
  World world = emptyWorld(c.pitchDownDeg, 0.5);
  // A wall 2 m ahead across the view, running from y = 5 to y = -5: texture u
  // = 5 - y, v = 3 - z (metres), one texel per centimetre.
  WallFace wall;
  wall.a = {2.0, 5.0};
  wall.b = {2.0, -5.0};
  wall.heightM = 3.0;
  const cv::Point marker(static_cast<int>(std::lround((5.0 - c.lateralM) * 100)),
                         static_cast<int>(std::lround((3.0 - c.heightM) * 100)));
  wall.texture = makeTexture(markedImage({1000, 300}, cv::Scalar::all(255), marker), {10.0, 3.0});
  world.faces.push_back(wall);

  const Renderer renderer(world);
  cv::Mat frame;
  renderer.render(Pose{0.0, 0.0, 0.0}, frame);

  const double f = focalFor(world);
  const double cx = 319.5;
  const double cy = 239.5;
  const double pitch = c.pitchDownDeg * kPi / 180.0;
  // Camera axes: right, down, forward (pitched down about the right axis).
  const double forward = 2.0, left = c.lateralM, up = c.heightM - 0.5;
  const double zc = forward * std::cos(pitch) - up * std::sin(pitch);
  const double yc = -forward * std::sin(pitch) - up * std::cos(pitch);
  const cv::Point2d expected(cx + f * (-left) / zc, cy + f * yc / zc);
  const cv::Point2d found = darkCentroid(frame);
  EXPECT_NEAR(found.x, expected.x, 0.5);
  EXPECT_NEAR(found.y, expected.y, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Cases, WallPointLandsOnPixel,
                         ::testing::Values(WallPointCase{0.0, 0.0, 0.5},    // image centre
                                           WallPointCase{0.0, 0.3, 0.8},    // up and left
                                           WallPointCase{0.0, -0.5, 0.2},   // down and right
                                           WallPointCase{10.0, 0.0, 0.8},   // pitched down
                                           WallPointCase{-5.0, 0.4, 0.3}),  // pitched up
                         [](const ::testing::TestParamInfo<WallPointCase>& info) {
                           // e.g. "Pitch10_LateralMinus50cm_Height80cm"
                           const auto signed_ = [](int v) {
                             return (v < 0 ? "Minus" : "") + std::to_string(std::abs(v));
                           };
                           const WallPointCase& c = info.param;
                           return "Pitch" + signed_(static_cast<int>(std::lround(c.pitchDownDeg))) +
                                  "_Lateral" +
                                  signed_(static_cast<int>(std::lround(c.lateralM * 100))) +
                                  "cm_Height" +
                                  signed_(static_cast<int>(std::lround(c.heightM * 100))) + "cm";
                         });

TEST(Renderer, HorizonRowFollowsPitch) {
  for (const double pitchDeg : {0.0, 5.0, 12.0, -8.0}) {
    SCOPED_TRACE(pitchDeg);
    const World world = emptyWorld(pitchDeg, 0.25);
    const Renderer renderer(world);
    const double expected = 239.5 - focalFor(world) * std::tan(pitchDeg * kPi / 180.0);
    EXPECT_NEAR(renderer.horizonRow(), expected, 1e-9);
    cv::Mat frame;
    renderer.render(Pose{1.0, 2.0, 0.7}, frame);
    // Rows above the horizon show sky, rows below it floor, in every column.
    const int lastSkyRow = static_cast<int>(std::floor(expected));
    for (const int column : {0, 320, 639}) {
      EXPECT_EQ(frame.at<cv::Vec3b>(lastSkyRow, column), kSky) << "column " << column;
      EXPECT_EQ(frame.at<cv::Vec3b>(lastSkyRow + 1, column), kFloorGrey) << "column " << column;
    }
  }
}

TEST(Renderer, FloorPointAheadLandsOnTheRowOfItsDepressionAngle) {
  for (const double pitchDeg : {0.0, 10.0}) {
    SCOPED_TRACE(pitchDeg);
    World world = emptyWorld(pitchDeg, 0.25);
    // Floor marker at world (2.5, 5.0): texel (250, 500) of a 10 m tile.
    world.floor =
        makeTexture(markedImage({1000, 1000}, cv::Scalar::all(200), {250, 500}), {10.0, 10.0});
    const Renderer renderer(world);
    cv::Mat frame;
    renderer.render(Pose{0.5, 5.0, 0.0}, frame);  // 2 m before the marker
    const double depression = std::atan(0.25 / 2.0) - pitchDeg * kPi / 180.0;
    const cv::Point2d found = darkCentroid(frame);
    EXPECT_NEAR(found.x, 319.5, 0.5);
    EXPECT_NEAR(found.y, 239.5 + focalFor(world) * std::tan(depression), 1.0);
  }
}

TEST(Renderer, NearerSurfacesHideFartherOnes) {
  World world = emptyWorld(0.0, 0.25);
  WallFace wall;
  wall.a = {3.0, 5.0};
  wall.b = {3.0, -5.0};
  wall.heightM = 2.0;
  wall.texture = makeTexture(cv::Mat(8, 8, CV_8UC3, cv::Scalar(0, 255, 0)), {1.0, 1.0});
  world.faces.push_back(wall);
  Box box;
  box.centre = {1.5, 0.0};
  box.sizeM = {0.4, 0.4};
  box.heightM = 0.2;  // below the lens: its top is seen
  box.texture = makeTexture(cv::Mat(8, 8, CV_8UC3, cv::Scalar(0, 0, 200)), {1.0, 1.0});
  addBox(world, box);
  const Renderer renderer(world);
  cv::Mat frame;
  renderer.render(Pose{0.0, 0.0, 0.0}, frame);
  // Straight ahead at lens height: the wall (the box is lower).
  EXPECT_EQ(frame.at<cv::Vec3b>(239, 320), cv::Vec3b(0, 255, 0));
  // Looking down at the box: its front face, then its top, both red.
  const double f = focalFor(world);
  const int frontRow = static_cast<int>(239.5 + f * (0.25 - 0.1) / 1.3);
  const int topRow = static_cast<int>(239.5 + f * (0.25 - 0.2) / 1.5);
  const cv::Vec3b front = frame.at<cv::Vec3b>(frontRow, 320);
  const cv::Vec3b top = frame.at<cv::Vec3b>(topRow, 320);
  EXPECT_GT(front[2], 150);
  EXPECT_EQ(front[1], 0);
  EXPECT_GT(top[2], front[2]);  // the top is lit brighter than the sides
  EXPECT_EQ(top[1], 0);
}

TEST(Renderer, DistantTextureIsFilteredNotAliased) {
  // A fine black-and-white checkerboard far away must render as mid grey
  // (from a coarse mip level), not as a random pick of black and white texels.
  World world = emptyWorld(0.0, 0.25);
  cv::Mat checker(256, 256, CV_8UC3);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      checker.at<cv::Vec3b>(y, x) = ((x + y) % 2) ? cv::Vec3b(255, 255, 255) : cv::Vec3b(0, 0, 0);
  WallFace wall;
  wall.a = {40.0, 50.0};
  wall.b = {40.0, -50.0};
  wall.heightM = 20.0;
  wall.texture = makeTexture(checker, {0.5, 0.5});  // 2 mm texels at 40 m
  world.faces.push_back(wall);
  const Renderer renderer(world);
  cv::Mat frame;
  renderer.render(Pose{0.0, 0.0, 0.0}, frame);
  cv::Mat grey;
  cv::cvtColor(frame(cv::Rect(200, 100, 240, 100)), grey, cv::COLOR_BGR2GRAY);
  cv::Scalar mean, stddev;
  cv::meanStdDev(grey, mean, stddev);
  EXPECT_NEAR(mean[0], 127.5, 10.0);
  EXPECT_LT(stddev[0], 10.0);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

TEST(Renderer, WallsReachingBehindTheLensAreStillDrawnWhereTheyShow) {
  // A wall along the left from 2 m behind to 3 m ahead, and one wholly behind.
  World world = emptyWorld(0.0, 0.25);
  WallFace side;
  side.a = {-2.0, 0.5};
  side.b = {3.0, 0.5};
  side.heightM = 1.0;
  side.texture = makeTexture(cv::Mat(8, 8, CV_8UC3, cv::Scalar(0, 255, 0)), {1.0, 1.0});
  world.faces.push_back(side);
  WallFace behind = side;
  behind.a = {-1.0, -3.0};
  behind.b = {-1.0, 3.0};
  behind.texture = makeTexture(cv::Mat(8, 8, CV_8UC3, cv::Scalar(0, 0, 255)), {1.0, 1.0});
  world.faces.push_back(behind);
  const Renderer renderer(world);
  cv::Mat frame;
  renderer.render(Pose{0.0, 0.0, 0.0}, frame);
  // The left edge at lens height looks 30 degrees left: the side wall is 0.87 m ahead there.
  EXPECT_EQ(frame.at<cv::Vec3b>(239, 0), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(frame.at<cv::Vec3b>(239, 639), kSky);
  cv::Mat red;
  cv::inRange(frame, cv::Scalar(0, 0, 200), cv::Scalar(60, 60, 255), red);
  EXPECT_EQ(cv::countNonZero(red), 0);
}

}  // namespace
}  // namespace sim
