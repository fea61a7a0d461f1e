/*
 * Checks the simulated platform in a small world with one wall, using a scripted inner platform
 * that records what is forwarded to it. The tests play the part of the simulated program: they
 * open the camera, read frames, report on them and poll for keys, then compare poses, clock and
 * records with values worked out by hand. One frame lasts 40 ms and the robot drives at 0.5 m/s,
 * so an unhindered frame moves it 2 cm. A report has to follow the read it describes, because it
 * is attached to the newest sample.
 */
#include "sim/sim_platform.hpp"

#include "platform/scripted_platform.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
using Kind = platform::ScriptedPlatform::EventKind;

// Gives each test a fresh world and inner platform. Tests create the renderer before the platform
// as locals, which are destroyed in reverse order, so the renderer outlives the platform that
// refers to it.
class SimPlatformTest : public ::testing::Test {
 protected:
  SimPlatformTest() {
    world.camera.width = 64;
    world.camera.height = 48;
    world.robot.speedMps = 0.5;
    world.robot.turnGain = 2.0;
    world.robot.framePeriodS = 0.04;
    world.floor = makeTexture(cv::Mat(8, 8, CV_8UC3, cv::Scalar(90, 90, 90)), {1.0, 1.0});
    // The wall stands across the x axis at x = 10, in the way of a robot that starts at the origin
    // with heading 0.
    WallFace wall;
    wall.a = {10.0, 10.0};
    wall.b = {10.0, -10.0};
    wall.heightM = 2.0;
    wall.texture = makeTexture(cv::Mat(8, 8, CV_8UC3, cv::Scalar(60, 200, 0)), {1.0, 1.0});
    world.faces.push_back(wall);
    world.wallSegments.emplace_back(wall.a, wall.b);
    // Two legs of one second: straight at 0.5 m/s, then on the spot at 45 degrees per second to
    // the right. Together they last 50 frames.
    world.teachPath = {{1.0, 0.5, 0.0}, {1.0, 0.0, 45.0}};
  }

  World world;
  platform::ScriptedPlatform inner;
};

TEST_F(SimPlatformTest, CameraRendersTheRobotsViewForBothSourceNames) {
  const Renderer renderer(world);
  SimPlatform sim(inner, world, renderer, {});
  EXPECT_EQ(sim.openFrameSource("NONE"), nullptr);
  // This camera is dropped at once without a read, so it leaves the clock and the robot untouched.
  ASSERT_NE(sim.openFrameSource("OTHER"), nullptr);
  auto camera = sim.openFrameSource("IP");
  ASSERT_NE(camera, nullptr);
  cv::Mat frame;
  ASSERT_TRUE(camera->read(frame));
  cv::Mat expected;
  renderer.render(Pose{0.5 * 0.04, 0.0, 0.0}, expected);  // one frame period of motion
  ASSERT_EQ(frame.size(), cv::Size(64, 48));
  EXPECT_EQ(cv::norm(frame, expected, cv::NORM_INF), 0.0);
}

TEST_F(SimPlatformTest, ClockAdvancesByFramesSleepsAndTonesOnly) {
  const Renderer renderer(world);
  SimPlatform sim(inner, world, renderer, {});
  auto camera = sim.openFrameSource("IP");
  cv::Mat frame;
  EXPECT_EQ(sim.tickCount(), 0);
  EXPECT_DOUBLE_EQ(sim.tickFrequency(), 1.0);
  camera->read(frame);
  camera->read(frame);
  EXPECT_EQ(sim.tickCount(), 80000);
  sim.sleep(200);
  sim.beep(1000, 100);
  sim.waitKey(0);
  sim.waitKey(50);
  // Two frames of 40 ms, 200 ms of sleep and 100 ms of tone make 380 ms; the two key waits add
  // nothing.
  EXPECT_EQ(sim.tickCount(), 380000);
  // Nothing blocked or sounded on the inner platform.
  EXPECT_TRUE(inner.eventsOf(Kind::Sleep).empty());
  EXPECT_TRUE(inner.eventsOf(Kind::Beep).empty());
  // The robot moved through the sleep and the tone too: 0.38 s at 0.5 m/s by
  // the next frame.
  camera->read(frame);
  // The last read adds its own 40 ms, and with no turn reported the path is straight: 0.42 s at
  // 0.5 m/s is 0.21 m.
  EXPECT_NEAR(sim.robot().pose().x, 0.5 * 0.42, 1e-9);
}

TEST_F(SimPlatformTest, HeldRobotStartsWhenTheWarmUpWindowCloses) {
  const Renderer renderer(world);
  SimRunOptions options;
  options.holdUntilClosed = "INIT";
  SimPlatform sim(inner, world, renderer, options);
  auto camera = sim.openFrameSource("IP");
  cv::Mat frame;
  // The held reads, six with the one below, put the clock at 240 ms, yet none of that time may
  // turn into motion after the release.
  for (int i = 0; i < 5; ++i) camera->read(frame);
  sim.destroyWindow("OTHER WINDOW");
  camera->read(frame);
  EXPECT_DOUBLE_EQ(sim.robot().pose().x, 0.0);
  EXPECT_FALSE(sim.trajectory().back().moving);
  sim.destroyWindow("INIT");
  camera->read(frame);
  camera->read(frame);
  EXPECT_NEAR(sim.robot().pose().x, 2 * 0.04 * 0.5, 1e-9);
  EXPECT_TRUE(sim.trajectory().back().moving);
  EXPECT_EQ(inner.eventsOf(Kind::Destroy).size(), 2u);  // both forwarded
}

TEST_F(SimPlatformTest, ReportedTurnSteersTheRobotAndIsForwarded) {
  const Renderer renderer(world);
  SimPlatform sim(inner, world, renderer, {});
  auto camera = sim.openFrameSource("IP");
  cv::Mat frame;
  // The report below needs a sample to attach to, so one frame is read first; the turn then acts
  // on the following frame.
  camera->read(frame);
  platform::FrameReport report;
  report.turn = 10;
  report.segment = 2;
  report.segmentCount = 5;
  sim.reportFrame(report);
  camera->read(frame);
  // 10 degrees of turn at gain 2: 20 degrees per second to the right, for one frame.
  EXPECT_NEAR(sim.robot().pose().heading, -20.0 * 0.04 * kPi / 180.0, 1e-12);
  ASSERT_EQ(sim.trajectory().size(), 2u);
  EXPECT_EQ(sim.trajectory()[0].turn, 10);
  EXPECT_EQ(sim.trajectory()[0].segment, 2);
  EXPECT_TRUE(sim.trajectory()[0].reported);
  EXPECT_FALSE(sim.trajectory()[1].reported);
  const auto turns = inner.eventsOf(Kind::Turn);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].a, 10);
}

TEST_F(SimPlatformTest, SteeredRunEndsWithEscapeAfterItsTime) {
  const Renderer renderer(world);
  SimRunOptions options;
  options.stopAfterS = 0.1;
  SimPlatform sim(inner, world, renderer, options);
  // Wait 0 is the first key wait; the later ones have no key scripted and give -1.
  inner.pressKeyAtWait(0, 'a');
  auto camera = sim.openFrameSource("IP");
  cv::Mat frame;
  camera->read(frame);
  EXPECT_EQ(sim.waitKey(1), 'a');  // the inner platform's key until then
  camera->read(frame);
  EXPECT_EQ(sim.waitKey(1), -1);
  // The clock stands at 40, 80 and 120 ms after the three reads, so the 100 ms limit is first
  // passed here.
  camera->read(frame);
  EXPECT_EQ(sim.waitKey(1), platform::kEscapeKey);
  EXPECT_EQ(sim.waitKey(1), platform::kEscapeKey);
}

TEST_F(SimPlatformTest, ScriptedRunDrivesThePathThenEndsWithEscape) {
  const Renderer renderer(world);
  SimRunOptions options;
  options.drive = DriveMode::Scripted;
  SimPlatform sim(inner, world, renderer, options);
  auto camera = sim.openFrameSource("IP");
  cv::Mat frame;
  platform::FrameReport report;
  report.turn = -30;
  // Sent before any frame is read, so it also covers a report that finds no sample to fill in.
  sim.reportFrame(report);  // ignored while scripted
  // 49 frames make 1.96 s, one frame short of the 2 s path.
  for (int i = 0; i < 49; ++i) {
    camera->read(frame);
    EXPECT_NE(sim.waitKey(1), platform::kEscapeKey) << "frame " << i;
  }
  camera->read(frame);  // 2.0 s: the path is over
  EXPECT_EQ(sim.waitKey(1), platform::kEscapeKey);
  // 1 s straight at 0.5 m/s, then 1 s turning in place 45 degrees right.
  EXPECT_NEAR(sim.robot().pose().x, 0.5, 1e-9);
  EXPECT_NEAR(sim.robot().pose().y, 0.0, 1e-9);
  EXPECT_NEAR(sim.robot().pose().heading, -kPi / 4, 1e-9);
}

// Builds a navigation report. Without correspondence the match distance sum keeps its default,
// which has to be not-a-number for the counts below to hold. Arrival is set by the flag alone,
// independent of the two distances.
platform::FrameReport navigationFrame(int segment, bool arrived, bool corresponds,
                                      bool lost = false) {
  platform::FrameReport report;
  report.segment = segment;
  report.segmentCount = 10;
  report.arrived = arrived;
  report.lost = lost;
  if (corresponds) {
    report.matchDistanceSum = 40.0;
    report.arrivalThreshold = 50.0;
  }
  return report;
}

TEST_F(SimPlatformTest, ReportedArrivalsAreRecordedWithTheirSegmentAndPose) {
  const Renderer renderer(world);
  SimRunOptions options;
  options.holdUntilClosed = "INIT";
  SimPlatform sim(inner, world, renderer, options);
  auto camera = sim.openFrameSource("IP");
  cv::Mat frame;
  camera->read(frame);
  sim.beep(1000, 5);  // tones say nothing about arrivals
  sim.destroyWindow("INIT");
  // Frame 0 was the held one, so these are frames 1 to 3 and the first arrival falls on frame 3.
  for (int i = 0; i < 3; ++i) camera->read(frame);
  sim.reportFrame(navigationFrame(4, true, true));
  sim.beep(1000, 100);
  camera->read(frame);
  sim.reportFrame(navigationFrame(5, false, true));
  camera->read(frame);
  // An arrival counts even when its report has no correspondence.
  sim.reportFrame(navigationFrame(5, true, false));
  ASSERT_EQ(sim.arrivals().size(), 2u);
  EXPECT_EQ(sim.arrivals()[0].segment, 4);
  EXPECT_EQ(sim.arrivals()[0].frame, 3);
  EXPECT_EQ(sim.arrivals()[1].segment, 5);
  EXPECT_EQ(sim.arrivals()[1].frame, 5);
  EXPECT_DOUBLE_EQ(sim.arrivals()[1].pose.x, sim.trajectory()[5].pose.x);
  EXPECT_EQ(inner.frameReports().size(), 3u);  // all forwarded
}

TEST_F(SimPlatformTest, CountsNavigationFramesReportedWithoutCorrespondenceOrLost) {
  const Renderer renderer(world);
  SimPlatform sim(inner, world, renderer, {});
  auto camera = sim.openFrameSource("IP");
  cv::Mat frame;
  // Frames 0, 3 and 4 lack a correspondence and frame 4 is also lost, so one report can raise both
  // counts.
  const bool corresponds[] = {false, true, true, false, false};
  const bool lost[] = {false, false, false, false, true};
  for (int i = 0; i < 5; ++i) {
    camera->read(frame);
    sim.reportFrame(navigationFrame(1, i == 2, corresponds[i], lost[i]));
  }
  platform::FrameReport teach;
  // It has no match distance sum either, so it would raise the count to 4 if the phase were not
  // checked.
  teach.phase = platform::Phase::Teach;  // not a navigation frame
  sim.reportFrame(teach);
  EXPECT_EQ(sim.framesWithoutCorrespondence(), 3);
  EXPECT_EQ(sim.framesLost(), 1);
  EXPECT_TRUE(sim.trajectory()[4].lost);
  EXPECT_FALSE(sim.trajectory()[3].lost);
}

TEST_F(SimPlatformTest, TeachReferenceFramesAreNotedFromTheReports) {
  const Renderer renderer(world);
  SimPlatform sim(inner, world, renderer, {});
  auto camera = sim.openFrameSource("IP");
  cv::Mat frame;
  platform::FrameReport teach;
  teach.phase = platform::Phase::Teach;
  for (int i = 0; i < 4; ++i) {
    camera->read(frame);
    // Frames 0 and 2 are the references, so the second recorded pose must match sample 2 and not
    // sample 1.
    teach.referenceFrame = i == 0 || i == 2;
    sim.reportFrame(teach);
  }
  sim.console() << "Image Descriptors: 9\n";  // text says nothing
  ASSERT_EQ(sim.referencePoses().size(), 2u);
  EXPECT_DOUBLE_EQ(sim.referencePoses()[0].x, sim.trajectory()[0].pose.x);
  EXPECT_DOUBLE_EQ(sim.referencePoses()[1].x, sim.trajectory()[2].pose.x);
  EXPECT_EQ(inner.consoleText(), "Image Descriptors: 9\n");
}

TEST_F(SimPlatformTest, LostRobotStandsStillAndTheRunEndsAfterItsLostTime) {
  const Renderer renderer(world);
  SimRunOptions options;
  options.stopWhenLostS = 0.2;  // five frames of 40 ms
  SimPlatform sim(inner, world, renderer, options);
  auto camera = sim.openFrameSource("IP");
  cv::Mat frame;
  camera->read(frame);
  platform::FrameReport report = navigationFrame(1, false, true);
  report.turn = 10;
  sim.reportFrame(report);
  camera->read(frame);
  const Pose beforeLost = sim.robot().pose();
  report.lost = true;
  sim.reportFrame(report);  // a lost frame: its turn must not steer either
  // The loss starts at 80 ms. These four reads end at 240 ms, 160 ms into it; the fifth reaches
  // 280 ms and with it the full 0.2 s.
  for (int i = 0; i < 4; ++i) {
    camera->read(frame);
    EXPECT_EQ(sim.robot().pose().x, beforeLost.x);
    EXPECT_EQ(sim.robot().pose().heading, beforeLost.heading);
    EXPECT_EQ(sim.waitKey(1), -1) << "frame " << i;
    sim.reportFrame(report);
  }
  camera->read(frame);
  EXPECT_EQ(sim.waitKey(1), platform::kEscapeKey);
  EXPECT_EQ(sim.stopReason(), "lost");
  report.lost = false;  // found again: it drives on and the count restarts
  sim.reportFrame(report);
  camera->read(frame);
  EXPECT_GT(sim.robot().pose().x, beforeLost.x);
  EXPECT_EQ(sim.stopReason(), "");
}

TEST_F(SimPlatformTest, ConsoleGoesOnOnlyWhenEchoed) {
  const Renderer renderer(world);
  for (const bool echo : {true, false}) {
    SCOPED_TRACE(echo ? "echoed" : "quiet");
    platform::ScriptedPlatform console;
    SimRunOptions options;
    options.echoConsole = echo;
    SimPlatform sim(console, world, renderer, options);
    sim.console() << "START TEACH\n"
                  << "Image Descriptors: " << 12 << "\n"
                  << "Object Descriptors: 3\n"
                  << std::flush;
    EXPECT_EQ(console.consoleText(),
              echo ? "START TEACH\nImage Descriptors: 12\nObject Descriptors: 3\n" : "");
  }
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

TEST_F(SimPlatformTest, SteeredRunEndsWithEscapeWhenStuckAgainstAWall) {
  const Renderer renderer(world);
  SimRunOptions options;
  options.start = Pose{9.7, 0.0, 0.0};  // 0.3 m before the wall, driving at it at 0.5 m/s
  options.stopWhenStuckS = 1.0;
  SimPlatform sim(inner, world, renderer, options);
  auto camera = sim.openFrameSource("IP");
  cv::Mat frame;
  int frames = 0;
  // The frame cap keeps a failing test from looping forever. About 33 frames are expected: 8 until
  // contact and 25 pressed against the wall.
  while (sim.waitKey(1) != platform::kEscapeKey && frames < 200) {
    camera->read(frame);
    ++frames;
  }
  EXPECT_EQ(sim.stopReason(), "stuck");
  // Staying pressed against the wall is one collision, not one for each frame.
  EXPECT_EQ(sim.robot().collisions(), 1);
  // Contact after about 0.3 s (0.15 m to go), then one second pressed against the wall.
  EXPECT_NEAR(frames * world.robot.framePeriodS, 1.3, 0.1);
}

TEST_F(SimPlatformTest, ScrapingAlongAWallIsNotStuck) {
  const Renderer renderer(world);
  SimRunOptions options;
  // The share of the speed along the wall is about 0.5 * sin(0.5) = 0.24 m/s, so the robot gets 5
  // cm further in roughly 0.2 s, well before the 1 s limit.
  options.start = Pose{9.7, 0.0, 0.5};  // at the wall at a slant: it scrapes along in +y
  options.stopWhenStuckS = 1.0;
  SimPlatform sim(inner, world, renderer, options);
  auto camera = sim.openFrameSource("IP");
  cv::Mat frame;
  for (int i = 0; i < 75; ++i) {  // 3 s
    camera->read(frame);
    EXPECT_NE(sim.waitKey(1), platform::kEscapeKey) << "frame " << i;
  }
  EXPECT_TRUE(sim.robot().inContact());
  EXPECT_GT(sim.robot().pose().y, 0.5);
}

TEST_F(SimPlatformTest, OperatorToleranceIsSetOnTheFirstRegistrationOnly) {
  const Renderer renderer(world);
  SimRunOptions options;
  options.tolerance = 40;
  SimPlatform sim(inner, world, renderer, options);
  int tolerancSize = 2;
  sim.createTrackbar("Tolerance", "NAVIGATION", &tolerancSize, 21);
  EXPECT_EQ(tolerancSize, 21);  // clipped to the trackbar's range
  tolerancSize = 7;             // the phase or the user moves it afterwards
  sim.createTrackbar("Tolerance", "NAVIGATION", &tolerancSize, 21);
  EXPECT_EQ(tolerancSize, 7);
  int other = 3;
  sim.createTrackbar("Other", "NAVIGATION", &other, 100);
  EXPECT_EQ(other, 3);
  // Registrations are forwarded whether or not the tolerance was applied.
  EXPECT_EQ(inner.eventsOf(Kind::Trackbar).size(), 3u);
}

}  // namespace
}  // namespace sim
