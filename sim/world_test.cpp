/*
 * Feeds world descriptions to the parser as inline YAML and checks the structures that come back.
 * One small world serves two tests, the first reading its plain values and the second the wall and
 * box geometry derived from them. Further tests cover the two kinds of bad input: an unusable
 * texture leaves a usable world with a warning, while a bad value or broken YAML throws. The last
 * tests go through real files and so depend on the source tree and the sample images.
 */
#include "sim/world.hpp"

#include "testing/test_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace sim {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The values given for the camera, robot, walls and box differ from the struct defaults, so a key
// that the parser ignored would fail a check. Left out on purpose for the default checks are
// freeFloorDurationS, the second teach step's speedMps and the wall's tileM.
const char* const kSmallWorld = R"(%YAML:1.0
---
name: small
camera: { width: 320, height: 240, horizontalFovDeg: 70., heightM: 0.3, pitchDownDeg: 8., forwardOffsetM: 0.02 }
robot: { radiusM: 0.2, speedMps: 0.15, turnGain: 2.5, framePeriodS: 0.05 }
start: { x: 1., y: -2., headingDeg: 90. }
sky: [ 10, 20, 30 ]
floor: { texture: "colour:1,2,3", tileM: [ 3., 4. ] }
walls:
  - { points: [ 0., 0., 3., 0., 3., 4. ], heightM: 1.5, texture: "procedural:bricks:7", skirtingM: 0.1, skirtingColour: [ 5, 6, 7 ] }
boxes:
  - { centre: [ 1., 1. ], sizeM: [ 0.2, 0.4 ], heightM: 0.3, yawDeg: 30. }
teach:
  - { durationS: 2., speedMps: 0.1, turnDegPerS: 0. }
  - { durationS: 1.5, turnDegPerS: -20 }
repeatTimeLimitS: 25.
)";

TEST(ParseWorld, ReadsEveryKey) {
  const World world = parseWorld(kSmallWorld, ".", "small.yml");
  EXPECT_EQ(world.name, "small");
  EXPECT_EQ(world.camera.width, 320);
  EXPECT_EQ(world.camera.height, 240);
  EXPECT_DOUBLE_EQ(world.camera.horizontalFovDeg, 70.0);
  EXPECT_DOUBLE_EQ(world.camera.heightM, 0.3);
  EXPECT_DOUBLE_EQ(world.camera.pitchDownDeg, 8.0);
  EXPECT_DOUBLE_EQ(world.camera.forwardOffsetM, 0.02);
  EXPECT_DOUBLE_EQ(world.robot.radiusM, 0.2);
  EXPECT_DOUBLE_EQ(world.robot.speedMps, 0.15);
  EXPECT_DOUBLE_EQ(world.robot.turnGain, 2.5);
  EXPECT_DOUBLE_EQ(world.robot.framePeriodS, 0.05);
  EXPECT_DOUBLE_EQ(world.start.x, 1.0);
  EXPECT_DOUBLE_EQ(world.start.y, -2.0);
  // The file gives degrees and Pose holds radians, so 90 becomes pi / 2; the tolerance allows for
  // rounding in the conversion.
  EXPECT_NEAR(world.start.heading, kPi / 2, 1e-12);
  EXPECT_EQ(world.skyColour, cv::Vec3b(10, 20, 30));
  ASSERT_TRUE(world.floor);
  EXPECT_EQ(world.floor->levels.front().at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
  EXPECT_EQ(world.floor->tileM, cv::Size2d(3.0, 4.0));
  EXPECT_DOUBLE_EQ(world.repeatTimeLimitS, 25.0);
  EXPECT_DOUBLE_EQ(world.freeFloorDurationS, 60.0);  // default
  EXPECT_TRUE(world.warnings.empty());

  ASSERT_EQ(world.teachPath.size(), 2u);
  EXPECT_DOUBLE_EQ(world.teachPath[0].speedMps, 0.1);
  // DriveStep itself defaults to 0, so 0.15 can only have come from the robot's speedMps in the
  // same text.
  EXPECT_DOUBLE_EQ(world.teachPath[1].speedMps, 0.15);  // the robot's speed by default
  EXPECT_DOUBLE_EQ(world.teachPath[1].turnRateDegPerS, -20.0);
  EXPECT_DOUBLE_EQ(world.teachDurationS(), 3.5);
}

TEST(ParseWorld, PolylineWallsAndBoxesBecomeFaces) {
  const World world = parseWorld(kSmallWorld, ".", "small.yml");
  // Two wall pieces, then four box sides.
  ASSERT_EQ(world.faces.size(), 6u);
  // The four box sides are in faces but not here: boxes are kept as obstacles of their own.
  ASSERT_EQ(world.wallSegments.size(), 2u);
  const WallFace& second = world.faces[1];
  EXPECT_EQ(second.a, cv::Point2d(3.0, 0.0));
  EXPECT_EQ(second.b, cv::Point2d(3.0, 4.0));
  // The first piece runs from (0, 0) to (3, 0), so 3 m of texture are used up where this one
  // starts.
  EXPECT_DOUBLE_EQ(second.uOffsetM, 3.0);  // the texture runs on round the corner
  EXPECT_DOUBLE_EQ(second.heightM, 1.5);
  EXPECT_DOUBLE_EQ(second.skirtingM, 0.1);
  EXPECT_EQ(second.skirtingColour, cv::Vec3b(5, 6, 7));
  EXPECT_EQ(second.texture->tileM, cv::Size2d(1.5, 1.5));  // square tiles of the wall's height
  EXPECT_EQ(world.faces[0].texture, second.texture);       // one texture, shared

  ASSERT_EQ(world.boxes.size(), 1u);
  const std::vector<cv::Point2d> corners = world.boxes[0].corners();
  // 0.2 x 0.4 rotated by 30 degrees: the first corner is centre - R (0.1, 0.2).
  const double c = std::cos(kPi / 6), s = std::sin(kPi / 6);
  // With c = 0.866 and s = 0.5 the corner lies at about (1.0134, 0.7768).
  EXPECT_NEAR(corners[0].x, 1.0 - (0.1 * c - 0.2 * s), 1e-12);
  EXPECT_NEAR(corners[0].y, 1.0 - (0.1 * s + 0.2 * c), 1e-12);
  // Box faces follow the two wall faces, side i starting at corner i. The points are compared
  // exactly, so the faces must take their ends from the same arithmetic as corners().
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(world.faces[2 + i].a, corners[i]);
    EXPECT_DOUBLE_EQ(world.faces[2 + i].heightM, 0.3);
  }
}

TEST(ParseWorld, UnreadableImageFallsBackToAProceduralTextureWithAWarning) {
  const World world = parseWorld(R"(%YAML:1.0
---
walls:
  - { points: [ 0., 0., 1., 0. ], texture: "no/such/photo.png" }
  - { points: [ 0., 1., 1., 1. ], texture: "procedural:nonsense" }
)",
                                 "/nonexistent", "w.yml");
  // Warnings come in the order of the walls, and an unknown procedural kind is handled like an
  // unreadable image, not as an error.
  ASSERT_EQ(world.warnings.size(), 2u);
  EXPECT_THAT(world.warnings[0], ::testing::HasSubstr("/nonexistent/no/such/photo.png"));
  EXPECT_THAT(world.warnings[1], ::testing::HasSubstr("procedural:nonsense"));
  for (const WallFace& face : world.faces) {
    ASSERT_TRUE(face.texture);
    EXPECT_FALSE(face.texture->levels.front().empty());
  }
}

TEST(ParseWorld, RejectsBadValuesNamingTheKey) {
  struct Case {
    const char* text;
    const char* mentions;
  };
  // Apart from the first and last, each text has a valid wall, so the error must come from its one
  // bad or missing value and not from the lack of walls. The last is broken YAML with no key to
  // blame, so only the source name is expected.
  const Case cases[] = {
      {"%YAML:1.0\n---\nname: empty\n", "at least one wall or box"},
      {"%YAML:1.0\n---\ncamera: { width: -3 }\nwalls:\n  - { points: [0., 0., 1., 0.] }\n",
       "width"},
      {"%YAML:1.0\n---\nrobot: { framePeriodS: abc }\nwalls:\n  - { points: [0., 0., 1., 0.] }\n",
       "framePeriodS"},
      {"%YAML:1.0\n---\nwalls:\n  - { points: [0., 0., 1.] }\n", "points"},
      {"%YAML:1.0\n---\nwalls:\n  - { points: [0., 0., 1., 0.] }\nboxes:\n  - { sizeM: [1., 1.] "
       "}\n",
       "centre"},
      {"%YAML:1.0\n---\nsky: [ 1, 2, 300 ]\nwalls:\n  - { points: [0., 0., 1., 0.] }\n", "sky"},
      {"%YAML:1.0\n---\nwalls:\n  - { points: [0., 0., 1., 0.] }\nteach:\n  - { speedMps: 1. }\n",
       "durationS"},
      {"walls: [ unclosed\n", "w.yml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseWorld(c.text, ".", "w.yml");
      // Not fatal, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.mentions));
      EXPECT_THAT(e.what(), ::testing::StartsWith("w.yml"));
    }
  }
}

TEST(LoadWorld, MissingFileIsAnError) {
  EXPECT_THROW(loadWorld("/nonexistent/world.yml"), std::runtime_error);
}

TEST(LoadWorld, BundledWorldsLoadWithTheirPhotographs) {
  // Skips the test without the sample images, since a texture replaced for want of its image would
  // add a warning and fail the check below.
  REQUIRE_TESTDATA(samples, testdata::opencvSamplesDir());
  const std::filesystem::path dir = testdata::projectSourceDir() / "sim" / "worlds";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".yml") continue;
    SCOPED_TRACE(entry.path().string());
    const World world = loadWorld(entry.path().string());
    EXPECT_THAT(world.warnings, ::testing::IsEmpty());
    EXPECT_FALSE(world.faces.empty());
    ++count;
  }
  // Without this an empty folder would pass, as the loop would check nothing.
  EXPECT_GE(count, 2);
}

}  // namespace
}  // namespace sim
