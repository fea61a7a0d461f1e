/*
 * Turns a node's private parameters into settings and carries one run from start to exit code. The
 * parameter readers leave a default in place when nothing is set and return false after logging a
 * value they refuse, so a caller can exit before anything starts. runNode then builds the windows,
 * the platform and the spinner in that order, because each uses the one before it, and runs the
 * phase on the calling thread while the spinner serves the callbacks.
 */
#include "ros/bridge/node_setup.hpp"

#include "platform/real_platform.hpp"

#include <utility>

namespace rosbridge {

// An unset name counts as success and leaves *value untouched, so the caller must initialise it
// with the default.
bool readNumberParam(const ros::NodeHandle& privateNode, const std::string& name, double* value) {
  XmlRpc::XmlRpcValue stored;
  if (!privateNode.getParam(name, stored)) return true;
  switch (stored.getType()) {
    case XmlRpc::XmlRpcValue::TypeInt:
      *value = static_cast<int>(stored);
      return true;
    case XmlRpc::XmlRpcValue::TypeDouble:
      *value = static_cast<double>(stored);
      return true;
    default:
      ROS_FATAL("~%s must be a number", name.c_str());
      return false;
  }
}

bool readFlagParam(const ros::NodeHandle& privateNode, const std::string& name, bool* value) {
  XmlRpc::XmlRpcValue stored;
  if (!privateNode.getParam(name, stored)) return true;
  if (stored.getType() == XmlRpc::XmlRpcValue::TypeBoolean) {
    *value = static_cast<bool>(stored);
    return true;
  }
  if (stored.getType() == XmlRpc::XmlRpcValue::TypeInt) {
    const int number = static_cast<int>(stored);
    // Another integer, such as 2, falls through to the error below instead of counting as true.
    if (number == 0 || number == 1) {
      *value = number == 1;
      return true;
    }
  }
  ROS_FATAL("~%s must be true or false", name.c_str());
  return false;
}

bool readCommonParams(const ros::NodeHandle& privateNode, CommonParams* params) {
  if (!readFlagParam(privateNode, "show_windows", &params->showWindows) ||
      !readFlagParam(privateNode, "verbose", &params->verbose) ||
      !readNumberParam(privateNode, "speed", &params->law.speed) ||
      !readNumberParam(privateNode, "gain", &params->law.gain) ||
      !readNumberParam(privateNode, "first_frame_timeout", &params->firstFrameTimeoutS) ||
      !readNumberParam(privateNode, "image_timeout", &params->imageTimeoutS)) {
    return false;
  }
  // The range is tested in negated form so that NaN is refused too: every comparison with NaN is
  // false.
  if (!(params->law.speed >= -10.0 && params->law.speed <= 10.0)) {
    ROS_FATAL("~speed %g is not a speed in m/s between -10 and 10", params->law.speed);
    return false;
  }
  if (!(params->law.gain >= 0.0 && params->law.gain <= 100.0)) {
    ROS_FATAL("~gain %g is not between 0 and 100", params->law.gain);
    return false;
  }
  if (!(params->imageTimeoutS > 0.0 && params->imageTimeoutS <= 3600.0)) {
    ROS_FATAL("~image_timeout %g is not between 0 and 3600 s", params->imageTimeoutS);
    return false;
  }
  if (!(params->firstFrameTimeoutS >= 0.0)) {
    ROS_FATAL("~first_frame_timeout %g is negative", params->firstFrameTimeoutS);
    return false;
  }
  return true;
}

int runNode(ros::NodeHandle& node, ros::NodeHandle& privateNode, const CommonParams& params,
            RosPlatformOptions options,
            const std::function<int(RosPlatform& platform, std::string* reason)>& run) {
  // These four fields overwrite what the caller put in `options`; the phase and publishDrive stay
  // the caller's.
  options.law = params.law;
  options.firstFrameTimeoutS = params.firstFrameTimeoutS;
  options.frameTimeoutS = params.imageTimeoutS;
  options.verbose = params.verbose;

  // The phases ask for the network camera; the ROS platform serves every
  // source from the subscription.
  platform::RealPlatformOptions windowOptions;
  windowOptions.headless = !params.showWindows;
  platform::RealPlatform windows(platform::RunSettings{"IP", ""}, windowOptions);
  int status = 0;
  {
    RosPlatform platform(node, privateNode, windows, std::move(options));
    ros::AsyncSpinner spinner(1);
    spinner.start();
    status = platform.runPhase([&](std::string* reason) { return run(platform, reason); });
    // Subscribers get the last cmd_vel and status before the node goes.
    ros::WallDuration(0.5).sleep();
    // Stopping waits for a running callback to finish, so none is using the platform when the
    // block ends and destroys it.
    spinner.stop();
  }
  ros::shutdown();
  return platform::exitCodeForRunStatus(status);
}

}  // namespace rosbridge
