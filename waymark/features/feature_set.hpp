// Feature sets: the SURF keypoints of a grey frame and one 64-float descriptor
// per keypoint.
//
// A feature set is what the teach phase records per segment, what the route
// store reads back, what the correspondence search compares and what the
// steering laws measure. Keypoint k and descriptor row k always describe the
// same feature; a FeaturePair holds such an index of each of two sets.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <ostream>
#include <vector>

namespace waymark {

// One SURF keypoint, laid out as OpenCV's old CvSURFPoint record (24 bytes, in
// this field order), so that route stores stay interchangeable with it.
struct SurfPoint {
  cv::Point2f pt;  // feature centre in pixels, x to the right, y downwards
  int laplacian;   // sign of the Hessian trace: +1 dark blob, -1 bright blob (0: trace exactly 0)
  int size;        // box-filter size of the detection, interpolated across layers and rounded
  float dir;       // dominant gradient direction, degrees in [0, 360), y down (90 = brighter below)
  float hessian;   // Hessian determinant response at the detected scale
};
static_assert(sizeof(SurfPoint) == 24, "SurfPoint must keep the CvSURFPoint layout");

// Number of floats in one descriptor (SURF with the extended flag off).
constexpr int kDescriptorLength = 64;

// The largest `size` a detection can have: the largest filter side, (9 + 6 *
// 9) * 2^7 = 8064 for 8 octaves of 8 detection layers, plus one layer step
// (6 * 2^7) of interpolation. Sizes are at least 1.
constexpr int kMaxSurfSize = 8832;

// Frames wider or taller than this (pixels) are refused by both phases before
// any feature is extracted, and stored keypoint coordinates lie within it.
constexpr int kMaxFrameSide = 4096;

// Keypoints and descriptors, index-aligned. `descriptors` is N x 64 CV_32F
// (or empty when N is 0).
struct FeatureSet {
  std::vector<SurfPoint> keypoints;
  cv::Mat descriptors;

  std::size_t size() const { return keypoints.size(); }
  bool empty() const { return keypoints.empty(); }
  // Empties both parts; keeps the vector's capacity for reuse.
  void clear() {
    keypoints.clear();
    descriptors.release();
  }
};

// One correspondence between two feature sets: feature `query` of the newer
// frame's set and feature `indexed` of the set it was searched in (recorded or
// reference frame). Both are positions in the sets' keypoint vectors and rows
// of their descriptor matrices.
struct FeaturePair {
  int query = 0;
  int indexed = 0;

  bool operator==(const FeaturePair& other) const {
    return query == other.query && indexed == other.indexed;
  }
  bool operator!=(const FeaturePair& other) const { return !(*this == other); }
};

inline std::ostream& operator<<(std::ostream& out, const FeaturePair& pair) {
  return out << "(" << pair.query << ", " << pair.indexed << ")";
}

// Correspondences in the order they were found.
using PairList = std::vector<FeaturePair>;

}  // namespace waymark
