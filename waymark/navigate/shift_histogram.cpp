#include "waymark/navigate/shift_histogram.hpp"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace waymark {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Squared Euclidean distance of two 64-float descriptors, in eight
// independent partial sums so that the compiler can keep them in vector
// registers.
float squaredDistance(const float* a, const float* b) {
  float partial[8] = {};
  for (int k = 0; k < kDescriptorLength; k += 8) {
    for (int j = 0; j < 8; ++j) {
      const float d = a[k + j] - b[k + j];
      partial[j] += d * d;
    }
  }
  return ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
         ((partial[4] + partial[5]) + (partial[6] + partial[7]));
}

float displacement(const FeatureSet& live, const FeatureSet& recorded, const FeaturePair& m) {
  return live.keypoints[static_cast<std::size_t>(m.query)].pt.x -
         recorded.keypoints[static_cast<std::size_t>(m.indexed)].pt.x;
}

}  // namespace

GatedIndex::GatedIndex(const FeatureSet& features) : features_(&features) {
  rowsByY_.resize(features.keypoints.size());
  std::iota(rowsByY_.begin(), rowsByY_.end(), 0);
  std::stable_sort(rowsByY_.begin(), rowsByY_.end(), [&features](int a, int b) {
    return features.keypoints[static_cast<std::size_t>(a)].pt.y <
           features.keypoints[static_cast<std::size_t>(b)].pt.y;
  });
  sortedY_.reserve(rowsByY_.size());
  for (const int row : rowsByY_) sortedY_.push_back(features.keypoints[row].pt.y);
}

void findGatedMutualMatches(const FeatureSet& live, const GatedIndex& recorded, float maxDy,
                            std::vector<FeaturePair>& matches, GatedMatchScratch& scratch) {
  matches.clear();
  const FeatureSet* indexed = recorded.features();
  if (indexed == nullptr || live.empty() || indexed->empty()) return;
  const std::size_t recordedRows = indexed->keypoints.size();
  const std::size_t liveRows = live.keypoints.size();
  constexpr float kNone = std::numeric_limits<float>::infinity();
  scratch.bestLiveDistance.assign(recordedRows, kNone);
  scratch.bestLiveRow.assign(recordedRows, -1);
  scratch.bestRecordedRow.assign(liveRows, -1);

  const std::vector<float>& ys = recorded.sortedY();
  const std::vector<int>& rows = recorded.rowsByY();
  for (std::size_t i = 0; i < liveRows; ++i) {
    const SurfPoint& point = live.keypoints[i];
    const float* descriptor = live.descriptors.ptr<float>(static_cast<int>(i));
    const auto first = std::lower_bound(ys.begin(), ys.end(), point.pt.y - maxDy);
    const auto last = std::upper_bound(first, ys.end(), point.pt.y + maxDy);
    float best = kNone;
    int bestRow = -1;
    for (auto it = first; it != last; ++it) {
      const int row = rows[static_cast<std::size_t>(it - ys.begin())];
      if (indexed->keypoints[static_cast<std::size_t>(row)].laplacian != point.laplacian) continue;
      const float d = squaredDistance(descriptor, indexed->descriptors.ptr<float>(row));
      if (d < best || (d == best && row < bestRow)) {
        best = d;
        bestRow = row;
      }
      // Live rows come in ascending order, so a strict test keeps the lower
      // one on a tie.
      if (d < scratch.bestLiveDistance[static_cast<std::size_t>(row)]) {
        scratch.bestLiveDistance[static_cast<std::size_t>(row)] = d;
        scratch.bestLiveRow[static_cast<std::size_t>(row)] = static_cast<int>(i);
      }
    }
    scratch.bestRecordedRow[i] = bestRow;
  }
  for (std::size_t i = 0; i < liveRows; ++i) {
    const int row = scratch.bestRecordedRow[i];
    if (row >= 0 && scratch.bestLiveRow[static_cast<std::size_t>(row)] == static_cast<int>(i))
      matches.push_back({static_cast<int>(i), row});
  }
}

ShiftEstimate estimateShift(const std::vector<float>& dx, double windowPx) {
  ShiftEstimate estimate;
  if (dx.empty()) return estimate;
  std::vector<float> sorted(dx);
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  const auto medianOf = [&sorted](std::size_t from, std::size_t to) {  // of [from, to]
    const std::size_t count = to - from + 1;
    const std::size_t mid = from + count / 2;
    return count % 2 == 1 ? static_cast<double>(sorted[mid])
                          : 0.5 * (static_cast<double>(sorted[mid - 1]) + sorted[mid]);
  };
  std::size_t bestFrom = 0, bestTo = 0;
  std::size_t end = 0;  // one past the last value inside the window starting at `from`
  for (std::size_t from = 0; from < n; ++from) {
    end = std::max(end, from + 1);
    while (end < n && static_cast<double>(sorted[end]) <= sorted[from] + windowPx) ++end;
    const std::size_t to = end - 1;
    const std::size_t count = to - from + 1;
    const std::size_t bestCount = bestTo - bestFrom + 1;
    bool better = count > bestCount;
    if (count == bestCount) {
      const float spread = sorted[to] - sorted[from];
      const float bestSpread = sorted[bestTo] - sorted[bestFrom];
      better = spread < bestSpread ||
               (spread == bestSpread &&
                std::fabs(medianOf(from, to)) < std::fabs(medianOf(bestFrom, bestTo)));
    }
    if (better) {
      bestFrom = from;
      bestTo = to;
    }
  }
  estimate.valid = true;
  estimate.support = static_cast<int>(bestTo - bestFrom + 1);
  estimate.shiftPx = medianOf(bestFrom, bestTo);
  estimate.windowLow = sorted[bestFrom];
  return estimate;
}

void consistentPairs(const FeatureSet& live, const FeatureSet& recorded,
                     const std::vector<FeaturePair>& matches, const ShiftEstimate& estimate,
                     double windowPx, std::vector<FeaturePair>& kept) {
  kept.clear();
  if (!estimate.valid) return;
  for (const FeaturePair& m : matches) {
    const double dx = displacement(live, recorded, m);
    if (dx >= estimate.windowLow && dx <= estimate.windowLow + windowPx) kept.push_back(m);
  }
}

VerticalSpread verticalSpread(const FeatureSet& live, const FeatureSet& recorded,
                              const std::vector<FeaturePair>& kept, double cy, double minOffsetPx) {
  VerticalSpread spread;
  for (const FeaturePair& m : kept) {
    const double liveOffset =
        std::fabs(live.keypoints[static_cast<std::size_t>(m.query)].pt.y - cy);
    const double recordedOffset =
        std::fabs(recorded.keypoints[static_cast<std::size_t>(m.indexed)].pt.y - cy);
    if (recordedOffset < minOffsetPx) continue;
    const double ratio = liveOffset / recordedOffset;
    if (ratio < 0.5 || ratio > 2.0) continue;
    spread.live += liveOffset;
    spread.recorded += recordedOffset;
    ++spread.pairs;
  }
  return spread;
}

RelativePose estimateRelativePose(const FeatureSet& live, const FeatureSet& recorded,
                                  const std::vector<FeaturePair>& matches, double focalPx,
                                  cv::Point2d principal, double thresholdPx, int minInliers,
                                  int maxPairs, double minParallaxPx,
                                  RelativePoseScratch& scratch) {
  RelativePose pose;
  minInliers = std::max(minInliers, 5);
  const std::size_t n = matches.size();
  if (n < static_cast<std::size_t>(minInliers) || maxPairs < 5) return pose;
  // The pairs of the closest descriptors are the likeliest right: the fewer
  // wrong pairs the RANSAC sees, the fewer samples it needs.
  scratch.ranked.clear();
  for (std::size_t k = 0; k < n; ++k) {
    const FeaturePair& m = matches[k];
    scratch.ranked.emplace_back(squaredDistance(live.descriptors.ptr<float>(m.query),
                                                recorded.descriptors.ptr<float>(m.indexed)),
                                static_cast<int>(k));
  }
  const std::size_t used = std::min(n, static_cast<std::size_t>(maxPairs));
  std::nth_element(scratch.ranked.begin(),
                   scratch.ranked.begin() + static_cast<std::ptrdiff_t>(used - 1),
                   scratch.ranked.end());
  std::sort(scratch.ranked.begin(), scratch.ranked.begin() + static_cast<std::ptrdiff_t>(used));
  scratch.live.clear();
  scratch.recorded.clear();
  for (std::size_t k = 0; k < used; ++k) {
    const FeaturePair& m = matches[static_cast<std::size_t>(scratch.ranked[k].second)];
    const cv::Point2f a = live.keypoints[static_cast<std::size_t>(m.query)].pt;
    const cv::Point2f b = recorded.keypoints[static_cast<std::size_t>(m.indexed)].pt;
    scratch.live.emplace_back(a.x, a.y);
    scratch.recorded.emplace_back(b.x, b.y);
  }
  // OpenCV's RANSAC draws its samples from a generator of fixed seed: the
  // same pairs give the same pose on every run.
  const cv::Mat essential = cv::findEssentialMat(scratch.live, scratch.recorded, focalPx, principal,
                                                 cv::RANSAC, 0.99, thresholdPx, scratch.inlierMask);
  if (essential.rows < 3 || essential.cols != 3) return pose;
  // Of the four poses an essential matrix stands for, a robot between two
  // views of one route has turned by far less than the half turn that
  // separates the two rotations: the one nearer the identity (larger trace).
  // The sign of the translation is the one that puts the inliers in front of
  // both cameras (depths l, m of rays a, b solving m b = l R a + t, least
  // squares).
  cv::Mat r1, r2, t;
  cv::decomposeEssentialMat(essential.rowRange(0, 3), r1, r2, t);
  const cv::Matx33d r(cv::trace(r1)[0] >= cv::trace(r2)[0] ? r1 : r2);
  const cv::Vec3d direction(t.at<double>(0), t.at<double>(1), t.at<double>(2));
  int inliers = 0, inFront = 0;
  for (std::size_t k = 0; k < scratch.live.size(); ++k) {
    if (scratch.inlierMask.at<unsigned char>(static_cast<int>(k)) == 0) continue;
    ++inliers;
    const cv::Vec3d a = r * cv::Vec3d((scratch.live[k].x - principal.x) / focalPx,
                                      (scratch.live[k].y - principal.y) / focalPx, 1.0);
    const cv::Vec3d b((scratch.recorded[k].x - principal.x) / focalPx,
                      (scratch.recorded[k].y - principal.y) / focalPx, 1.0);
    // [a, -b] [l; m] = -t
    const double aa = a.dot(a), ab = a.dot(b), bb = b.dot(b);
    const double at = a.dot(direction), bt = b.dot(direction);
    const double det = aa * bb - ab * ab;
    if (std::fabs(det) < 1e-12) continue;
    const double l = (-at * bb + ab * bt) / det;
    const double m = (aa * bt - ab * at) / det;
    // Both positive for +t, both negative for -t.
    if (l > 0.0 && m > 0.0) ++inFront;
    if (l < 0.0 && m < 0.0) --inFront;
  }
  if (inliers < minInliers) return pose;
  // A robot on a floor moves along it: a translation more than 30 degrees out
  // of the camera's horizontal plane (sin 30 = 0.5 of its unit length) is
  // not a motion between two views of the route but a fit to something else
  // (a view stretched or squeezed in height is "explained" by a camera that
  // climbs).
  if (std::fabs(direction[1]) > 0.5) return pose;
  const double sign = inFront >= 0 ? 1.0 : -1.0;
  cv::Mat translation =
      (cv::Mat_<double>(3, 1) << sign * direction[0], sign * direction[1], sign * direction[2]);
  // Parallax: how far the inliers lie from where the rotation alone would put
  // them. Without it (the same place, or a view merely shifted) the direction
  // of the translation is noise.
  scratch.parallax.clear();
  for (std::size_t k = 0; k < scratch.live.size(); ++k) {
    if (scratch.inlierMask.at<unsigned char>(static_cast<int>(k)) == 0) continue;
    const cv::Vec3d ray((scratch.live[k].x - principal.x) / focalPx,
                        (scratch.live[k].y - principal.y) / focalPx, 1.0);
    const cv::Vec3d turned = r * ray;
    if (turned[2] <= 0.0) continue;
    const double px = principal.x + focalPx * turned[0] / turned[2];
    const double py = principal.y + focalPx * turned[1] / turned[2];
    scratch.parallax.push_back(std::hypot(scratch.recorded[k].x - px, scratch.recorded[k].y - py));
  }
  if (scratch.parallax.empty()) return pose;
  std::nth_element(
      scratch.parallax.begin(),
      scratch.parallax.begin() + static_cast<std::ptrdiff_t>(scratch.parallax.size() / 2),
      scratch.parallax.end());
  pose.parallaxPx = scratch.parallax[scratch.parallax.size() / 2];
  if (pose.parallaxPx < minParallaxPx) return pose;
  // X_recorded = R X_live + t: t is the live camera's centre in the recorded
  // camera's frame (x right, y down, z ahead), of unit length.
  const double tx = translation.at<double>(0);
  const double tz = translation.at<double>(2);
  pose.valid = true;
  pose.inliers = inliers;
  pose.behind = tz < 0.0;
  pose.crossTrackDeg = std::atan2(tx, -tz) * 180.0 / kPi;
  return pose;
}

double focalLengthPx(int widthPx, double hfovDeg) {
  return 0.5 * widthPx / std::tan(0.5 * hfovDeg * kPi / 180.0);
}

int headingTurnDeg(double shiftPx, double focalPx) {
  return static_cast<int>(std::lround(std::atan(shiftPx / focalPx) * 180.0 / kPi));
}

}  // namespace waymark

namespace waymark {

int steeringTurnDeg(double shiftPx, double focalPx, double correctionDeg) {
  return static_cast<int>(std::lround(std::atan(shiftPx / focalPx) * 180.0 / kPi + correctionDeg));
}

}  // namespace waymark
