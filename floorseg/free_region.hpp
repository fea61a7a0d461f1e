// The free-region mask and the left/right free-pixel counts.
//
// Three ways to get there:
//   - "weight": the three channel masks are counted one by one and their
//     counts weighted per channel; the masks are also merged into one colour
//     picture, and the one-channel mask stays all 0;
//   - "intersection": a pixel is free when all three channel masks accept it;
//   - flood fill: the region of similar colour grown from the middle of the
//     bottom row of the smoothed image.
#pragma once

#include "floorseg/floor_sample.hpp"

#include <opencv2/core.hpp>

namespace floorseg {

// Channel weights of the "weight" combination; their sum scales normNum.
constexpr double kWeightB = 1.4;
constexpr double kWeightG = 1.0;
constexpr double kWeightR = 0.9;
constexpr double kWeightSum = 3.3;

// A pixel joins the flood-filled region when each channel lies within this
// many levels of the seed pixel's value, both limits included.
constexpr double kFloodFillRange = 55.0;

struct FreeRegion {
  // W x H, one channel: 255 free floor, 0 not free (all 0 after "weight").
  cv::Mat segmentedImg;
  // W x H, three channels: the B, G, R channel masks; only after "weight".
  cv::Mat segmented3Img;
  // Free pixels of the left and right part (weighted sums after "weight").
  double leftNum = 0.0;
  double rightNum = 0.0;
  // Normaliser of the "ratenonzero" turn: W * H / 2 (integer division), times
  // kWeightSum after "weight".
  double normNum = 0.0;
};

// Counts the nonzero pixels of a one-channel image left and right of column
// w/2 - 1: *left gets columns 0 .. w/2 - 2, *right columns w/2 - 1 .. w - 1
// (so for even w the right part is two columns wider).
void countHalfNonZero(const cv::Mat& image, double* right, double* left);

// "weight": weighted left/right counts of the three masks, `segmentedImg`
// cleared, `segmented3Img` = the masks merged as B, G, R.
// With `images`, the results are written into its segmentedImg and
// segmented3Img (and, for the flood fill, its planes are the work space).
FreeRegion combineByWeight(const ChannelMasks& masks, FrameImages* images = nullptr);

// "intersection": AND of the three masks, closed (3 iterations), counted.
FreeRegion combineByIntersection(const ChannelMasks& masks, FrameImages* images = nullptr);

// Flood fill of `img` (smoothed working area, 3 channels) from (W/2, H - 1)
// with the fixed range kFloodFillRange around the seed colour, 8-connected;
// `img` is left unchanged.
FreeRegion segmentByFloodFill(const cv::Mat& img, FrameImages* images = nullptr);

}  // namespace floorseg
