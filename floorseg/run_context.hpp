// State of one floorseg run, shared by every stage of the frame cycle.
//
// The navigator has two run-wide values: the debug level, fixed for the run,
// and the size of the current frame's working area. They live here rather than
// in globals so that several runs (a robot's controller, tests) can exist side
// by side. The frame's large working images live here too, so that a run
// reuses their memory from frame to frame instead of allocating it anew.
#pragma once

#include "platform/platform.hpp"

#include <opencv2/core.hpp>

#include <array>

namespace floorseg {

// Working images that the steps overwrite whole at every frame. A step that
// leaves its result in one of them returns a header of it: that result holds
// until the same step runs again on the same context.
struct FrameImages {
  cv::Mat img;                    // the smoothed working area
  std::array<cv::Mat, 3> planes;  // its B, G, R planes, then the channel masks
  cv::Mat segmentedImg;           // the free-region mask
  cv::Mat segmented3Img;          // the channel masks as one colour picture
};

struct RunContext {
  RunContext(platform::Platform& runPlatform, int runDebugLevel = 1, cv::Size size = {})
      : platform(runPlatform), debugLevel(runDebugLevel), subImgSize(size) {}

  // Windows, key waits and every other service of the machine.
  platform::Platform& platform;
  // A debug view of level n is shown only when debugLevel >= n (0: nothing; 1:
  // the composite window only; 2 to 4: more debug views).
  int debugLevel = 1;
  // Width W and height H of the current frame's working area (the frame
  // without its top rows); set at every frame.
  cv::Size subImgSize;
  FrameImages images;
};

}  // namespace floorseg
