// The platform of a run inside a ROS node.
//
// Frames come from the node's `image` subscription (sensor_msgs/Image through
// image_transport), newest frame first: a read returns the newest frame that
// arrived since the previous read, waiting for one until `frameTimeoutS` (2 s
// by default) have passed since the latest frame arrived (then the source is
// lost). Before the first frame a read waits for `firstFrameTimeoutS` (0:
// without limit, until a stop).
//
// Each frame the run takes is announced on `image_taken` (std_msgs/Header:
// the image's header), so that a robot (or a test feeding frames one by one)
// sees which frames were used. Every frame report is published at once on
// `status` (robot_camera_msgs/FrameStatus) and, outside the teach phase, on
// `turn` (std_msgs/Int32, degrees, positive right) and `cmd_vel`
// (geometry_msgs/Twist, see driveCommand). cmd_vel is set to zero when the
// run ends (whatever its status) and whenever no image has arrived for
// `frameTimeoutS`. The phase start is published as a START status message, the end (with the
// status and the reason) by runPhase as an END one.
//
// Windows, key waits, sleeps and the clock are those of a RealPlatform (its
// windows only when shown on request, otherwise headless). Tones are silent.
// Error boxes go to the ROS log (ERROR, also printed on standard error).
// The key waits report ESC once a stop is requested: the node's ~stop service,
// Ctrl-C or SIGTERM.
#pragma once

#include "platform/platform.hpp"
#include "platform/real_platform.hpp"
#include "ros/bridge/latest_value.hpp"

#include <cv_bridge/cv_bridge.h>
#include <geometry_msgs/Twist.h>
#include <image_transport/image_transport.h>
#include <ros/ros.h>
#include <std_srvs/Trigger.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

namespace rosbridge {

// How a turn becomes a velocity command.
struct DriveLaw {
  double speed = 0.2;  // m/s forward while a run steers
  double gain = 1.0;   // rad/s of yaw rate per radian of turn
};

// The velocity command for a turn of `turnDegrees` (positive right): forward
// `speed`, and yaw rate angular.z = -gain * turn (in radians), since in ROS a
// positive angular.z turns left.
geometry_msgs::Twist driveCommand(int turnDegrees, const DriveLaw& law);

struct RosPlatformOptions {
  // The phase the node runs (named in the status messages until the phase
  // reports its start).
  platform::Phase phase = platform::Phase::Navigation;
  bool publishDrive = true;  // publish cmd_vel (a teach run leaves the driving to the operator)
  DriveLaw law;
  double frameTimeoutS = 2.0;       // silence after which the source is lost
  double firstFrameTimeoutS = 0.0;  // wait for the first frame; 0 without limit
  bool verbose = false;             // console lines at INFO instead of DEBUG
};

class RosPlatform : public platform::ForwardingPlatform {
 public:
  // Subscribes, advertises and offers ~stop on `node` (topics) and `privateNode`
  // (the service). `windows` supplies windows, key waits, sleeps and the clock;
  // it must outlive this platform.
  RosPlatform(ros::NodeHandle& node, ros::NodeHandle& privateNode, platform::RealPlatform& windows,
              RosPlatformOptions options);
  ~RosPlatform() override;

  std::unique_ptr<platform::FrameSource> openFrameSource(const std::string& captureSource) override;
  int waitKey(int delayMs) override;
  void messageBox(const std::string& text, const std::string& title) override;
  void beep(int frequencyHz, int durationMs) override;
  std::ostream& console() override;
  std::ostream& diagnostics() override;
  void reportFrame(const platform::FrameReport& report) override;
  void reportPhase(const platform::PhaseReport& report) override;

  // Runs `run` (which returns the run's status and may fill a reason) between a
  // START and an END status message; after it, cmd_vel is zero. Returns the
  // status.
  int runPhase(const std::function<int(std::string* reason)>& run);

  // Asks the run to end at its next key wait, as ESC would.
  void requestStop();
  bool stopRequested() const;

 private:
  class Source;
  class LineLog;

  void onImage(const sensor_msgs::ImageConstPtr& image);
  void onWatchdog();
  bool onStop(std_srvs::Trigger::Request& request, std_srvs::Trigger::Response& response);
  // Publishes a velocity command; a non-zero one only while images come.
  void publishDrive(const geometry_msgs::Twist& command);
  void publishZeroDrive();
  void publishEnd(int status, const std::string& reason);

  platform::RealPlatform& windows_;
  RosPlatformOptions options_;
  LatestValue<cv_bridge::CvImageConstPtr> latest_;
  image_transport::ImageTransport transport_;
  image_transport::Subscriber imageSubscriber_;
  ros::Publisher takenPublisher_;
  ros::Publisher turnPublisher_;
  ros::Publisher drivePublisher_;
  ros::Publisher statusPublisher_;
  ros::ServiceServer stopService_;
  ros::WallTimer watchdog_;
  std::atomic<bool> stopRequested_{false};

  std::mutex driveMutex_;
  bool driveNonZero_ = false;  // the latest cmd_vel published moves the robot

  // The frame being processed (set by the source on each read).
  ros::Time frameStamp_;
  ros::Time frameTaken_;
  std::string lastBox_;
  // The phase and mode of the run, from its start report.
  platform::Phase phase_ = platform::Phase::Navigation;
  std::string mode_;

  std::unique_ptr<LineLog> lineLog_;
  std::unique_ptr<std::ostream> console_;
  std::unique_ptr<LineLog> diagnosticsLog_;
  std::unique_ptr<std::ostream> diagnostics_;
};

}  // namespace rosbridge
