#include "floorseg/floor_sample.hpp"

#include "floorseg/debug_view.hpp"
#include "floorseg/image_steps.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace floorseg {

namespace {

// Each of the n levels becomes 255 when it lies within [low, low + width], else 0.
void markRange(std::uint8_t* levels, int n, std::uint8_t low, std::uint8_t width) {
  for (int x = 0; x < n; ++x)
    levels[x] = static_cast<std::uint8_t>(levels[x] - low) <= width ? 255 : 0;
}

}  // namespace

std::array<cv::Point, 4> sampleTrapeze(cv::Size size) {
  const int w = size.width;
  const int h = size.height;
  return {cv::Point(w / 2 - (w / 3) / 2, h), cv::Point(w / 2 - (w / 3) / 3, h - 50),
          cv::Point(w / 2 + (w / 3) / 3, h - 50), cv::Point(w / 2 + (w / 3) / 2, h)};
}

cv::Scalar floorSample(RunContext& ctx, const cv::Mat& img) {
  const std::array<cv::Point, 4> trapeze = sampleTrapeze(img.size());
  // Only the trapeze's bounding box, clipped to the image, can hold sample
  // pixels; the fill is clipped at the same edges there, so the mask and the
  // mean are those of a whole-image mask.
  const cv::Rect box = cv::boundingRect(std::vector<cv::Point>(trapeze.begin(), trapeze.end())) &
                       cv::Rect(0, 0, img.cols, img.rows);
  std::array<cv::Point, 4> local = trapeze;
  for (cv::Point& vertex : local) vertex -= box.tl();
  cv::Mat mask = cv::Mat::zeros(box.size(), CV_8UC1);
  if (!box.empty())
    cv::fillConvexPoly(mask, local.data(), static_cast<int>(local.size()), cv::Scalar(255, 0, 0, 0),
                       cv::LINE_8, 0);
  const cv::Scalar avgSample = box.empty() ? cv::Scalar() : cv::mean(img(box), mask);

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
  std::array<cv::Mat, 3>& planes = ctx.images.planes;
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
    // The difference is taken from the mean as an 8-bit level (rounded half to
    // even) and compared with the whole-level threshold: a pixel is floor
    // coloured when it lies within [mean - threshold, mean + threshold].
    const int level = cv::saturate_cast<std::uint8_t>(channel.mean);
    if (ctx.debugLevel >= 4) {
      cv::Mat difference;
      cv::absdiff(channel.plane, cv::Scalar(channel.mean, 0, 0, 0), difference);
      showDebugImage(ctx, channel.diffTitle, difference, 0, 0, 0, 4);
    }
    const int threshold = cvFloor(channel.threshold);
    const auto low = static_cast<std::uint8_t>(std::max(level - threshold, 0));
    const auto width = static_cast<std::uint8_t>(std::min(level + threshold, 255) - low);
    for (int y = 0; y < channel.plane.rows; ++y)
      markRange(channel.plane.ptr<std::uint8_t>(y), channel.plane.cols, low, width);
    closeInPlace(channel.plane, 3);
    showDebugImage(ctx, channel.thresholdTitle, channel.plane, 0, 0, 0, 3);
  }
  return ChannelMasks{planes[0], planes[1], planes[2]};
}

}  // namespace floorseg
