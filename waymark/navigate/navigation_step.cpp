/*
 * Takes one live frame from pixels to something the display can draw. matchFrame fills a
 * FrameWork, decideTurn reads the kept pairs from it, and makeNavigationView ties both results
 * together by pointer. The FrameWork is the shared state, so matchFrame has to run first:
 * decideTurn takes the frame size from the grey image left there.
 */
#include "waymark/navigate/navigation_step.hpp"

#include "waymark/navigate/steering.hpp"

#include <algorithm>
#include <utility>

namespace waymark {

RecordedSegment::RecordedSegment(FeatureSet features, Matcher matcher)
    : features_(std::move(features)) {
  // A matrix that is a view into a wider one has gaps between its rows; cloning packs them before
  // the index is built.
  if (!features_.descriptors.isContinuous()) features_.descriptors = features_.descriptors.clone();
  index_ = DescriptorIndex(features_.descriptors, matcher);
}

void matchFrame(const cv::Mat& frame, const RecordedSegment& segment, const SurfParams& params,
                FrameWork& work) {
  const FeatureSet& recorded = segment.features();
  extractFeatures(frame, work.replImg, params, work.live);
  work.noFeatures = work.live.descriptors.rows == 0 || recorded.descriptors.rows == 0;
  // Emptied before the branch, so a frame without features cannot keep the previous frame's pairs;
  // the search itself only appends.
  work.ptpairsOld.clear();
  work.ptpairs.clear();
  if (!work.noFeatures) {
    segment.findCorrespondences(work.live.descriptors, work.ptpairsOld, params.threads);
    filterByDirection(work.live.keypoints, recorded.keypoints, work.ptpairsOld, work.ptpairs,
                      work.replImg.rows);
  }
}

FrameDecision decideTurn(const FrameWork& work, const FeatureSet& recorded, int tolerancSize,
                         std::optional<NavigationMode> mode, int* finalTurn) {
  FrameDecision decision;
  const int w = work.replImg.cols;
  const int h = work.replImg.rows;
  decision.keptPairs = static_cast<int>(work.ptpairs.size());
  decision.sideBand = w / 25;

  if (decision.keptPairs > 4) {
    // Grows with the pair count, so arrival means a mean displacement below about half of
    // tolerancSize: 40 with 5 pairs gives 100, or 20 pixels a pair.
    decision.arrivalThreshold = (tolerancSize * decision.keptPairs) / 2;
    if (!mode) {
      decision.modeError = true;
      return decision;
    }
    *finalTurn = computeTurn(*mode, work.ptpairs, work.live.keypoints, recorded.keypoints, w, h,
                             decision.sideBand, decision.matchDistanceSum);
    if (static_cast<double>(decision.arrivalThreshold) > decision.matchDistanceSum) {
      decision.mileStoneReached = true;
      decision.printTextColor = cv::Scalar(0, 0, 255);
    }
  } else {
    *finalTurn = 0;
    decision.notCorrespond = true;
  }
  decision.finalTurn = *finalTurn;
  return decision;
}

NavigationView makeNavigationView(const cv::Mat& frame, const cv::Mat& milestone,
                                  const FrameWork& work, const FeatureSet& recorded,
                                  const FrameDecision& decision, int segIndex, int segmentNum,
                                  const OverlayFont& font) {
  NavigationView view;
  view.frame = &frame;
  view.milestone = &milestone;
  // Pairs hold indices into the two keypoint lists set next, so all three must belong together.
  view.ptpairs = &work.ptpairs;
  view.replImgKeypoints = &work.live.keypoints;
  view.mileStoneKeypoints = &recorded.keypoints;
  view.finalTurn = decision.finalTurn;
  view.matchDistanceSum = decision.matchDistanceSum;
  view.arrivalThreshold = decision.arrivalThreshold;
  view.printTextColor = decision.printTextColor;
  view.notCorrespond = decision.notCorrespond;
  view.segIndex = segIndex;
  view.segmentNum = segmentNum;
  view.font = &font;
  return view;
}

}  // namespace waymark
