/*
 * Puts one scaled picture on screen and blocks until the wait ends, making each window call
 * through the context's platform so a recording platform can replace the screen.
 */
#include "floorseg/debug_view.hpp"

#include <opencv2/imgproc.hpp>

namespace floorseg {

void showDebugImage(RunContext& ctx, const std::string& title, const cv::Mat& image, int x, int y,
                    int waitMs, int level) {
  if (ctx.debugLevel < level) return;
  cv::Mat resizeImg;
  cv::resize(image, resizeImg, kDebugViewSize, 0, 0, cv::INTER_NEAREST);
  platform::Platform& platform = ctx.platform;
  platform.namedWindow(title);
  platform.moveWindow(title, x, y);
  platform.showImage(title, resizeImg);
  platform.waitKey(waitMs);
  platform.destroyWindow(title);
}

}  // namespace floorseg
