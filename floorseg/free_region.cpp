/*
 * Turns channel masks or a smoothed image into a free-floor mask with pixel counts for its left
 * and right parts. The three entry points differ in how they decide what is free, but share
 * countHalfNonZero for the counts and halfPixelCount for the normaliser. When a FrameImages is
 * passed, its matrices serve as output buffers and are stored back afterwards. The returned region
 * then shares pixels with it, so a later call on the same FrameImages can overwrite an earlier
 * result.
 */
#include "floorseg/free_region.hpp"

#include "floorseg/image_steps.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace floorseg {
namespace {

double halfPixelCount(cv::Size size) {
  // The product is widened before multiplying so large sizes do not overflow int; the halving
  // drops the remainder, so 7 x 5 gives 17.
  return static_cast<double>(static_cast<long long>(size.width) * size.height / 2);
}

// Clears may[x] where level[x] lies outside [low, low + width].
void keepInBand(const unsigned char* level, unsigned char* may, int n, unsigned char low,
                unsigned char width) {
  // One unsigned comparison tests both limits: with low 50 and width 100, level 40 wraps round to
  // 246 and fails just as level 151 gives 101 and fails.
  for (int x = 0; x < n; ++x)
    may[x] &= static_cast<unsigned char>(level[x] - low) <= width ? 255 : 0;
}

}  // namespace

void countHalfNonZero(const cv::Mat& image, double* right, double* left) {
  const int w = image.cols;
  const int h = image.rows;
  const cv::Rect whole(0, 0, w, h);
  // The right rectangle reaches past the image on purpose: clipping it to the
  // image gives columns w/2 - 1 to w - 1.
  const cv::Rect leftPart = cv::Rect(0, 0, w / 2 - 1, h) & whole;
  // For w = 640 the left part has 319 columns and the right 321; for w = 2 the left rectangle is
  // empty and counts as 0.
  const cv::Rect rightPart = cv::Rect(w / 2 - 1, 0, w, h) & whole;
  *left = leftPart.empty() ? 0.0 : static_cast<double>(cv::countNonZero(image(leftPart)));
  *right = rightPart.empty() ? 0.0 : static_cast<double>(cv::countNonZero(image(rightPart)));
}

FreeRegion combineByWeight(const ChannelMasks& masks, FrameImages* images) {
  double rightNumB = 0.0, leftNumB = 0.0;
  double rightNumG = 0.0, leftNumG = 0.0;
  double rightNumR = 0.0, leftNumR = 0.0;
  countHalfNonZero(masks.origB, &rightNumB, &leftNumB);
  countHalfNonZero(masks.origG, &rightNumG, &leftNumG);
  countHalfNonZero(masks.origR, &rightNumR, &leftNumR);

  FreeRegion region;
  region.rightNum = kWeightB * rightNumB + kWeightG * rightNumG + kWeightR * rightNumR;
  region.leftNum = kWeightB * leftNumB + kWeightG * leftNumG + kWeightR * leftNumR;
  // Scaling by the weight sum keeps the counts comparable with it: at 640 x 430 it is 137600 * 3.3
  // = 454080, and a fully accepted right part reaches 138030 * 3.3 = 455499, slightly more.
  region.normNum = halfPixelCount(masks.origB.size()) * kWeightSum;
  if (images) {
    region.segmentedImg = images->segmentedImg;
    region.segmented3Img = images->segmented3Img;
  }
  region.segmentedImg.create(masks.origB.size(), CV_8UC1);
  region.segmentedImg.setTo(0);
  const cv::Mat planes[] = {masks.origB, masks.origG, masks.origR};
  cv::merge(planes, 3, region.segmented3Img);
  if (images) {
    // Needed because create and merge allocate new pixels when the old size or type does not fit.
    images->segmentedImg = region.segmentedImg;
    images->segmented3Img = region.segmented3Img;
  }
  return region;
}

FreeRegion combineByIntersection(const ChannelMasks& masks, FrameImages* images) {
  cv::Mat intersection = images ? images->segmentedImg : cv::Mat();
  cv::bitwise_and(masks.origB, masks.origG, intersection);
  cv::bitwise_and(intersection, masks.origR, intersection);
  // Closing follows the AND, so small gaps are filled even where some channel rejected the pixel.
  closeInPlace(intersection, 3);

  FreeRegion region;
  countHalfNonZero(intersection, &region.rightNum, &region.leftNum);
  region.normNum = halfPixelCount(intersection.size());
  region.segmentedImg = intersection;
  if (images) images->segmentedImg = intersection;
  return region;
}

FreeRegion segmentByFloodFill(const cv::Mat& img, FrameImages* images) {
  const int w = img.cols;
  const int h = img.rows;
  const cv::Point seedPoint(w / 2, h - 1);
  // A pixel may join when every channel lies within the range of the seed's
  // (both limits included): the fixed range compares with the seed, not with
  // the neighbour the region grows from.
  const cv::Vec3b seed = img.at<cv::Vec3b>(seedPoint);
  const int range = static_cast<int>(kFloodFillRange);
  std::array<cv::Mat, 3> ownPlanes;
  // With a FrameImages this overwrites its planes, where thresholdChannels keeps its masks.
  std::array<cv::Mat, 3>& planes = images ? images->planes : ownPlanes;
  cv::split(img, planes.data());
  cv::Mat mask = images ? images->segmentedImg : cv::Mat();
  mask.create(h, w, CV_8UC1);
  for (int y = 0; y < h; ++y) {
    unsigned char* may = mask.ptr<unsigned char>(y);
    std::fill(may, may + w, 255);  // 255: may join
    for (int c = 0; c < 3; ++c) {
      // Clamping comes before the narrowing cast: seed 30 gives the band 0 to 85, whereas an
      // unclamped -25 would wrap to 231.
      const int low = std::max(seed[c] - range, 0);
      const auto width = static_cast<unsigned char>(std::min(seed[c] + range, 255) - low);
      keepInBand(planes[c].ptr<unsigned char>(y), may, w, static_cast<unsigned char>(low), width);
    }
  }

  // The region: the pixels that may join and touch the seed through any of
  // their 8 neighbours, grown a run of a row at a time.
  constexpr unsigned char kMayJoin = 255;
  // Mask values are 0 for rejected, 255 for still open and 1 for taken; marking a run as taken
  // keeps it from being queued twice, which ends the loop.
  constexpr unsigned char kJoined = 1;
  struct Run {
    int y, left, right;
  };
  // Expects row[x] to be open, which holds for the seed because it lies within its own band.
  auto joinRun = [&](int y, int x) {
    unsigned char* row = mask.ptr<unsigned char>(y);
    int left = x;
    while (left > 0 && row[left - 1] == kMayJoin) --left;
    int right = x;
    while (right < w - 1 && row[right + 1] == kMayJoin) ++right;
    std::memset(row + left, kJoined, static_cast<std::size_t>(right - left + 1));
    return Run{y, left, right};
  };
  std::vector<Run> pending{joinRun(seedPoint.y, seedPoint.x)};
  while (!pending.empty()) {
    const Run run = pending.back();
    pending.pop_back();
    // Both directions are searched, since the region may turn back around an obstacle; pixels
    // already taken are skipped by the search for 255.
    for (const int y : {run.y - 1, run.y + 1}) {
      if (y < 0 || y >= h) continue;
      unsigned char* row = mask.ptr<unsigned char>(y);
      // Diagonal neighbours count: one column beyond each end of the run.
      int x = std::max(run.left - 1, 0);
      const int end = std::min(run.right + 1, w - 1);
      while (x <= end) {
        auto* next = static_cast<unsigned char*>(
            std::memchr(row + x, kMayJoin, static_cast<std::size_t>(end - x + 1)));
        if (!next) break;
        const Run joined = joinRun(y, static_cast<int>(next - row));
        pending.push_back(joined);
        // The column after the joined run is closed or outside the image, so it can be skipped: a
        // run ending at 12 resumes the search at 14.
        x = joined.right + 2;
      }
    }
  }

  FreeRegion region;
  // Turns taken pixels into 255 and open but unreached ones into 0; counting before this would
  // include the unreached ones.
  cv::compare(mask, kJoined, mask, cv::CMP_EQ);
  region.segmentedImg = mask;
  if (images) images->segmentedImg = mask;
  countHalfNonZero(region.segmentedImg, &region.rightNum, &region.leftNum);
  region.normNum = halfPixelCount(img.size());
  return region;
}

}  // namespace floorseg
