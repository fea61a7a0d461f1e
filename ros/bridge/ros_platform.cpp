/*
 * Connects a run to ROS topics across two threads. The subscription callback stores each converted
 * image in latest_; the run takes the newest through Source::read, which also records the times
 * that reportFrame later copies into the status message. Velocity commands come from both the run
 * and the watchdog timer, so they share driveMutex_ and the flag driveNonZero_. A stop request
 * only sets a flag, which key waits and the wait for a first image look at. runPhase wraps the
 * whole run and publishes its end.
 */
#include "ros/bridge/ros_platform.hpp"

#include <robot_camera_msgs/FrameStatus.h>
#include <sensor_msgs/image_encodings.h>
#include <std_msgs/Header.h>
#include <std_msgs/Int32.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <streambuf>
#include <utility>

namespace rosbridge {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Subscriber queue: the callback only stores the newest frame, so a short
// queue loses nothing while the reader keeps up and never holds old frames.
constexpr std::uint32_t kImageQueue = 10;

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

}  // namespace

// With speed 0.2 and gain 1, a turn of 90 gives linear.x 0.2 and angular.z about -1.571, a right
// turn. A turn of 0 gives -0.0, which still compares equal to zero in publishDrive.
geometry_msgs::Twist driveCommand(int turnDegrees, const DriveLaw& law) {
  geometry_msgs::Twist command;
  command.linear.x = law.speed;
  command.angular.z = -law.gain * static_cast<double>(turnDegrees) * kPi / 180.0;
  return command;
}

// Console lines of the run, one ROS log message per line.
class RosPlatform::LineLog : public std::streambuf {
 public:
  explicit LineLog(ros::console::levels::Level level) : level_(level) {}
  ~LineLog() override { flushLine(); }

 protected:
  // The buffer has no put area, so characters arrive here one by one. Text without a newline stays
  // in line_ until one comes or the log is destroyed; flushing the stream does not emit it.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    if (ch == '\n') {
      flushLine();
    } else {
      line_.push_back(ch);
    }
    return c;
  }

 private:
  void flushLine() {
    // Empty lines are dropped: "a", a blank line and "b" make two log messages.
    if (line_.empty()) return;
    // The text goes through "%s" so that a percent sign in it is not taken as a format.
    ROS_LOG(level_, ROSCONSOLE_DEFAULT_NAME, "%s", line_.c_str());
    line_.clear();
  }

  ros::console::levels::Level level_;
  std::string line_;
};

// Reads frames from the subscription, newest first.
class RosPlatform::Source : public platform::FrameSource {
 public:
  explicit Source(RosPlatform& owner) : owner_(owner) {}

  bool read(cv::Mat& frame) override {
    // The stop check matters only before the first image. After that, a stop does not cut the wait
    // short; the silence limit does, at most frameTimeoutS after the latest arrival.
    auto image = owner_.latest_.takeNewer(&seen_, seconds(owner_.options_.frameTimeoutS),
                                          seconds(owner_.options_.firstFrameTimeoutS),
                                          [this] { return owner_.stopRequested(); });
    if (!image) {
      ROS_WARN("no image on %s for %.1f s: the frame source is lost",
               owner_.imageSubscriber_.getTopic().c_str(), owner_.options_.frameTimeoutS);
      owner_.publishZeroDrive();
      return false;
    }
    // Replacing current_ releases the previous image. The Mat handed out below shares its pixels
    // with current_, so a caller that needs a frame after the next read must clone it.
    current_ = std::move(*image);
    owner_.frameStamp_ = current_->header.stamp;
    owner_.frameTaken_ = ros::Time::now();
    owner_.takenPublisher_.publish(current_->header);
    frame = current_->image;
    return true;
  }

 private:
  RosPlatform& owner_;
  // Starts at 0 in each Source, so a newly opened one first returns the image already stored, if
  // there is one, even when an earlier Source took it.
  std::uint64_t seen_ = 0;
  cv_bridge::CvImageConstPtr current_;  // keeps the returned frame's buffer alive
};

RosPlatform::RosPlatform(ros::NodeHandle& node, ros::NodeHandle& privateNode,
                         platform::RealPlatform& windows, RosPlatformOptions options)
    : ForwardingPlatform(windows),
      windows_(windows),
      options_(std::move(options)),
      transport_(node),
      lineLog_(std::make_unique<LineLog>(options_.verbose ? ros::console::levels::Info
                                                          : ros::console::levels::Debug)),
      console_(std::make_unique<std::ostream>(lineLog_.get())),
      diagnosticsLog_(std::make_unique<LineLog>(ros::console::levels::Warn)),
      diagnostics_(std::make_unique<std::ostream>(diagnosticsLog_.get())) {
  // Set from the options so that an END message names the right phase even if the run fails before
  // it reports its start.
  phase_ = options_.phase;
  imageSubscriber_ = transport_.subscribe("image", kImageQueue, &RosPlatform::onImage, this);
  takenPublisher_ = node.advertise<std_msgs::Header>("image_taken", 10);
  turnPublisher_ = node.advertise<std_msgs::Int32>("turn", 10);
  // Left empty when driving is off. publishDrive and publishZeroDrive then return early, and
  // driveNonZero_ stays false, which keeps onWatchdog from publishing on it.
  if (options_.publishDrive) drivePublisher_ = node.advertise<geometry_msgs::Twist>("cmd_vel", 10);
  // Latched: a subscriber that connects late still receives the latest status message.
  statusPublisher_ = node.advertise<robot_camera_msgs::FrameStatus>("status", 10, true);
  stopService_ = privateNode.advertiseService("stop", &RosPlatform::onStop, this);
  // A wall timer keeps ticking when simulated time stands still. With the default limit of 2 s and
  // this period of 0.1 s, a moving robot is told to stop about 2.1 s after the last image, even
  // while the run is busy and not reading.
  watchdog_ = node.createWallTimer(ros::WallDuration(0.1),
                                   [this](const ros::WallTimerEvent&) { onWatchdog(); });
}

RosPlatform::~RosPlatform() {
  // The timer must stop before the members go: driveMutex_ is declared after watchdog_ and so is
  // destroyed before it.
  watchdog_.stop();
  imageSubscriber_.shutdown();
}

void RosPlatform::onImage(const sensor_msgs::ImageConstPtr& image) {
  try {
    // Shares the message's buffer when it is already BGR8 and converts it otherwise. An image that
    // fails to convert is not put, so it does not count as an arrival and the silence keeps
    // growing.
    latest_.put(cv_bridge::toCvShare(image, sensor_msgs::image_encodings::BGR8));
  } catch (const cv_bridge::Exception& e) {
    ROS_ERROR_THROTTLE(5.0, "image of encoding %s dropped: %s", image->encoding.c_str(), e.what());
  }
}

void RosPlatform::onWatchdog() {
  const auto since = latest_.sinceLastPut();
  // Before the first image there is nothing to stop, since publishDrive sends only zero until one
  // has arrived.
  if (!since || *since < seconds(options_.frameTimeoutS)) return;
  std::lock_guard<std::mutex> lock(driveMutex_);
  // Makes the zero command go out once per silence instead of at every tick.
  if (!driveNonZero_) return;
  ROS_WARN("no image for %.1f s: cmd_vel set to zero", options_.frameTimeoutS);
  drivePublisher_.publish(geometry_msgs::Twist());
  driveNonZero_ = false;
}

bool RosPlatform::onStop(std_srvs::Trigger::Request&, std_srvs::Trigger::Response& response) {
  requestStop();
  response.success = true;
  response.message = "the run ends at its next key wait";
  return true;
}

void RosPlatform::requestStop() {
  // Nothing resets the flag, so a stop holds for the rest of this platform's life.
  stopRequested_ = true;
}

bool RosPlatform::stopRequested() const {
  return stopRequested_.load() || windows_.stopRequested();
}

// The source keeps a reference to this platform and must not outlive it.
std::unique_ptr<platform::FrameSource> RosPlatform::openFrameSource(const std::string&) {
  return std::make_unique<Source>(*this);
}

int RosPlatform::waitKey(int delayMs) {
  // The real wait comes first, so a stop that arrives during it is seen at once; the escape key
  // then replaces whatever key was pressed.
  const int key = ForwardingPlatform::waitKey(delayMs);
  return stopRequested() ? platform::kEscapeKey : key;
}

void RosPlatform::messageBox(const std::string& text, const std::string& title) {
  // Kept because runPhase uses the latest box as the reason when a failed run gives none.
  lastBox_ = title + ": " + text;
  ROS_ERROR("%s", lastBox_.c_str());
}

void RosPlatform::beep(int, int) {}

std::ostream& RosPlatform::console() {
  return *console_;
}

void RosPlatform::publishDrive(const geometry_msgs::Twist& command) {
  if (!options_.publishDrive) return;
  std::lock_guard<std::mutex> lock(driveMutex_);
  // Checked under driveMutex_, so a command decided after the images stopped cannot undo the
  // watchdog's zero. This nests the lock inside latest_ within driveMutex_; code that runs with
  // the inner one held, such as the stop check passed to takeNewer, must not take driveMutex_.
  const auto since = latest_.sinceLastPut();
  const bool imagesCome = since && *since < seconds(options_.frameTimeoutS);
  if (imagesCome) {
    drivePublisher_.publish(command);
    driveNonZero_ = command.linear.x != 0.0 || command.angular.z != 0.0;
  } else {
    drivePublisher_.publish(geometry_msgs::Twist());
    driveNonZero_ = false;
  }
}

// Publishes without looking at driveNonZero_, so the several places that end a run may repeat the
// zero harmlessly.
void RosPlatform::publishZeroDrive() {
  if (!options_.publishDrive) return;
  std::lock_guard<std::mutex> lock(driveMutex_);
  drivePublisher_.publish(geometry_msgs::Twist());
  driveNonZero_ = false;
}

std::ostream& RosPlatform::diagnostics() {
  return *diagnostics_;
}

void RosPlatform::reportFrame(const platform::FrameReport& report) {
  // Taken before anything is published, so that decided minus frame_taken measures the work on the
  // frame and not the publishing.
  const ros::Time decided = ros::Time::now();
  if (report.phase != platform::Phase::Teach) {
    std_msgs::Int32 turn;
    turn.data = report.turn;
    turnPublisher_.publish(turn);
    publishDrive(driveCommand(report.turn, options_.law));
  }

  robot_camera_msgs::FrameStatus status;
  status.header.stamp = frameStamp_;
  status.phase = platform::phaseName(report.phase);
  status.mode = report.mode;
  status.event = robot_camera_msgs::FrameStatus::EVENT_FRAME;
  status.frame = report.frame;
  status.turn = report.turn;
  status.segment = report.segment;
  status.segment_count = report.segmentCount;
  status.features = report.features;
  status.raw_pairs = report.rawPairs;
  status.kept_pairs = report.keptPairs;
  status.shift_px = report.shiftPx;
  status.match_distance_sum = report.matchDistanceSum;
  status.arrival_threshold = report.arrivalThreshold;
  status.arrived = report.arrived;
  status.lost = report.lost;
  status.reference_frame = report.referenceFrame;
  // The run has no final status yet; publishEnd fills in the real one.
  status.status = -1;
  status.frame_taken = frameTaken_;
  status.decided = decided;
  statusPublisher_.publish(status);
}

void RosPlatform::reportPhase(const platform::PhaseReport& report) {
  phase_ = report.phase;
  mode_ = report.mode;
  if (report.end) {
    // The robot stops as soon as the run is over.
    publishZeroDrive();
    return;
  }
  robot_camera_msgs::FrameStatus status;
  status.header.stamp = ros::Time::now();
  status.phase = platform::phaseName(report.phase);
  status.mode = report.mode;
  status.event = robot_camera_msgs::FrameStatus::EVENT_START;
  // No frame has been measured yet: -1 marks the counts and NaN the real values, where 0 could
  // pass for a result. NaN is unequal even to itself, so a subscriber has to test for it with
  // isnan.
  status.features = -1;
  status.raw_pairs = -1;
  status.kept_pairs = -1;
  status.shift_px = status.match_distance_sum = status.arrival_threshold =
      std::numeric_limits<double>::quiet_NaN();
  status.status = -1;
  statusPublisher_.publish(status);
}

void RosPlatform::publishEnd(int runStatus, const std::string& reason) {
  robot_camera_msgs::FrameStatus status;
  status.header.stamp = ros::Time::now();
  status.phase = platform::phaseName(phase_);
  status.mode = mode_;
  status.event = robot_camera_msgs::FrameStatus::EVENT_END;
  status.features = -1;
  status.raw_pairs = -1;
  status.kept_pairs = -1;
  status.shift_px = status.match_distance_sum = status.arrival_threshold =
      std::numeric_limits<double>::quiet_NaN();
  status.status = runStatus;
  status.reason = reason;
  statusPublisher_.publish(status);
}

int RosPlatform::runPhase(const std::function<int(std::string* reason)>& run) {
  std::string reason;
  const int status = run(&reason);
  // Repeats the zero for a run that returned without reporting its phase end.
  publishZeroDrive();
  if (status != 0 && reason.empty()) reason = lastBox_;
  publishEnd(status, reason);
  const char* const name = platform::phaseName(phase_);
  if (status == 0) {
    ROS_INFO("%s run ended (status 0)", name);
  } else {
    ROS_ERROR("%s run ended with status %d: %s", name, status, reason.c_str());
  }
  return status;
}

}  // namespace rosbridge
