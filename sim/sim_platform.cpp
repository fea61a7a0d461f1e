/*
 * Runs a program against a simulated robot instead of a real camera and clock. Reading a frame is
 * what drives the simulation: it advances the clock, moves the robot for the time that has passed,
 * renders the view from the new pose and records a sample. The program is then expected to report
 * what it made of that frame; the report fills in the newest sample and sets the turn used at the
 * next read. Stop conditions are worked out on demand from the stored times and reach the program
 * as an escape key from waitKey.
 */
#include "sim/sim_platform.hpp"

#include <algorithm>
#include <cmath>

namespace sim {

// The robot's camera as a frame source.
class SimPlatform::Camera : public platform::FrameSource {
 public:
  explicit Camera(SimPlatform& owner) : owner_(owner) {}
  bool read(cv::Mat& frame) override {
    // Assigning a cv::Mat shares its pixels, so a caller that keeps a frame beyond the next read
    // should clone it.
    owner_.nextFrame(buffer_);
    frame = buffer_;
    return true;
  }

 private:
  SimPlatform& owner_;
  cv::Mat buffer_;
};

SimPlatform::SimPlatform(platform::Platform& inner, const World& world, const Renderer& renderer,
                         SimRunOptions options)
    : ForwardingPlatform(inner),
      world_(world),
      renderer_(renderer),
      options_(std::move(options)),
      robot_(world, options_.start) {
  if (options_.holdUntilClosed.empty()) motionStartUs_ = 0.0;
}

SimPlatform::~SimPlatform() = default;

std::ostream& SimPlatform::console() {
  return options_.echoConsole ? ForwardingPlatform::console() : quietConsole_;
}

std::unique_ptr<platform::FrameSource> SimPlatform::openFrameSource(
    const std::string& captureSource) {
  if (!platform::parseCaptureSource(captureSource)) return nullptr;
  return std::make_unique<Camera>(*this);
}

void SimPlatform::nextFrame(cv::Mat& frame) {
  nowUs_ += world_.robot.framePeriodS * 1e6;
  if (motionStartUs_ >= 0.0) {
    // The step runs from the last frame read, so sleeps and tones in between count as motion; a
    // 200 ms sleep plus a 40 ms frame gives dtS = 0.24.
    const double fromUs = std::max(lastMoveUs_, motionStartUs_);
    const double dtS = (nowUs_ - fromUs) * 1e-6;
    if (dtS > 0.0) {
      if (options_.drive == DriveMode::Scripted)
        robot_.moveScripted(world_.teachPath, (fromUs - motionStartUs_) * 1e-6, dtS);
      else if (!lastLost_)
        robot_.move(steeredCommand(world_.robot, lastTurn_), dtS);
    }
  }
  // Set even while the robot is held or lost, so that it does not make up the standing time in one
  // jump later.
  lastMoveUs_ = nowUs_;
  // Stuck: in contact and within a few centimetres of one spot; scraping
  // along a wall restarts the count.
  const cv::Point2d position(robot_.pose().x, robot_.pose().y);
  if (!robot_.inContact()) {
    contactSinceUs_ = -1.0;
  } else if (contactSinceUs_ < 0.0 ||
             std::hypot(position.x - contactSpot_.x, position.y - contactSpot_.y) > 0.05) {
    // Progress is measured from the spot where the count began, not from the previous frame: at
    // 0.5 m/s a 40 ms frame covers 2 cm, which would look stuck.
    contactSinceUs_ = nowUs_;
    contactSpot_ = position;
  }
  renderer_.render(robot_.pose(), frame);

  TrajectorySample sample;
  sample.frame = framesRead_++;
  sample.timeS = nowUs_ * 1e-6;
  sample.pose = robot_.pose();
  sample.moving = motionStartUs_ >= 0.0;
  trajectory_.push_back(sample);
}

void SimPlatform::destroyWindow(const std::string& title) {
  // Only the first matching close starts the motion; closing a later window of the same title
  // leaves the start time alone.
  if (motionStartUs_ < 0.0 && title == options_.holdUntilClosed) {
    motionStartUs_ = nowUs_;
    lastMoveUs_ = nowUs_;
  }
  inner().destroyWindow(title);
}

bool SimPlatform::stopping() const {
  return !stopReason().empty();
}

std::string SimPlatform::stopReason() const {
  if (motionStartUs_ < 0.0) return {};
  // Compared in microseconds, where frame periods add up exactly.
  const double movingUs = nowUs_ - motionStartUs_ + 0.5;
  // Returning here keeps the steered limits below from applying to a scripted drive.
  if (options_.drive == DriveMode::Scripted)
    return movingUs >= world_.teachDurationS() * 1e6 ? "path done" : "";
  if (options_.stopAfterS > 0.0 && movingUs >= options_.stopAfterS * 1e6) return "time limit";
  if (options_.stopWhenStuckS > 0.0 && contactSinceUs_ >= 0.0 &&
      nowUs_ - contactSinceUs_ + 0.5 >= options_.stopWhenStuckS * 1e6)
    return "stuck";
  if (options_.stopWhenLostS > 0.0 && lostSinceUs_ >= 0.0 &&
      nowUs_ - lostSinceUs_ + 0.5 >= options_.stopWhenLostS * 1e6)
    return "lost";
  return {};
}

void SimPlatform::createTrackbar(const std::string& trackbar, const std::string& window, int* value,
                                 int maxValue) {
  if (!toleranceSet_ && options_.tolerance > 0 && trackbar == "Tolerance" && value != nullptr) {
    *value = std::min(options_.tolerance, maxValue);
    toleranceSet_ = true;
  }
  inner().createTrackbar(trackbar, window, value, maxValue);
}

int SimPlatform::waitKey(int delayMs) {
  // The inner wait runs even when its key is replaced, so the inner platform still sees the call.
  const int key = inner().waitKey(delayMs);
  return stopping() ? platform::kEscapeKey : key;
}

void SimPlatform::beep(int frequencyHz, int durationMs) {
  (void)frequencyHz;
  if (durationMs > 0) nowUs_ += durationMs * 1000.0;
}

void SimPlatform::sleep(int ms) {
  if (ms > 0) nowUs_ += ms * 1000.0;
}

std::int64_t SimPlatform::tickCount() {
  return static_cast<std::int64_t>(std::llround(nowUs_));
}

void SimPlatform::reportFrame(const platform::FrameReport& report) {
  // A teach frame steers nothing: the teach drive is scripted.
  if (report.phase == platform::Phase::Teach) {
    if (report.referenceFrame && !trajectory_.empty())
      referencePoses_.push_back(trajectory_.back().pose);
    inner().reportFrame(report);
    return;
  }
  lastTurn_ = report.turn;
  lastLost_ = report.lost;
  if (!report.lost)
    lostSinceUs_ = -1.0;
  else if (lostSinceUs_ < 0.0)
    lostSinceUs_ = nowUs_;
  if (report.phase == platform::Phase::Navigation) {
    if (report.lost) ++framesLost_;
    if (std::isnan(report.matchDistanceSum)) ++framesWithoutCorrespondence_;
  }
  if (!trajectory_.empty()) {
    TrajectorySample& sample = trajectory_.back();
    sample.turn = report.turn;
    sample.segment = report.segment;
    sample.reported = true;
    sample.lost = report.lost;
    sample.corresponded = !std::isnan(report.matchDistanceSum);
    sample.phaseFrame = report.frame;
    if (report.arrived) arrivals_.push_back({report.segment, sample.frame, sample.pose});
  }
  inner().reportFrame(report);
}

}  // namespace sim
