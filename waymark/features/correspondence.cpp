#include "waymark/features/correspondence.hpp"

#include "waymark/features/surf_pool.hpp"

#include <opencv2/flann.hpp>

#include <algorithm>
#include <cmath>

namespace waymark {

namespace {

// Pairs pass when the nearest squared distance is below this fraction of the
// second nearest.
constexpr double kRatio = 0.6;
// Pairs whose direction differs from the median by this much or more are dropped.
constexpr double kMaxDirectionSpread = 2.0;

// The index reads rows through the data pointer; a view into a larger matrix
// has to be made contiguous first.
cv::Mat contiguous(const cv::Mat& m) {
  return m.isContinuous() ? m : m.clone();
}

}  // namespace

void findCorrespondences(const cv::Mat& queryDescriptors, const cv::Mat& indexedDescriptors,
                         PairList& pairs) {
  DescriptorIndex(indexedDescriptors).findCorrespondences(queryDescriptors, pairs, 1);
}

DescriptorIndex::DescriptorIndex() = default;
DescriptorIndex::~DescriptorIndex() = default;
DescriptorIndex::DescriptorIndex(DescriptorIndex&&) noexcept = default;
DescriptorIndex& DescriptorIndex::operator=(DescriptorIndex&&) noexcept = default;

DescriptorIndex::DescriptorIndex(const cv::Mat& indexedDescriptors)
    : indexed_(contiguous(indexedDescriptors)) {
  // Without a second indexed row there is no second neighbour for the ratio
  // test (and the index refuses to search for two).
  if (indexed_.rows < 2) return;
  CV_Assert(indexed_.type() == CV_32F);
  index_ = std::make_unique<cv::flann::Index>(indexed_, cv::flann::KDTreeIndexParams(4));
}

void DescriptorIndex::findCorrespondences(const cv::Mat& queryDescriptors, PairList& pairs,
                                          int threads) const {
  if (!index_ || queryDescriptors.rows < 1) return;
  CV_Assert(queryDescriptors.type() == CV_32F && queryDescriptors.cols == indexed_.cols);

  const cv::Mat m_object = contiguous(queryDescriptors);
  indices_.create(m_object.rows, 2, CV_32S);
  dists_.create(m_object.rows, 2, CV_32F);

  // A stripe below ~64 queries is not worth a thread.
  const int stripes = std::max(1, std::min(surf::resolveThreadCount(threads), m_object.rows / 64));
  surf::parallelFor(stripes, stripes, [&](int stripe) {
    const int begin = m_object.rows * stripe / stripes;
    const int end = m_object.rows * (stripe + 1) / stripes;
    cv::Mat indices = indices_.rowRange(begin, end);
    cv::Mat dists = dists_.rowRange(begin, end);
    index_->knnSearch(m_object.rowRange(begin, end), indices, dists, 2,
                      cv::flann::SearchParams(64));
  });

  for (int i = 0; i < m_object.rows; ++i) {
    const float* dist = dists_.ptr<float>(i);
    if (dist[0] < kRatio * dist[1]) {
      pairs.push_back(i);
      pairs.push_back(indices_.ptr<int>(i)[0]);
    }
  }
}

float pairDirection(cv::Point2f q, cv::Point2f t, int h) {
  // Every step rounds to float, as the recorded turns were computed.
  const float dx = t.x - q.x;
  const float dy = static_cast<float>(h) + t.y - q.y;
  const float a = static_cast<float>(std::atan2(static_cast<double>(dy), static_cast<double>(dx)));
  return static_cast<float>(a * 180.0 / 3.14159265);
}

void filterByDirection(const std::vector<SurfPoint>& queryKeypoints,
                       const std::vector<SurfPoint>& indexedKeypoints, const PairList& pairsIn,
                       PairList& pairsOut, int h) {
  const std::size_t pairCount = pairsIn.size() / 2;
  if (pairCount == 0) return;

  std::vector<float> smerVect(pairCount);
  for (std::size_t p = 0; p < pairCount; ++p) {
    const SurfPoint& q = queryKeypoints.at(static_cast<std::size_t>(pairsIn[2 * p]));
    const SurfPoint& t = indexedKeypoints.at(static_cast<std::size_t>(pairsIn[2 * p + 1]));
    smerVect[p] = pairDirection(q.pt, t.pt, h);
  }

  std::vector<float> smerVectSort = smerVect;
  std::sort(smerVectSort.begin(), smerVectSort.end());
  const float median = smerVectSort[pairCount / 2];  // upper middle value for an even count

  for (std::size_t p = 0; p < pairCount; ++p) {
    const float difference = smerVect[p] - median;
    if (std::fabs(difference) < kMaxDirectionSpread) {
      pairsOut.push_back(pairsIn[2 * p]);
      pairsOut.push_back(pairsIn[2 * p + 1]);
    }
  }
}

}  // namespace waymark
