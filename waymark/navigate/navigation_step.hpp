// The work of one live frame of the navigation phase that needs no platform:
// features, matching and the turn and arrival decision. navigationPhase runs
// these around its own key wait, trackbar and boxes; the benchmark runs them
// alone.
#pragma once

#include "waymark/features/correspondence.hpp"
#include "waymark/features/feature_set.hpp"
#include "waymark/features/surf.hpp"
#include "waymark/navigate/navigation_display.hpp"
#include "waymark/navigate/navigation_mode.hpp"
#include "waymark/startup/startup.hpp"

#include <opencv2/core.hpp>

#include <memory>
#include <optional>

namespace waymark {

// The recorded features of the current segment together with the
// nearest-neighbour index over their descriptors. The recorded set does not
// change during a segment, so the index is built once when the segment is
// loaded instead of once per frame.
class RecordedSegment {
 public:
  RecordedSegment() = default;
  // Takes the segment's features (keypoint k and descriptor row k belong
  // together) and builds the index of `matcher` over their descriptors.
  explicit RecordedSegment(FeatureSet features, Matcher matcher = kDefaultMatcher);
  RecordedSegment(RecordedSegment&&) = default;
  RecordedSegment& operator=(RecordedSegment&&) = default;

  const FeatureSet& features() const { return features_; }

  // What findCorrespondences(queryDescriptors, features().descriptors, pairs)
  // computes, with the search split over up to `threads` threads (0: all
  // hardware threads); the result does not depend on the split.
  void findCorrespondences(const cv::Mat& queryDescriptors, PairList& pairs, int threads) const {
    index_.findCorrespondences(queryDescriptors, pairs, threads);
  }

 private:
  FeatureSet features_;
  DescriptorIndex index_;
};

// Buffers of the frame loop, reused from frame to frame so that a long run
// allocates nothing new once they have grown.
struct FrameWork {
  cv::Mat replImg;          // grey copy of the live frame (w x h, 1 channel)
  FeatureSet live;          // replImgKeypoints and replImgDescriptors
  PairList ptpairsOld;      // raw correspondences (query = live, indexed = recorded)
  PairList ptpairs;         // the pairs kept by the direction filter
  bool noFeatures = false;  // the live or the recorded set has no descriptor
};

// Converts `frame` to grey into work.replImg, extracts its SURF features and,
// unless either set is empty, finds the correspondences with the segment's
// recorded set into work.ptpairsOld and keeps the direction-consistent ones
// (filterByDirection, offset: the frame height) in work.ptpairs. Both pair
// lists are emptied first. params.threads also bounds the search's threads.
void matchFrame(const cv::Mat& frame, const RecordedSegment& segment, const SurfParams& params,
                FrameWork& work);

// Outcome of the turn and arrival decision of one frame.
struct FrameDecision {
  int keptPairs = 0;           // pairs in ptpairs
  bool notCorrespond = false;  // four kept pairs or fewer: no turn computed
  bool modeError = false;      // the mode text named no law
  bool mileStoneReached = false;
  int finalTurn = 0;                     // degrees, positive right (also written to *finalTurn)
  double matchDistanceSum = 0.0;         // pixels, summed weighted displacement of the pairs
  int arrivalThreshold = 0;              // (tolerancSize * keptPairs) / 2
  int sideBand = 0;                      // replImg width / 25
  cv::Scalar printTextColor{255, 0, 0};  // blue; red on arrival
};

// With more than four kept pairs: the arrival threshold, computeTurn by
// `mode` and the arrival test (threshold > match distance sum); without a
// mode (the text named no law) a mode error. With four or fewer: turn 0 and
// no correspondence, whatever the mode. Writes the turn to *finalTurn except
// on a mode error, which leaves it alone.
FrameDecision decideTurn(const FrameWork& work, const FeatureSet& recorded, int tolerancSize,
                         std::optional<NavigationMode> mode, int* finalTurn);

// What the display of one frame shows: the frame's work and decision over the
// milestone image of segment segIndex (from 0) of segmentNum. The view points
// into its arguments, which must outlive it.
NavigationView makeNavigationView(const cv::Mat& frame, const cv::Mat& milestone,
                                  const FrameWork& work, const FeatureSet& recorded,
                                  const FrameDecision& decision, int segIndex, int segmentNum,
                                  const OverlayFont& font);

}  // namespace waymark
