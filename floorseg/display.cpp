#include "floorseg/display.hpp"

#include <opencv2/imgproc.hpp>

namespace floorseg {

void drawOverlay(cv::Mat& workingArea, bool drawTraceLine, cv::Point point1, cv::Point point2,
                 const std::string& textToPaint) {
  if (drawTraceLine) cv::line(workingArea, point1, point2, cv::Scalar(0, 0, 255), 4, cv::LINE_8, 0);
  // The legacy font of scale (1.0, 1.0) draws at their mean, 1.0.
  cv::putText(workingArea, textToPaint, cv::Point(20, 30), cv::FONT_HERSHEY_SIMPLEX, 1.0,
              cv::Scalar(255, 0, 0), 4, cv::LINE_8);
}

cv::Mat buildComposite(const cv::Mat& workingArea, const cv::Mat& segmentedImg,
                       const cv::Mat& segmented3Img, bool colourResult) {
  cv::Mat doubleImg(kCompositeSize, CV_8UC3);
  const cv::Rect topHalf(cv::Point(0, 0), kCompositeHalfSize);
  const cv::Rect bottomHalf(cv::Point(0, kCompositeHalfSize.height), kCompositeHalfSize);

  // Nearest-neighbour scaling picks pixels, so each half is scaled straight
  // into place, and the grey result is scaled before its channels are made.
  cv::Mat top = doubleImg(topHalf);
  cv::resize(workingArea, top, kCompositeHalfSize, 0, 0, cv::INTER_NEAREST);
  cv::Mat bottom = doubleImg(bottomHalf);
  if (colourResult) {
    cv::resize(segmented3Img, bottom, kCompositeHalfSize, 0, 0, cv::INTER_NEAREST);
  } else {
    cv::Mat resizeSegmented;
    cv::resize(segmentedImg, resizeSegmented, kCompositeHalfSize, 0, 0, cv::INTER_NEAREST);
    const cv::Mat segmentet[] = {resizeSegmented, resizeSegmented, resizeSegmented};
    cv::merge(segmentet, 3, bottom);
  }
  return doubleImg;
}

}  // namespace floorseg
