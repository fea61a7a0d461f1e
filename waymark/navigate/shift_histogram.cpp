#include "waymark/navigate/shift_histogram.hpp"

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

double focalLengthPx(int widthPx, double hfovDeg) {
  return 0.5 * widthPx / std::tan(0.5 * hfovDeg * kPi / 180.0);
}

int headingTurnDeg(double shiftPx, double focalPx) {
  return static_cast<int>(std::lround(std::atan(shiftPx / focalPx) * 180.0 / kPi));
}

}  // namespace waymark
