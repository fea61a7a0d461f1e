// waymark_node: teach-and-repeat by SURF features as a ROS node.
//
// With ~teach true it records a route from the frames of `image` into
// ~route_dir (DataLoad/ and MilePointImgs/ there, as `waymark --teach` does in
// its working directory) until ten segments are recorded or ~stop, Ctrl-C or
// SIGTERM ends it like ESC; cmd_vel is left to whoever drives the robot.
// Otherwise it replays the route in ~route_dir, publishing `turn`, `cmd_vel`
// and `status` for every frame, until the last segment is reached or a stop.
//
// Parameters (besides those of every node, node_setup.hpp):
//   ~teach      record a route instead of replaying one (default false)
//   ~route_dir  directory of the route store (default: the working directory)
//   ~mode       repeat mode: "ANGLE" (default), "KVALITATIV" or "HISTOGRAM"
//   ~hfov       horizontal field of view of the camera in degrees, used by
//               "HISTOGRAM" (default 60)
// Exit code: 0, or 10 + the phase's status (waymark/navigate/navigation_phase.hpp,
// waymark/teach/teach_phase.hpp); 2 for an unusable parameter.
#include "ros/bridge/node_setup.hpp"
#include "waymark/navigate/histogram_navigator.hpp"
#include "waymark/navigate/navigation_phase.hpp"
#include "waymark/route/route_store.hpp"
#include "waymark/teach/teach_phase.hpp"

#include <ros/ros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace {

constexpr int kWindowX = 300;
constexpr int kWindowY = 0;

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "waymark_node", ros::init_options::NoSigintHandler);
  ros::NodeHandle node;
  ros::NodeHandle privateNode("~");

  rosbridge::CommonParams params;
  if (!rosbridge::readCommonParams(privateNode, &params)) return rosbridge::kBadParameterExit;
  bool teach = false;
  std::string routeDir = ".";
  std::string mode = "ANGLE";
  double hfov = waymark::kDefaultHfovDeg;
  if (!rosbridge::readFlagParam(privateNode, "teach", &teach) ||
      !rosbridge::readNumberParam(privateNode, "hfov", &hfov)) {
    return rosbridge::kBadParameterExit;
  }
  privateNode.param("route_dir", routeDir, routeDir);
  privateNode.param("mode", mode, mode);
  if (!(hfov > waymark::kMinHfovDeg && hfov < waymark::kMaxHfovDeg)) {
    ROS_FATAL("~hfov %g is not a field of view between %g and %g degrees", hfov,
              waymark::kMinHfovDeg, waymark::kMaxHfovDeg);
    return rosbridge::kBadParameterExit;
  }
  if (routeDir.empty()) routeDir = ".";
  if (teach) {
    std::error_code error;
    std::filesystem::create_directories(routeDir, error);
    if (error) {
      ROS_FATAL("~route_dir %s cannot be created: %s", routeDir.c_str(), error.message().c_str());
      return rosbridge::kBadParameterExit;
    }
  }
  // The route store names are relative to the working directory.
  if (::chdir(routeDir.c_str()) != 0) {
    ROS_FATAL("~route_dir %s: %s", routeDir.c_str(), std::strerror(errno));
    return rosbridge::kBadParameterExit;
  }
  if (teach) {
    ROS_INFO("teaching the route in %s", std::filesystem::current_path().c_str());
  } else {
    ROS_INFO("replaying the route in %s, mode %s, hfov %g", std::filesystem::current_path().c_str(),
             mode.c_str(), hfov);
  }

  rosbridge::RosPlatformOptions options;
  options.phase = teach ? platform::Phase::Teach : platform::Phase::Navigation;
  options.publishDrive = !teach;
  return rosbridge::runNode(
      node, privateNode, params, options, [&](rosbridge::RosPlatform& platform, std::string*) {
        if (teach) {
          return waymark::teachPhase(platform, waymark::kKeyPointsFile, waymark::kDescriptorsFile,
                                     waymark::kSegNumFile, kWindowX, kWindowY);
        }
        int finalTurn = 0;
        return waymark::navigationPhase(platform, waymark::kKeyPointsFile,
                                        waymark::kDescriptorsFile, waymark::kSegNumFile, &finalTurn,
                                        kWindowX, kWindowY, mode, hfov);
      });
}
