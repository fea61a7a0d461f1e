#include "waymark/features/correspondence.hpp"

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
  // Without a second indexed row there is no second neighbour for the ratio
  // test (and the index refuses to search for two).
  if (queryDescriptors.rows < 1 || indexedDescriptors.rows < 2) return;
  CV_Assert(queryDescriptors.type() == CV_32F && indexedDescriptors.type() == CV_32F);
  CV_Assert(queryDescriptors.cols == indexedDescriptors.cols);

  const cv::Mat m_object = contiguous(queryDescriptors);
  const cv::Mat m_image = contiguous(indexedDescriptors);
  cv::Mat m_indices(m_object.rows, 2, CV_32S);
  cv::Mat m_dists(m_object.rows, 2, CV_32F);

  cv::flann::Index flann_index(m_image, cv::flann::KDTreeIndexParams(4));
  flann_index.knnSearch(m_object, m_indices, m_dists, 2, cv::flann::SearchParams(64));

  for (int i = 0; i < m_object.rows; ++i) {
    const float* dist = m_dists.ptr<float>(i);
    if (dist[0] < kRatio * dist[1]) {
      pairs.push_back(i);
      pairs.push_back(m_indices.ptr<int>(i)[0]);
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
