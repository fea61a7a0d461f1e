#include "floorseg/image_steps.hpp"

#include "floorseg/debug_view.hpp"

#include <opencv2/imgproc.hpp>

namespace floorseg {

cv::Mat closingElement() {
  return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5), cv::Point(0, 0));
}

void closeInPlace(cv::Mat& image, int iterations) {
  cv::morphologyEx(image, image, cv::MORPH_CLOSE, closingElement(), cv::Point(0, 0), iterations,
                   cv::BORDER_REPLICATE);
}

cv::Mat smoothWorkingArea(RunContext& ctx, const cv::Mat& workingArea) {
  cv::Mat img;
  // ISOLATED: the rows above the working area must not bleed into the blur.
  cv::GaussianBlur(workingArea, img, cv::Size(9, 9), 0.0, 0.0,
                   cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  showDebugImage(ctx, kFilteredTitle, img, 0, 0, 0, 3);
  return img;
}

}  // namespace floorseg
