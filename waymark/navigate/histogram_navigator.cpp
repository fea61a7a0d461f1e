#include "waymark/navigate/histogram_navigator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace waymark {

namespace {

// Features this close to the middle row say little about the distance.
constexpr double kMinSpreadOffsetFraction = 1.0 / 24.0;  // of the frame height
constexpr double kPi = 3.14159265358979323846;
// Near the recorded place (the live spread at least this share of the
// recorded one) the relative pose to it decides the arrival, when its
// median parallax is at least this share of the focal length (8 px at 640 px
// and 60 degrees: a translation that is clearly seen; a view that is only
// shifted or turned, or the robot just on the spot, leaves it to the spread).
constexpr double kPoseArrivalSpreadShare = 0.9;
constexpr double kArrivalParallax = 0.015;
// The live camera has reached the reference's lateral line when it lies at
// least 90 degrees less this from the reference's axis.
constexpr double kArrivalLineToleranceDeg = 1.0;
// Pairs needed for an arrival decision.
constexpr int kMinSpreadPairs = 5;
// The live spread must reach this share of the recorded one: on the spot the
// two agree but for rounding.
constexpr double kArrivalSpreadShare = 0.999;

}  // namespace

HistogramNavigator::HistogramNavigator(const std::vector<FeatureSet>& route, cv::Size frameSize,
                                       double hfovDeg)
    : route_(route),
      frameSize_(frameSize),
      focalPx_(focalLengthPx(frameSize.width, hfovDeg)),
      maxCorrectionDeg_(hfovDeg * kCorrectionShareOfHfov),
      minParallaxPx_(focalPx_ * kMinPoseParallax),
      // A recorded feature is looked for within an eighth of the frame height
      // of its row: room for the spread of a segment's approach and for bumps.
      maxDy_(static_cast<float>(frameSize.height) / 8.0f),
      perSegment_(route.size()) {
  indexes_.reserve(route.size());
  for (const FeatureSet& segment : route) indexes_.emplace_back(segment);
  // The taught line from each reference to the next: seen from the next
  // reference, the earlier one lies behind, turned by half the heading change
  // between the two (the chord of a steady turn; 0 on a straight stretch). The
  // heading change is the shift between the two recorded views.
  chordDeg_.assign(route.size(), 0.0);
  for (std::size_t k = 0; k + 1 < route.size(); ++k) {
    findGatedMutualMatches(route[k], indexes_[k + 1], maxDy_, ahead_.matches, scratch_);
    dx_.clear();
    for (const FeaturePair& m : ahead_.matches)
      dx_.push_back(route[k].keypoints[static_cast<std::size_t>(m.query)].pt.x -
                    route[k + 1].keypoints[static_cast<std::size_t>(m.indexed)].pt.x);
    const ShiftEstimate shift = estimateShift(dx_, kChordWindowPx);
    if (shift.support >= kMinConsistentPairs)
      chordDeg_[k] = 0.5 * std::atan(shift.shiftPx / focalPx_) * 180.0 / kPi;
  }
}

cv::Point2d HistogramNavigator::principal() const {
  return cv::Point2d(0.5 * (frameSize_.width - 1), 0.5 * (frameSize_.height - 1));
}

void HistogramNavigator::measure(const FeatureSet& live, int segment, int windowPx,
                                 Measurement& out) {
  const FeatureSet& recorded = route_[static_cast<std::size_t>(segment)];
  findGatedMutualMatches(live, indexes_[static_cast<std::size_t>(segment)], maxDy_, out.matches,
                         scratch_);
  dx_.clear();
  for (const FeaturePair& m : out.matches)
    dx_.push_back(live.keypoints[static_cast<std::size_t>(m.query)].pt.x -
                  recorded.keypoints[static_cast<std::size_t>(m.indexed)].pt.x);
  out.shift = estimateShift(dx_, windowPx);
  consistentPairs(live, recorded, out.matches, out.shift, windowPx, out.kept);
}

bool HistogramNavigator::closerThanPrevious(const FeatureSet& live, int windowPx, int support) {
  if (segment_ == 0) return true;
  measure(live, segment_ - 1, windowPx, previous_);
  // As shares of each segment's recorded features: a segment recorded with
  // more features is not nearer for that.
  const double here = static_cast<double>(support) /
                      static_cast<double>(route_[static_cast<std::size_t>(segment_)].size());
  const double before = static_cast<double>(previous_.shift.support) /
                        static_cast<double>(route_[static_cast<std::size_t>(segment_ - 1)].size());
  return before <= here;
}

double HistogramNavigator::lateralCorrection(const FeatureSet& live, int windowPx) {
  const int ahead = segment_ + 1;
  if (ahead >= segmentCount()) return 0.0;
  measure(live, ahead, windowPx, ahead_);
  decision_.pose = estimateRelativePose(
      live, route_[static_cast<std::size_t>(ahead)], ahead_.matches, focalPx_, principal(),
      kPoseThresholdPx, kMinPoseInliers, kMaxPosePairs, minParallaxPx_, poseScratch_);
  if (!decision_.pose.valid || !decision_.pose.behind) return 0.0;
  const double offLine =
      decision_.pose.crossTrackDeg - chordDeg_[static_cast<std::size_t>(segment_)];
  return std::clamp(-offLine, -maxCorrectionDeg_, maxCorrectionDeg_);
}

int HistogramNavigator::search(const FeatureSet& live, int windowPx) {
  const int count = segmentCount();
  int best = -1;
  for (int s = 0; s < count; ++s) {
    measure(live, s, windowPx, perSegment_[static_cast<std::size_t>(s)]);
    if (best < 0 || perSegment_[static_cast<std::size_t>(s)].shift.support >
                        perSegment_[static_cast<std::size_t>(best)].shift.support)
      best = s;
  }
  if (best < 0) return -1;
  const auto support = [this](int s) {
    return perSegment_[static_cast<std::size_t>(s)].shift.support;
  };
  if (support(best) < kMinRelocalisationPairs) return -1;
  int rival = 0;
  for (int s = 0; s < count; ++s)
    if (std::abs(s - best) >= 2) rival = std::max(rival, support(s));
  if (support(best) < kClearWinFactor * rival) return -1;
  // Between two neighbouring references the earlier one is taken: if the robot
  // is already past it, its arrival test says so on this very frame.
  if (best > 0 && support(best - 1) >= 0.8 * support(best) &&
      support(best - 1) >= kMinRelocalisationPairs)
    return best - 1;
  return best;
}

const HistogramDecision& HistogramNavigator::step(const FeatureSet& live, double nowMs,
                                                  int windowPx) {
  decision_ = HistogramDecision();
  kept_.clear();
  if (!started_) {
    started_ = true;
    lastConsistentMs_ = nowMs;
  }
  if (segment_ >= segmentCount()) {
    decision_.segment = segment_;
    return decision_;
  }
  windowPx = std::max(windowPx, 0);

  Measurement* chosen = nullptr;
  if (tracking_) {
    measure(live, segment_, windowPx, perSegment_[static_cast<std::size_t>(segment_)]);
    chosen = &perSegment_[static_cast<std::size_t>(segment_)];
  } else {
    decision_.searched = true;
    const int found = search(live, windowPx);
    if (found >= 0) {
      segment_ = found;
      tracking_ = true;
      approachSeen_ = false;
      decision_.relocalised = true;
      chosen = &perSegment_[static_cast<std::size_t>(segment_)];
    }
  }
  decision_.segment = segment_;

  if (chosen != nullptr) {
    decision_.rawPairs = static_cast<int>(chosen->matches.size());
    kept_ = chosen->kept;
    decision_.consistent = chosen->shift.support >= kMinConsistentPairs;
  }
  if (decision_.consistent) {
    lastConsistentMs_ = nowMs;
    decision_.shiftPx = chosen->shift.shiftPx;
    decision_.correctionDeg = lateralCorrection(live, windowPx);
    decision_.turn = steeringTurnDeg(decision_.shiftPx, focalPx_, decision_.correctionDeg);
    const FeatureSet& recorded = route_[static_cast<std::size_t>(segment_)];
    decision_.spread = verticalSpread(live, recorded, kept_, 0.5 * (frameSize_.height - 1),
                                      frameSize_.height * kMinSpreadOffsetFraction);
    // Arrival. With a clearly seen translation to this segment's reference,
    // the relative pose says whether the live camera is still behind the
    // reference's lateral line (the line through the reference across its
    // heading) or on or past it: that is the arrival, whatever the robot's
    // heading or sideways offset, which both change the spread of the rows.
    // Otherwise the spread decides.
    bool posed = false;
    if (decision_.spread.pairs >= kMinSpreadPairs &&
        decision_.spread.ratio() >= kPoseArrivalSpreadShare) {
      const RelativePose here = estimateRelativePose(live, recorded, chosen->matches, focalPx_,
                                                     principal(), kPoseThresholdPx, kMinPoseInliers,
                                                     kMaxPosePairs, minParallaxPx_, poseScratch_);
      if (here.valid && here.parallaxPx >= kArrivalParallax * focalPx_) {
        posed = true;
        if (std::fabs(here.crossTrackDeg) < 90.0 - kArrivalLineToleranceDeg) {
          approachSeen_ = true;
        } else {
          decision_.arrived = true;
          ++segment_;
          approachSeen_ = false;
        }
      }
    }
    if (!posed && decision_.spread.pairs >= kMinSpreadPairs) {
      if (decision_.spread.live < kArrivalSpreadShare * decision_.spread.recorded) {
        approachSeen_ = true;
      } else if (approachSeen_ || closerThanPrevious(live, windowPx, chosen->shift.support)) {
        decision_.arrived = true;
        ++segment_;
        approachSeen_ = false;
      }
    }
    return decision_;
  }
  if (nowMs - lastConsistentMs_ >= kLostAfterMs) {
    decision_.lost = true;
    tracking_ = false;
  }
  return decision_;
}

}  // namespace waymark
