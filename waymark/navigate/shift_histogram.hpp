// The measurements of the "HISTOGRAM" repeat mode: which live features are the
// recorded ones, by how many pixels the live view is shifted sideways against
// the recorded view, how far the robot still is from the recorded place, and
// the heading error that the shift means.
//
// Matching. Every live feature is compared with the recorded features of the
// same Laplacian sign whose row lies within a vertical gate of its own row (a
// robot on a flat floor sees a recorded feature again at about the same
// height, whatever its heading or sideways offset); a pair is kept when each
// of its two features is the other's nearest descriptor (mutual nearest
// neighbours). There is no ratio test: the shift estimate below is robust to
// wrong pairs, so the many good pairs that a ratio test would drop between
// similar views (repeated texture, another season) are kept.
//
// Shift. The horizontal displacements dx = live x - recorded x of the pairs
// vote in a sliding window of a given width; the window that holds the most
// pairs wins (the mode of a box-kernel histogram, without binning effects),
// and the shift is the median dx inside it. Wrong pairs spread over all
// shifts and rarely outvote the true one.
//
// Distance to the recorded place. Moving towards a scene spreads its features
// away from the image's middle row; on the recorded pose the live features lie
// at their recorded heights. The vertical spread ratio (sum of |live y - cy|
// over sum of |recorded y - cy| of the consistent pairs) is below 1 before the
// recorded place and reaches 1 there, independently of a sideways offset (it
// moves features sideways only) and nearly so of a heading error.
#pragma once

#include "waymark/features/feature_set.hpp"

#include <opencv2/core.hpp>

#include <cstddef>
#include <utility>
#include <vector>

namespace waymark {

// A recorded feature set arranged for gated matching: its rows ordered by
// their keypoints' y. Built once per segment; refers to `features`, which must
// outlive it and stay unchanged.
class GatedIndex {
 public:
  GatedIndex() = default;
  explicit GatedIndex(const FeatureSet& features);

  const FeatureSet* features() const { return features_; }
  // Recorded rows by ascending y, and their ys in the same order.
  const std::vector<int>& rowsByY() const { return rowsByY_; }
  const std::vector<float>& sortedY() const { return sortedY_; }

 private:
  const FeatureSet* features_ = nullptr;
  std::vector<int> rowsByY_;
  std::vector<float> sortedY_;
};

// Scratch buffers of findGatedMutualMatches, reused from call to call.
struct GatedMatchScratch {
  std::vector<float> bestLiveDistance;  // per recorded row
  std::vector<int> bestLiveRow;         // per recorded row
  std::vector<int> bestRecordedRow;     // per live row
};

// Pairs are FeaturePair (feature_set.hpp): query = row of the live set,
// indexed = row of the recorded set.
//
// Replaces `matches` by the mutual nearest-neighbour pairs between `live` and
// the indexed recorded set, comparing only features of equal Laplacian sign
// whose rows differ by at most `maxDy` pixels (squared Euclidean descriptor
// distance; ties go to the lower row). Pairs come out in ascending live row.
// Either set may be empty (no pairs).
void findGatedMutualMatches(const FeatureSet& live, const GatedIndex& recorded, float maxDy,
                            std::vector<FeaturePair>& matches, GatedMatchScratch& scratch);

// The shift estimate of one set of horizontal displacements.
struct ShiftEstimate {
  bool valid = false;      // at least one displacement
  double shiftPx = 0.0;    // median displacement inside the winning window
  int support = 0;         // displacements inside the winning window
  double windowLow = 0.0;  // the winning window [windowLow, windowLow + width]
};

// The mode of `dx` (pixels) by a sliding window of `windowPx` (>= 0): the
// window holding the most values wins; among equal counts the one whose values
// lie closest together (smallest spread), then the one nearest to 0. Empty
// input gives an invalid estimate.
ShiftEstimate estimateShift(const std::vector<float>& dx, double windowPx);

// The pairs of `matches` whose displacement lies inside the estimate's window,
// in their order.
void consistentPairs(const FeatureSet& live, const FeatureSet& recorded,
                     const std::vector<FeaturePair>& matches, const ShiftEstimate& estimate,
                     double windowPx, std::vector<FeaturePair>& kept);

// The vertical spreads of the kept pairs about row `cy`: sums of |y - cy| of
// the live and of the recorded features, over the pairs whose recorded
// feature lies at least `minOffsetPx` from cy and whose own ratio
// |live y - cy| / |recorded y - cy| lies within [0.5, 2] (a pair outside
// that range is a wrong match at the right shift). `pairs` counts those used.
struct VerticalSpread {
  double live = 0.0;
  double recorded = 0.0;
  int pairs = 0;
  // live / recorded; 0 when no pair was used.
  double ratio() const { return recorded > 0.0 ? live / recorded : 0.0; }
};
VerticalSpread verticalSpread(const FeatureSet& live, const FeatureSet& recorded,
                              const std::vector<FeaturePair>& kept, double cy, double minOffsetPx);

// Where the live camera stands relative to a recorded reference pose, from
// the epipolar geometry of their pairs: the essential matrix of the two views
// (five-point RANSAC) decomposed into the rotation and the direction of the
// translation between them (its length cannot be seen). Any rotation and a
// camera pitched against the floor are part of the model, so the far and the
// near pairs both count: the parallax between them is what shows a sideways
// offset that the heading alone does not.
struct RelativePose {
  bool valid = false;
  // Angle at the reference between its optical axis (straight ahead, the
  // taught heading there) and the line to the live camera seen from behind:
  // atan2(sideways, behind), degrees, positive when the live camera stands to
  // the right of that axis. Steering by -crossTrackDeg points the robot at
  // the reference's position.
  double crossTrackDeg = 0.0;
  bool behind = false;  // the live camera is behind the reference (t_z < 0)
  int inliers = 0;      // pairs consistent with the pose
  // Median distance of the inliers from where the rotation alone puts them,
  // pixels: what the translation moved them.
  double parallaxPx = 0.0;
};

// Scratch buffers of estimateRelativePose, reused from call to call.
struct RelativePoseScratch {
  std::vector<std::pair<float, int>> ranked;  // descriptor distance, pair index
  std::vector<cv::Point2d> live;
  std::vector<cv::Point2d> recorded;
  cv::Mat inlierMask;
  std::vector<double> parallax;
};

// The pose of the live camera in the frame of the recorded one from `matches`
// (pinhole camera of focal length `focalPx` and principal point `principal`,
// pixels). Invalid when fewer than `minInliers` pairs (at least 5) agree with
// one pose within `thresholdPx`, when their median parallax is below
// `minParallaxPx` (too little translation to tell its direction), or when the
// translation leaves the horizontal plane by more than 30 degrees (a robot
// moves along its floor). Only the `maxPairs` pairs of the
// closest descriptors are used, which bounds the cost and keeps most wrong pairs out.
RelativePose estimateRelativePose(const FeatureSet& live, const FeatureSet& recorded,
                                  const std::vector<FeaturePair>& matches, double focalPx,
                                  cv::Point2d principal, double thresholdPx, int minInliers,
                                  int maxPairs, double minParallaxPx, RelativePoseScratch& scratch);

// Focal length in pixels of a frame `widthPx` wide seen through a horizontal
// field of view of `hfovDeg` degrees (pinhole camera).
double focalLengthPx(int widthPx, double hfovDeg);

// The heading error that a shift of `shiftPx` means: atan(shift / focal) in
// degrees, rounded to the nearest whole degree (halves away from zero);
// positive (right) for a positive shift.
int headingTurnDeg(double shiftPx, double focalPx);

// The heading error of `shiftPx` plus `correctionDeg`, rounded as headingTurnDeg.
int steeringTurnDeg(double shiftPx, double focalPx, double correctionDeg);

}  // namespace waymark
