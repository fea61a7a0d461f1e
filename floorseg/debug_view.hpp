// Intermediate images shown to the operator, one window at a time.
#pragma once

#include "floorseg/run_context.hpp"

#include <opencv2/core.hpp>

#include <string>

namespace floorseg {

// Size every debug view is scaled to, whatever the image's own size.
inline const cv::Size kDebugViewSize{640, 360};

// Shows `image` (any depth and channel count; a submatrix shows only its own
// region) scaled to 640 x 360 by nearest neighbour in a window `title` at
// (x, y), waits for a key with waitKey(waitMs) (0: until a key), discards the
// key and destroys the window. Does nothing when ctx.debugLevel < level.
void showDebugImage(RunContext& ctx, const std::string& title, const cv::Mat& image, int x, int y,
                    int waitMs, int level);

}  // namespace floorseg
