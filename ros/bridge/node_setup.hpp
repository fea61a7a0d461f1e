// What both nodes share around their run: the common parameters, the
// platforms, the spinner and the exit code.
#pragma once

#include "platform/options.hpp"
#include "ros/bridge/ros_platform.hpp"

#include <ros/ros.h>

#include <functional>
#include <string>

namespace rosbridge {

// Exit code of a node whose parameters cannot be used: that of a command line
// the programs cannot run (a run's status s exits with
// platform::exitCodeForRunStatus(s), as in the programs).
constexpr int kBadParameterExit = platform::kUsageExitCode;

// Parameters of both nodes (private names, ~name).
struct CommonParams {
  bool showWindows = false;       // ~show_windows: open the run's windows
  bool verbose = false;           // ~verbose: the run's console lines at INFO
  DriveLaw law;                   // ~speed (m/s), ~gain (rad/s per rad of turn)
  double firstFrameTimeoutS = 0;  // ~first_frame_timeout: 0 waits for ever
  double imageTimeoutS = 2.0;     // ~image_timeout: silence after which the camera is lost
};

// Reads ~name into *value when it is set, as a number: `_name:=50` stores an
// integer on the master, `_name:=0.5` a real, and both are taken. False (with
// a FATAL log line) when it is set to anything else.
bool readNumberParam(const ros::NodeHandle& privateNode, const std::string& name, double* value);
// The same for a flag: true/false, or the integers 1/0.
bool readFlagParam(const ros::NodeHandle& privateNode, const std::string& name, bool* value);

// Reads the common parameters; false (with a FATAL log line) when one is out
// of range.
bool readCommonParams(const ros::NodeHandle& privateNode, CommonParams* params);

// Runs `run` on a RosPlatform made from `params` and `options` while a spinner
// serves the subscription, the timer and the ~stop service. Returns the exit
// code of the run's status (platform::exitCodeForRunStatus: 0, or 10 + status).
int runNode(ros::NodeHandle& node, ros::NodeHandle& privateNode, const CommonParams& params,
            RosPlatformOptions options,
            const std::function<int(RosPlatform& platform, std::string* reason)>& run);

}  // namespace rosbridge
