#include "waymark/navigate/navigation_step.hpp"

#include "waymark/features/steering.hpp"
#include "waymark/features/surf_pool.hpp"

#include <algorithm>
#include <utility>

namespace waymark {

RecordedSegment::RecordedSegment(FeatureSet features) : features_(std::move(features)) {
  if (features_.descriptors.rows >= 2) {
    if (!features_.descriptors.isContinuous())
      features_.descriptors = features_.descriptors.clone();
    index_ =
        std::make_unique<cv::flann::Index>(features_.descriptors, cv::flann::KDTreeIndexParams(4));
  }
}

void RecordedSegment::findCorrespondences(const cv::Mat& queryDescriptors, PairList& pairs,
                                          int threads) const {
  if (!index_ || queryDescriptors.rows < 1) return;
  CV_Assert(queryDescriptors.type() == CV_32F &&
            queryDescriptors.cols == features_.descriptors.cols);
  const cv::Mat query =
      queryDescriptors.isContinuous() ? queryDescriptors : queryDescriptors.clone();
  indices_.create(query.rows, 2, CV_32S);
  dists_.create(query.rows, 2, CV_32F);

  // Each query is searched on its own, so stripes of rows give the same
  // neighbours as one search over all rows. A stripe below ~64 queries is not
  // worth a thread.
  const int stripes = std::max(1, std::min(surf::resolveThreadCount(threads), query.rows / 64));
  surf::parallelFor(stripes, stripes, [&](int stripe) {
    const int begin = query.rows * stripe / stripes;
    const int end = query.rows * (stripe + 1) / stripes;
    cv::Mat indices = indices_.rowRange(begin, end);
    cv::Mat dists = dists_.rowRange(begin, end);
    index_->knnSearch(query.rowRange(begin, end), indices, dists, 2, cv::flann::SearchParams(64));
  });

  for (int i = 0; i < query.rows; ++i) {
    const float* dist = dists_.ptr<float>(i);
    if (dist[0] < 0.6 * dist[1]) {
      pairs.push_back(i);
      pairs.push_back(indices_.ptr<int>(i)[0]);
    }
  }
}

void matchFrame(const cv::Mat& frame, const RecordedSegment& segment, const SurfParams& params,
                FrameWork& work) {
  const FeatureSet& recorded = segment.features();
  extractFeatures(frame, work.replImg, params, work.live);
  work.noFeatures = work.live.descriptors.rows == 0 || recorded.descriptors.rows == 0;
  work.ptpairsOld.clear();
  work.ptpairs.clear();
  if (!work.noFeatures) {
    segment.findCorrespondences(work.live.descriptors, work.ptpairsOld, params.threads);
    filterByDirection(work.live.keypoints, recorded.keypoints, work.ptpairsOld, work.ptpairs,
                      work.replImg.rows);
  }
}

FrameDecision decideTurn(const FrameWork& work, const FeatureSet& recorded, int tolerancSize,
                         const std::string& navigationMode, int* finalTurn) {
  FrameDecision decision;
  const int w = work.replImg.cols;
  const int h = work.replImg.rows;
  decision.pairEntries = static_cast<int>(work.ptpairs.size());
  decision.sideBand = w / 25;

  if (decision.pairEntries > 8) {
    decision.arrivalThreshold = (tolerancSize * decision.pairEntries) / 4;
    if (!computeTurn(navigationMode, work.ptpairs, work.live.keypoints, recorded.keypoints, w, h,
                     decision.sideBand, finalTurn, decision.matchDistanceSum)) {
      decision.modeError = true;
      return decision;
    }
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

}  // namespace waymark
