// floorseg_node: the free-floor navigator as a ROS node. Steers from the
// frames of `image` until ~stop, Ctrl-C or SIGTERM (status 0), or until the
// images stop for 2 s (status 1). Publishes `turn`, `cmd_vel` and `status`.
//
// Parameters (besides those of every node, node_setup.hpp):
//   ~segmentation  "floodfill" (default) or "sampleThresh"
//   ~combination   "weight" (default) or "intersection"
//   ~steering      "imagetrace" (default) or "ratenonzero"
//   ~debug_level   0-4 as floorseg --debug-level (default 1); windows only
//                  with ~show_windows
// Exit code: 0, or 10 + the run's status (floorseg/navigate_by_segmentation.hpp);
// 2 for an unusable parameter.
#include "floorseg/navigate_by_segmentation.hpp"
#include "ros/bridge/node_setup.hpp"

#include <ros/ros.h>

#include <string>

int main(int argc, char** argv) {
  ros::init(argc, argv, "floorseg_node", ros::init_options::NoSigintHandler);
  ros::NodeHandle node;
  ros::NodeHandle privateNode("~");

  rosbridge::CommonParams params;
  if (!rosbridge::readCommonParams(privateNode, &params)) return rosbridge::kBadParameterExit;
  std::string segmentation = "floodfill";
  std::string combination = "weight";
  std::string steering = "imagetrace";
  int debugLevel = 1;
  privateNode.param("segmentation", segmentation, segmentation);
  privateNode.param("combination", combination, combination);
  privateNode.param("steering", steering, steering);
  privateNode.param("debug_level", debugLevel, debugLevel);
  if (debugLevel < 0 || debugLevel > 4) {
    ROS_FATAL("~debug_level %d is not between 0 and 4", debugLevel);
    return rosbridge::kBadParameterExit;
  }

  rosbridge::RosPlatformOptions options;
  options.phase = platform::Phase::Floorseg;
  return rosbridge::runNode(node, privateNode, params, options,
                            [&](rosbridge::RosPlatform& platform, std::string* reason) {
                              int turn = 0;
                              return floorseg::navigateBySegmentation(platform, &turn, debugLevel,
                                                                      0, segmentation, combination,
                                                                      steering, reason);
                            });
}
