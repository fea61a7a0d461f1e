// The decisions of the "HISTOGRAM" repeat mode, frame by frame, on a whole
// route held in memory (shift_histogram.hpp has the measurements).
//
// Tracking. Every live frame is matched against the current segment's recorded
// features. With at least kMinConsistentPairs pairs in the winning shift
// window the frame is consistent and steers.
//
// Steering. The turn is the heading error atan(shift / focal) plus a bounded
// lateral correction, rounded once to whole degrees. The dominant shift is set
// by the far features (they are many and agree), which show the heading but
// hardly a sideways offset: steering by them alone drives the heading to
// -offset / (depth of the far scene), so 0.5 m beside the path the robot
// closed only about 15 % of the offset per segment in the bundled corridor.
// The parallax between near and far features is what shows the offset, and
// the epipolar geometry of the live view and the NEXT reference's view uses
// all of it: the essential matrix (five-point RANSAC over the 100 closest
// pairs) gives the direction from that reference back to the live camera
// (its length cannot be seen, and need not be). Its angle to the taught line
// that ends at that reference (the line from the current reference, turned by
// half the heading change between the two: the chord of a steady turn) is how
// far the robot stands beside the route, seen from 1 to 2 segments ahead; the
// correction is minus that angle, i.e. the robot aims at the next reference
// pose's place (pure pursuit with a look-ahead of one to two segments, which
// the next reference keeps from shrinking to nothing on arrival). It is
// bounded by a quarter of the field of view (15 degrees at 60), so that the
// recorded scene stays well in view and a wrong pose cannot turn the robot
// far, and it is 0 when the pose is not clearly determined (fewer than
// kMinPoseInliers agreeing pairs, too little parallax) or on the last segment.
//
// Arrival. The segment is complete when the robot stands on or past the
// recorded place, whatever its sideways offset or heading. Near the place
// (vertical spread of the kept pairs at least 90 % of the recorded one) and
// with a clearly seen translation to the current reference, the relative pose
// decides: arrived when the live camera is no longer behind the reference's
// lateral line. Otherwise the live features' vertical spread decides: arrived
// when it has reached the recorded one. Where no frame of the segment has
// shown the spread below the recorded one (no approach in depth seen, as for
// a camera that travels sideways along a wall), that arrival also waits until
// the live view agrees with this segment at least as well as with the one
// before it (consistent pairs as a share of each segment's recorded features:
// it has passed the middle between the two places). The next frame is
// compared with the next segment.
//
// Lost. When no frame has been consistent for kLostAfterMs, the route is lost:
// turn 0, and every frame is compared with every segment of the route until
// one wins clearly (at least kMinRelocalisationPairs consistent pairs and
// kClearWinFactor times as many as any segment that is not its neighbour).
// Tracking then continues there. The same search runs from the first frame
// on, so a repeat may start anywhere on the route; it is reported as lost only
// once it has failed for kLostAfterMs.
//
// The width of the shift window is the "Tolerance" value in pixels: pairs
// whose sideways displacement lies within that width of each other count as
// one consistent view. 0 keeps a pair only where displacements coincide.
#pragma once

#include "waymark/features/feature_set.hpp"
#include "waymark/navigate/shift_histogram.hpp"

#include <opencv2/core.hpp>

#include <vector>

namespace waymark {

constexpr int kMinConsistentPairs = 8;
constexpr int kMinRelocalisationPairs = 12;
constexpr double kClearWinFactor = 1.5;
constexpr double kLostAfterMs = 1000.0;
// The lateral correction is at most this share of the field of view (15
// degrees at 60): the recorded scene stays well inside the live view.
constexpr double kCorrectionShareOfHfov = 0.25;
// Relative pose: RANSAC threshold (pixels), pairs that must agree, pairs used.
constexpr double kPoseThresholdPx = 1.0;
constexpr int kMinPoseInliers = 30;
constexpr int kMaxPosePairs = 100;
// The least median parallax of a pose, as a share of the focal length (2.8 px
// at 640 px and 60 degrees).
constexpr double kMinPoseParallax = 0.005;
// Shift window of the heading change between two neighbouring references.
constexpr double kChordWindowPx = 25.0;
// Default horizontal field of view of the camera, degrees.
constexpr double kDefaultHfovDeg = 60.0;

// What one frame decided.
struct HistogramDecision {
  int segment = 0;             // 0-based segment the frame was compared with (after a search)
  bool searched = false;       // the frame was compared with every segment
  bool relocalised = false;    // the search chose `segment` on this frame
  bool lost = false;           // no consistent frame for kLostAfterMs, and no segment won
  bool consistent = false;     // enough pairs agree on one shift: turn and arrival computed
  bool arrived = false;        // this frame completed `segment`
  int rawPairs = 0;            // mutual pairs with the segment
  double shiftPx = 0.0;        // the shift estimate (consistent frames only)
  int turn = 0;                // degrees, positive right; 0 unless consistent
  VerticalSpread spread;       // of the kept pairs
  double correctionDeg = 0.0;  // lateral correction inside `turn`
  RelativePose pose;           // of the live camera against the next reference
};

class HistogramNavigator {
 public:
  // `route`: the recorded features of every segment in route order; it must
  // outlive the navigator and stay unchanged. frameSize: of the live frames;
  // hfovDeg in (0, 180).
  HistogramNavigator(const std::vector<FeatureSet>& route, cv::Size frameSize, double hfovDeg);

  // Decides one live frame taken at `nowMs` (a monotonic clock), with the
  // shift window `windowPx` wide. After an arrival the navigator moves to the
  // next segment (segmentIndex() == segmentCount() after the last one).
  const HistogramDecision& step(const FeatureSet& live, double nowMs, int windowPx);

  // The pairs of the last frame that agree with its shift (live row, recorded
  // row of segment decision().segment).
  const std::vector<FeaturePair>& keptPairs() const { return kept_; }
  const HistogramDecision& decision() const { return decision_; }
  int segmentIndex() const { return segment_; }
  int segmentCount() const { return static_cast<int>(route_.size()); }
  double focalPx() const { return focalPx_; }
  // Vertical gate of the matching, pixels.
  float maxDy() const { return maxDy_; }

 private:
  struct Measurement {
    std::vector<FeaturePair> matches;
    std::vector<FeaturePair> kept;
    ShiftEstimate shift;
  };
  void measure(const FeatureSet& live, int segment, int windowPx, Measurement& out);
  int search(const FeatureSet& live, int windowPx);
  double lateralCorrection(const FeatureSet& live, int windowPx);
  cv::Point2d principal() const;
  // Whether the live view agrees with the current segment (`support`
  // consistent pairs) at least as well as with the one before it, as shares
  // of their recorded features.
  bool closerThanPrevious(const FeatureSet& live, int windowPx, int support);

  const std::vector<FeatureSet>& route_;
  std::vector<GatedIndex> indexes_;
  std::vector<double> chordDeg_;
  cv::Size frameSize_;
  double focalPx_;
  double maxCorrectionDeg_;
  double minParallaxPx_;
  float maxDy_;
  int segment_ = 0;
  bool tracking_ = false;
  bool started_ = false;
  bool approachSeen_ = false;  // a frame of this segment had the spread below the recorded
  double lastConsistentMs_ = 0.0;
  std::vector<Measurement> perSegment_;
  Measurement previous_;
  Measurement ahead_;
  RelativePoseScratch poseScratch_;
  GatedMatchScratch scratch_;
  std::vector<float> dx_;
  std::vector<FeaturePair> kept_;
  HistogramDecision decision_;
};

}  // namespace waymark
