// The platform of a simulated run: the camera is the robot's rendered view in a
// world, the clock is simulated time, and the turns the run operation reports
// steer the robot. Windows, key waits, boxes and the console go to an inner
// platform (a RealPlatform, headless or not, or a ScriptedPlatform in tests).
//
// Time. The clock (one tick per microsecond) starts at 0 and advances only by
// simulation: one frame period (RobotModel::framePeriodS) per frame read, plus
// the duration of every sleep and tone, which do not block here. Key waits
// take no simulated time. So a run is deterministic whatever the machine's
// speed: the teach phase cuts its segments after 2000 ms of simulated time,
// and a free-floor frame cycle (a frame and a 200 ms sleep) lasts 240 ms of it
// at 25 fps. Between two frame reads the robot moves for the simulated time
// that passed.
//
// Start. A waymark phase reads its warm-up frames (window "INIT") before its
// real work; with `holdUntilClosed` = "INIT" the robot stands still until
// that window is destroyed, then starts moving, as a robot does that is
// started when its program is ready.
//
// Drive. Scripted: the world's teach path, timed from the start of motion.
// Steered: the world's robot speed and a turn rate of turnGain times the turn of
// the last reported frame (0 before the first report). A robot whose program
// reported its last frame as lost stands still until a frame is not lost.
//
// Facts. What the run operation did is read from the frames and phase ends it
// reports (platform::FrameReport): arrivals, teach reference frames, frames
// without correspondence, lost frames.
//
// End. Once the scripted path is over, or `stopAfterS` of motion have passed
// (steered), or the robot has been stuck against an obstacle for
// `stopWhenStuckS` (steered), or it has been lost for `stopWhenLostS`
// (steered), every key wait returns ESC: the teach phase closes its segment
// and saves the route, the navigation phase and the free-floor navigator end
// with status 0. Frame reads never fail.
#pragma once

#include "platform/platform.hpp"
#include "sim/renderer.hpp"
#include "sim/robot.hpp"
#include "sim/world.hpp"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace sim {

enum class DriveMode { Scripted, Steered };

struct SimRunOptions {
  DriveMode drive = DriveMode::Steered;
  Pose start;
  // Title of the window whose destruction starts the motion; empty: the robot
  // moves from the first frame on.
  std::string holdUntilClosed;
  // Steered runs: seconds of motion after which key waits return ESC; <= 0 never.
  double stopAfterS = 0.0;
  // Steered runs: key waits also return ESC once the robot has been pressed
  // against an obstacle for this long without getting more than 5 cm
  // anywhere (scraping along a wall is not stuck); <= 0 never.
  double stopWhenStuckS = 0.0;
  // Steered runs: key waits also return ESC once every frame reported for
  // this long has been lost; <= 0 never.
  double stopWhenLostS = 0.0;
  // When > 0: the value the operator gives the "Tolerance" trackbar as soon
  // as it is created (before the first frame is judged).
  int tolerance = 0;
  // Console lines go on to the inner platform's console; else nowhere.
  bool echoConsole = true;
};

// The robot's state when a frame was rendered.
struct TrajectorySample {
  int frame = 0;       // 0-based frame read
  double timeS = 0.0;  // simulated time of the frame
  Pose pose;
  bool moving = false;  // the robot was released (see Start)
  int turn = 0;         // the turn reported for this frame (0 when none)
  int segment = 0;      // 1-based route segment of that report; 0 for none
  bool reported = false;
  bool lost = false;  // the report said the route is lost
  // The report had a correspondence (a match distance sum: a turn from pairs).
  bool corresponded = false;
  int phaseFrame = 0;  // the report's 1-based frame of the phase's loop
};

// A segment milestone reached during a navigation phase (a frame reported as
// arrived).
struct Arrival {
  int segment = 0;  // 1-based segment that the frame completed
  int frame = 0;
  Pose pose;
};

class SimPlatform : public platform::ForwardingPlatform {
 public:
  // `world` and `renderer` must outlive the platform; the renderer decides the
  // frame size.
  SimPlatform(platform::Platform& inner, const World& world, const Renderer& renderer,
              SimRunOptions options);
  ~SimPlatform() override;

  // "IP" and "OTHER" open the robot's camera; any other name opens nothing.
  std::unique_ptr<platform::FrameSource> openFrameSource(const std::string& captureSource) override;
  void destroyWindow(const std::string& title) override;
  void createTrackbar(const std::string& trackbar, const std::string& window, int* value,
                      int maxValue) override;
  int waitKey(int delayMs) override;
  void beep(int frequencyHz, int durationMs) override;
  void sleep(int ms) override;
  std::int64_t tickCount() override;
  double tickFrequency() override { return 1.0; }
  void reportFrame(const platform::FrameReport& report) override;
  // The inner platform's console, or a stream that drops everything (see
  // SimRunOptions::echoConsole).
  std::ostream& console() override;

  // --- what happened ------------------------------------------------------
  const std::vector<TrajectorySample>& trajectory() const { return trajectory_; }
  const std::vector<Arrival>& arrivals() const { return arrivals_; }
  // Poses of the frames the teach phase reported as segment references.
  const std::vector<Pose>& referencePoses() const { return referencePoses_; }
  // Navigation frames reported without correspondence (no match distance
  // sum: the phase computed no turn from pairs).
  int framesWithoutCorrespondence() const { return framesWithoutCorrespondence_; }
  // Navigation frames reported as lost.
  int framesLost() const { return framesLost_; }
  int framesRead() const { return framesRead_; }
  double simulatedTimeS() const { return nowUs_ * 1e-6; }
  const RobotBody& robot() const { return robot_; }
  bool stopping() const;
  // Why the run was told to stop, once it was: "path done", "time limit",
  // "stuck" or "lost"; empty before.
  std::string stopReason() const;

 private:
  class Camera;
  void nextFrame(cv::Mat& frame);

  const World& world_;
  const Renderer& renderer_;
  SimRunOptions options_;
  RobotBody robot_;
  std::ostream quietConsole_{nullptr};
  double nowUs_ = 0.0;
  double lastMoveUs_ = 0.0;
  double motionStartUs_ = -1.0;   // < 0 while held
  double contactSinceUs_ = -1.0;  // < 0 while free
  cv::Point2d contactSpot_;
  bool toleranceSet_ = false;
  int lastTurn_ = 0;
  bool lastLost_ = false;
  double lostSinceUs_ = -1.0;  // < 0 while not lost
  int framesRead_ = 0;
  int framesWithoutCorrespondence_ = 0;
  int framesLost_ = 0;
  std::vector<TrajectorySample> trajectory_;
  std::vector<Arrival> arrivals_;
  std::vector<Pose> referencePoses_;
};

}  // namespace sim
