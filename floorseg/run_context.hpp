// State of one floorseg run, shared by every stage of the frame cycle.
//
// The navigator has two run-wide values: the debug level, fixed for the run,
// and the size of the current frame's working area. They live here rather than
// in globals so that several runs (a robot's controller, tests) can exist side
// by side.
#pragma once

#include "platform/platform.hpp"

#include <opencv2/core.hpp>

namespace floorseg {

struct RunContext {
  // Windows, key waits and every other service of the machine.
  platform::Platform& platform;
  // A debug view of level n is shown only when debugLevel >= n (0: nothing; 1:
  // the composite window only; 2 to 4: more debug views).
  int debugLevel = 1;
  // Width W and height H of the current frame's working area (the frame
  // without its top rows); set at every frame.
  cv::Size subImgSize;
};

}  // namespace floorseg
