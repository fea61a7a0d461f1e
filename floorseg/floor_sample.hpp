// The floor colour sample and the per-channel masks of floor-coloured pixels
// of the "sampleThresh" segmentation.
//
// The floor right in front of the robot is taken to be free: the mean colour
// of a trapezoid at the bottom centre of the working area is the colour of free
// floor, and each channel gets a mask of the pixels close to that mean.
#pragma once

#include "floorseg/run_context.hpp"

#include <opencv2/core.hpp>

#include <array>

namespace floorseg {

// Largest absolute difference from the sample mean that still counts as floor
// colour, per channel, in 8-bit levels.
constexpr double kThresholdB = 25.0;
constexpr double kThresholdG = 20.0;
constexpr double kThresholdR = 30.0;

// Debug view titles of this stage.
inline const char* const kSampleTitle = "Vzorek pro prahování";
inline const char* const kAbsDiffTitleB =
    "Absolutní hodnota rozdílu hodnot B složky a průměru ze vzorku";
inline const char* const kAbsDiffTitleG =
    "Absolutní hodnota rozdílu hodnot G složky a průměru ze vzorku";
inline const char* const kAbsDiffTitleR =
    "Absolutní hodnota rozdílu hodnot R složky a průměru ze vzorku";
inline const char* const kThresholdTitleB = "Prahování B";
inline const char* const kThresholdTitleG = "Prahování G";
inline const char* const kThresholdTitleR = "Prahování R";

// The three per-channel masks: 255 where the channel is close to the sample
// mean, 0 elsewhere; each W x H, one channel.
struct ChannelMasks {
  cv::Mat origB;
  cv::Mat origG;
  cv::Mat origR;
};

// Vertices of the sample trapezoid for a working area of `size`: the long base
// on the row just below the image across the middle third, the short edge 50
// rows higher across the middle two ninths.
std::array<cv::Point, 4> sampleTrapeze(cv::Size size);

// Mean B, G, R of `img` inside the trapezoid (fourth component 0); at debug
// level 3 and above, shows the trapezoid painted green on a copy of `img`.
cv::Scalar floorSample(RunContext& ctx, const cv::Mat& img);

// The per-channel masks of `img` against `avgSample`, in the order B, G, R:
// absolute difference (view, level 4), inverse binary threshold (difference
// at most the channel's threshold gives 255), closing of 3 iterations, view
// (level 3). The masks are ctx.images.planes.
ChannelMasks thresholdChannels(RunContext& ctx, const cv::Mat& img, const cv::Scalar& avgSample);

}  // namespace floorseg
