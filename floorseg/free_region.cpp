#include "floorseg/free_region.hpp"

#include "floorseg/image_steps.hpp"

#include <opencv2/imgproc.hpp>

namespace floorseg {
namespace {

double halfPixelCount(cv::Size size) {
  return static_cast<double>(static_cast<long long>(size.width) * size.height / 2);
}

}  // namespace

void countHalfNonZero(const cv::Mat& image, double* right, double* left) {
  const int w = image.cols;
  const int h = image.rows;
  const cv::Rect whole(0, 0, w, h);
  // The right rectangle reaches past the image on purpose: clipping it to the
  // image gives columns w/2 - 1 to w - 1.
  const cv::Rect leftPart = cv::Rect(0, 0, w / 2 - 1, h) & whole;
  const cv::Rect rightPart = cv::Rect(w / 2 - 1, 0, w, h) & whole;
  *left = leftPart.empty() ? 0.0 : static_cast<double>(cv::countNonZero(image(leftPart)));
  *right = rightPart.empty() ? 0.0 : static_cast<double>(cv::countNonZero(image(rightPart)));
}

FreeRegion combineByWeight(const ChannelMasks& masks) {
  double rightNumB = 0.0, leftNumB = 0.0;
  double rightNumG = 0.0, leftNumG = 0.0;
  double rightNumR = 0.0, leftNumR = 0.0;
  countHalfNonZero(masks.origB, &rightNumB, &leftNumB);
  countHalfNonZero(masks.origG, &rightNumG, &leftNumG);
  countHalfNonZero(masks.origR, &rightNumR, &leftNumR);

  FreeRegion region;
  region.rightNum = kWeightB * rightNumB + kWeightG * rightNumG + kWeightR * rightNumR;
  region.leftNum = kWeightB * leftNumB + kWeightG * leftNumG + kWeightR * leftNumR;
  region.normNum = halfPixelCount(masks.origB.size()) * kWeightSum;
  region.segmentedImg = cv::Mat::zeros(masks.origB.size(), CV_8UC1);
  const cv::Mat planes[] = {masks.origB, masks.origG, masks.origR};
  cv::merge(planes, 3, region.segmented3Img);
  return region;
}

FreeRegion combineByIntersection(const ChannelMasks& masks) {
  cv::Mat intersection;
  cv::bitwise_and(masks.origB, masks.origG, intersection);
  cv::bitwise_and(intersection, masks.origR, intersection);
  closeInPlace(intersection, 3);

  FreeRegion region;
  countHalfNonZero(intersection, &region.rightNum, &region.leftNum);
  region.normNum = halfPixelCount(intersection.size());
  region.segmentedImg = intersection;
  return region;
}

FreeRegion segmentByFloodFill(const cv::Mat& img) {
  const int w = img.cols;
  const int h = img.rows;
  const cv::Point seedPoint(w / 2, h - 1);
  const cv::Scalar setValue(255, 255, 255, 0);
  const cv::Scalar range(kFloodFillRange, kFloodFillRange, kFloodFillRange, 0);
  const int flags = 8 | (255 << 8) | cv::FLOODFILL_FIXED_RANGE | cv::FLOODFILL_MASK_ONLY;

  // The fill marks the region one pixel right and down in the larger mask; its
  // one-pixel border is written too (with 1), so only the inner part counts.
  cv::Mat floodMask = cv::Mat::zeros(h + 2, w + 2, CV_8UC1);
  cv::Mat image = img;  // mask-only fill: the image is not painted
  cv::floodFill(image, floodMask, seedPoint, setValue, nullptr, range, range, flags);

  FreeRegion region;
  region.segmentedImg = floodMask(cv::Rect(1, 1, w, h)).clone();
  countHalfNonZero(region.segmentedImg, &region.rightNum, &region.leftNum);
  region.normNum = halfPixelCount(img.size());
  return region;
}

}  // namespace floorseg
