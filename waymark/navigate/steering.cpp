#include "waymark/navigate/steering.hpp"

#include <cmath>

namespace waymark {

namespace {

// The only non-zero turns of the qualitative law.
constexpr int kQualitativeTurn = 31;
// A turn needs one more vote on one side than on the other per this many
// pairs (rounded down).
constexpr int kPairsPerQuorumVote = 15;

const cv::Point2f& pointAt(const std::vector<SurfPoint>& keypoints, int index) {
  return keypoints.at(static_cast<std::size_t>(index)).pt;
}

int angleTurn(const PairList& ptpairs, const std::vector<SurfPoint>& replImgKeypoints,
              const std::vector<SurfPoint>& mileStoneKeypoints, int h, double& matchDistanceSum) {
  const std::size_t pairCount = ptpairs.size();
  if (pairCount == 0) return 0;
  double directionSum = 0.0;
  for (const FeaturePair& pair : ptpairs) {
    const cv::Point2f& q = pointAt(replImgKeypoints, pair.query);
    const cv::Point2f& t = pointAt(mileStoneKeypoints, pair.indexed);
    matchDistanceSum += weightedDisplacement(q, t);
    directionSum += pairDirection(q, t, h);
  }
  const double mean = directionSum / static_cast<int>(pairCount);
  // Truncated before the offset: a mean of 89.9 turns -1, 90.9 turns 0.
  return static_cast<int>(mean) - 90;
}

int qualitativeTurn(const PairList& ptpairs, const std::vector<SurfPoint>& replImgKeypoints,
                    const std::vector<SurfPoint>& mileStoneKeypoints, int w, int sideBand,
                    double& matchDistanceSum) {
  const int mid = w / 2;
  const int band = sideBand;
  const int quorum = static_cast<int>(ptpairs.size()) / kPairsPerQuorumVote;
  int rightVotes = 0;
  int leftVotes = 0;
  for (const FeaturePair& pair : ptpairs) {
    const cv::Point2f& q = pointAt(replImgKeypoints, pair.query);
    const cv::Point2f& t = pointAt(mileStoneKeypoints, pair.indexed);
    // First rule that holds votes: partner beyond the band on the other side,
    // then partner more than one band width nearer the centre.
    if (q.x > mid + band && t.x < mid - band) {
      ++rightVotes;
    } else if (q.x < mid - band && t.x > mid + band) {
      ++leftVotes;
    } else if (q.x > mid + band && q.x > t.x + band) {
      ++rightVotes;
    } else if (q.x < mid - band && q.x < t.x - band) {
      ++leftVotes;
    }
    matchDistanceSum += weightedDisplacement(q, t);
  }
  if (rightVotes - leftVotes > quorum) return kQualitativeTurn;
  if (leftVotes - rightVotes > quorum) return -kQualitativeTurn;
  return 0;
}

}  // namespace

float weightedDisplacement(cv::Point2f q, cv::Point2f t) {
  // Separate statements keep every step in float (no fused multiply-add).
  const float dx = q.x - t.x;
  const float dy = q.y - t.y;
  const float dx2 = dx * dx;
  const float dy2 = dy * dy;
  const float sum = dx2 + 2.0f * dy2;
  return std::sqrt(sum);
}

int computeTurn(NavigationMode mode, const PairList& ptpairs,
                const std::vector<SurfPoint>& replImgKeypoints,
                const std::vector<SurfPoint>& mileStoneKeypoints, int w, int h, int sideBand,
                double& matchDistanceSum) {
  switch (mode) {
    case NavigationMode::kAngle:
      return angleTurn(ptpairs, replImgKeypoints, mileStoneKeypoints, h, matchDistanceSum);
    case NavigationMode::kQualitative:
      return qualitativeTurn(ptpairs, replImgKeypoints, mileStoneKeypoints, w, sideBand,
                             matchDistanceSum);
    case NavigationMode::kHistogram:
      break;  // steers by its own shift estimate, never by these pairs
  }
  return 0;
}

}  // namespace waymark
