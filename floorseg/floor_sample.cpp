#include "floorseg/floor_sample.hpp"

#include "floorseg/debug_view.hpp"
#include "floorseg/image_steps.hpp"

#include <opencv2/imgproc.hpp>

namespace floorseg {

std::array<cv::Point, 4> sampleTrapeze(cv::Size size) {
  const int w = size.width;
  const int h = size.height;
  return {cv::Point(w / 2 - (w / 3) / 2, h), cv::Point(w / 2 - (w / 3) / 3, h - 50),
          cv::Point(w / 2 + (w / 3) / 3, h - 50), cv::Point(w / 2 + (w / 3) / 2, h)};
}

cv::Scalar floorSample(RunContext& ctx, const cv::Mat& img) {
  const std::array<cv::Point, 4> trapeze = sampleTrapeze(img.size());
  cv::Mat mask = cv::Mat::zeros(img.size(), CV_8UC1);
  cv::fillConvexPoly(mask, trapeze.data(), static_cast<int>(trapeze.size()),
                     cv::Scalar(255, 0, 0, 0), cv::LINE_8, 0);
  const cv::Scalar avgSample = cv::mean(img, mask);

  if (ctx.debugLevel >= 3) {
    cv::Mat pomImg = img.clone();
    cv::fillConvexPoly(pomImg, trapeze.data(), static_cast<int>(trapeze.size()),
                       cv::Scalar(0, 255, 0), cv::LINE_8, 0);
    showDebugImage(ctx, kSampleTitle, pomImg, 0, 0, 0, 3);
  }
  return avgSample;
}

ChannelMasks thresholdChannels(RunContext& ctx, const cv::Mat& img, const cv::Scalar& avgSample) {
  // The planes come from the smoothed image, the same pixels the sample mean
  // was taken from.
  std::array<cv::Mat, 3> planes;
  cv::split(img, planes.data());

  struct Channel {
    cv::Mat& plane;
    double mean;
    double threshold;
    const char* diffTitle;
    const char* thresholdTitle;
  };
  const std::array<Channel, 3> channels{{
      {planes[0], avgSample[0], kThresholdB, kAbsDiffTitleB, kThresholdTitleB},
      {planes[1], avgSample[1], kThresholdG, kAbsDiffTitleG, kThresholdTitleG},
      {planes[2], avgSample[2], kThresholdR, kAbsDiffTitleR, kThresholdTitleR},
  }};
  for (const Channel& channel : channels) {
    cv::absdiff(channel.plane, cv::Scalar(channel.mean, 0, 0, 0), channel.plane);
    showDebugImage(ctx, channel.diffTitle, channel.plane, 0, 0, 0, 4);
    cv::threshold(channel.plane, channel.plane, channel.threshold, 255.0, cv::THRESH_BINARY_INV);
    closeInPlace(channel.plane, 3);
    showDebugImage(ctx, channel.thresholdTitle, channel.plane, 0, 0, 0, 3);
  }
  return ChannelMasks{planes[0], planes[1], planes[2]};
}

}  // namespace floorseg
