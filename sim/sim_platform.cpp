#include "sim/sim_platform.hpp"

#include <algorithm>
#include <cmath>

namespace sim {

// The robot's camera as a frame source.
class SimPlatform::Camera : public platform::FrameSource {
 public:
  explicit Camera(SimPlatform& owner) : owner_(owner) {}
  bool read(cv::Mat& frame) override {
    owner_.nextFrame(buffer_);
    frame = buffer_;
    return true;
  }

 private:
  SimPlatform& owner_;
  cv::Mat buffer_;
};

// Passes console output on and hands every complete line to the platform.
class SimPlatform::ConsoleWatch : public std::streambuf {
 public:
  ConsoleWatch(SimPlatform& owner, std::ostream& target) : owner_(owner), target_(target) {}

 protected:
  int overflow(int ch) override {
    if (ch == traits_type::eof()) return traits_type::not_eof(ch);
    target_.put(static_cast<char>(ch));
    if (ch == '\n') {
      owner_.consoleLine(line_);
      line_.clear();
    } else {
      line_.push_back(static_cast<char>(ch));
    }
    return ch;
  }
  int sync() override {
    target_.flush();
    return 0;
  }

 private:
  SimPlatform& owner_;
  std::ostream& target_;
  std::string line_;
};

SimPlatform::SimPlatform(platform::Platform& inner, const World& world, const Renderer& renderer,
                         SimRunOptions options)
    : ForwardingPlatform(inner),
      world_(world),
      renderer_(renderer),
      options_(std::move(options)),
      robot_(world, options_.start) {
  if (options_.holdUntilClosed.empty()) motionStartUs_ = 0.0;
  consoleWatch_ = std::make_unique<ConsoleWatch>(*this, inner.console());
  console_ = std::make_unique<std::ostream>(consoleWatch_.get());
}

SimPlatform::~SimPlatform() = default;

std::unique_ptr<platform::FrameSource> SimPlatform::openFrameSource(
    const std::string& captureSource) {
  if (captureSource != "IP" && captureSource != "OTHER") return nullptr;
  return std::make_unique<Camera>(*this);
}

void SimPlatform::nextFrame(cv::Mat& frame) {
  nowUs_ += world_.robot.framePeriodS * 1e6;
  if (motionStartUs_ >= 0.0) {
    const double fromUs = std::max(lastMoveUs_, motionStartUs_);
    const double dtS = (nowUs_ - fromUs) * 1e-6;
    if (dtS > 0.0) {
      if (options_.drive == DriveMode::Scripted)
        robot_.moveScripted(world_.teachPath, (fromUs - motionStartUs_) * 1e-6, dtS);
      else
        robot_.move(steeredCommand(world_.robot, lastTurn_), dtS);
    }
  }
  lastMoveUs_ = nowUs_;
  // Stuck: in contact and within a few centimetres of one spot; scraping
  // along a wall restarts the count.
  const cv::Point2d position(robot_.pose().x, robot_.pose().y);
  if (!robot_.inContact()) {
    contactSinceUs_ = -1.0;
  } else if (contactSinceUs_ < 0.0 ||
             std::hypot(position.x - contactSpot_.x, position.y - contactSpot_.y) > 0.05) {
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
  arrivalThisFrame_ = false;
}

void SimPlatform::showImage(const std::string& title, const cv::Mat& image) {
  if (title == "NAVIGATION" && !arrivalThisFrame_ && !showsArrivalBar(image))
    ++framesWithoutCorrespondence_;
  inner().showImage(title, image);
}

void SimPlatform::destroyWindow(const std::string& title) {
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
  if (options_.drive == DriveMode::Scripted)
    return movingUs >= world_.teachDurationS() * 1e6 ? "path done" : "";
  if (options_.stopAfterS > 0.0 && movingUs >= options_.stopAfterS * 1e6) return "time limit";
  if (options_.stopWhenStuckS > 0.0 && contactSinceUs_ >= 0.0 &&
      nowUs_ - contactSinceUs_ + 0.5 >= options_.stopWhenStuckS * 1e6)
    return "stuck";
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
  const int key = inner().waitKey(delayMs);
  return stopping() ? platform::kEscapeKey : key;
}

void SimPlatform::beep(int frequencyHz, int durationMs) {
  // After the warm-up the only tone is the navigation phase's arrival beep.
  if (motionStartUs_ >= 0.0 && !trajectory_.empty()) {
    arrivals_.push_back({static_cast<int>(arrivals_.size()) + 1, trajectory_.back().frame,
                         trajectory_.back().pose});
    arrivalThisFrame_ = true;
  }
  (void)frequencyHz;
  if (durationMs > 0) nowUs_ += durationMs * 1000.0;
}

void SimPlatform::sleep(int ms) {
  if (ms > 0) nowUs_ += ms * 1000.0;
}

std::int64_t SimPlatform::tickCount() {
  return static_cast<std::int64_t>(std::llround(nowUs_));
}

std::ostream& SimPlatform::console() {
  return *console_;
}

void SimPlatform::consoleLine(const std::string& line) {
  static const std::string kReference = "Image Descriptors:";
  if (line.compare(0, kReference.size(), kReference) == 0 && !trajectory_.empty())
    referencePoses_.push_back(trajectory_.back().pose);
}

void SimPlatform::reportFrame(const platform::FrameReport& report) {
  // A teach frame steers nothing: the teach drive is scripted.
  if (report.phase == platform::Phase::Teach) {
    inner().reportFrame(report);
    return;
  }
  lastTurn_ = report.turn;
  if (!trajectory_.empty()) {
    TrajectorySample& sample = trajectory_.back();
    sample.turn = report.turn;
    sample.segment = report.segment;
    sample.reported = true;
  }
  inner().reportFrame(report);
}

bool showsArrivalBar(const cv::Mat& navigationImage) {
  if (navigationImage.empty() || navigationImage.type() != CV_8UC3) return false;
  const int w = navigationImage.cols;
  const int h = navigationImage.rows;
  cv::Rect bar(w - w / 8, h / 40, w / 10, h - 20);
  bar &= cv::Rect(0, 0, w, h);
  if (bar.empty()) return false;
  for (int y = bar.y; y < bar.y + bar.height; ++y) {
    const cv::Vec3b* row = navigationImage.ptr<cv::Vec3b>(y);
    for (int x = bar.x; x < bar.x + bar.width; ++x)
      if (row[x][0] != 0) return false;
  }
  return true;
}

}  // namespace sim
