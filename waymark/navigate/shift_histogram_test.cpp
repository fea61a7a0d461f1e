/*
 * Checks how matched features become a heading: gated matching, shift estimation, vertical spread,
 * relative pose and the rounding to whole degrees. Two kinds of synthetic input feed the tests.
 * randomFeatures and seenAgain give descriptor sets whose true pairing is known, while twoViews
 * projects 3D points into two pinhole cameras whose offset and turn are known, so expected values
 * follow from the construction. The random engines have fixed seeds, and some bounds depend on the
 * values drawn, so changing a seed or the order of draws can upset them.
 */
#include "waymark/navigate/shift_histogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace waymark {
namespace {

// A feature set of `n` random unit descriptors at random positions in a
// 640 x 480 frame, Laplacian signs alternating.
FeatureSet randomFeatures(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> x(0.0f, 639.0f), y(0.0f, 479.0f), d(-1.0f, 1.0f);
  FeatureSet set;
  // Row i of the descriptors belongs to keypoint i, and both are filled in the same pass to keep
  // them aligned.
  set.descriptors.create(n, kDescriptorLength, CV_32F);
  for (int i = 0; i < n; ++i) {
    set.keypoints.push_back({{x(rng), y(rng)}, i % 2 == 0 ? 1 : -1, 20, 0.0f, 1000.0f});
    float* row = set.descriptors.ptr<float>(i);
    double norm = 0.0;
    for (int k = 0; k < kDescriptorLength; ++k) {
      row[k] = d(rng);
      norm += row[k] * row[k];
    }
    // norm holds the sum of squares, so the root is taken here. It must be complete before the
    // first division, hence the second loop.
    for (int k = 0; k < kDescriptorLength; ++k)
      row[k] = static_cast<float>(row[k] / std::sqrt(norm));
  }
  return set;
}

// `recorded` seen again: rows in reverse order, moved by (dx, dy), each
// descriptor slightly disturbed.
FeatureSet seenAgain(const FeatureSet& recorded, float dx, float dy, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  const int n = static_cast<int>(recorded.size());
  FeatureSet live;
  live.descriptors.create(n, kDescriptorLength, CV_32F);
  for (int i = 0; i < n; ++i) {
    // Live row i is recorded row n - 1 - i: with 200 features, live row 0 is recorded row 199. The
    // reversal exposes code that mixes up the two indices of a pair. p is a copy, so moving it
    // leaves the recorded set alone, and the moved point is not clipped to the frame.
    SurfPoint p = recorded.keypoints[static_cast<std::size_t>(n - 1 - i)];
    p.pt += cv::Point2f(dx, dy);
    live.keypoints.push_back(p);
    for (int k = 0; k < kDescriptorLength; ++k)
      live.descriptors.at<float>(i, k) = recorded.descriptors.at<float>(n - 1 - i, k) + noise(rng);
  }
  return live;
}

// Puts the recorded set into the index and queries it with the live one, so in each resulting pair
// query is a live row and indexed a recorded row. Index and scratch are built afresh, so no state
// carries over between calls.
std::vector<FeaturePair> match(const FeatureSet& live, const FeatureSet& recorded, float maxDy) {
  const GatedIndex index(recorded);
  std::vector<FeaturePair> matches;
  GatedMatchScratch scratch;
  findGatedMutualMatches(live, index, maxDy, matches, scratch);
  return matches;
}

TEST(GatedMutualMatches, FindEveryFeatureAgainInAShiftedView) {
  const FeatureSet recorded = randomFeatures(200, 1);
  const FeatureSet live = seenAgain(recorded, 120.0f, 7.0f, 2);
  const std::vector<FeaturePair> matches = match(live, recorded, 60.0f);
  // Stops the test on a wrong count, because the checks by position below only make sense when no
  // row is left out.
  ASSERT_EQ(matches.size(), 200u);
  for (std::size_t i = 0; i < matches.size(); ++i) {
    EXPECT_EQ(matches[i].query, static_cast<int>(i));  // ascending live rows
    EXPECT_EQ(matches[i].indexed, 199 - static_cast<int>(i));
  }
}

// One recorded feature makes each outcome 0 or 1 match. With the gate at 30 px, the offsets stay
// at least half a pixel away from it, so rounding of the moved row cannot flip a case; the
// behaviour at exactly 30 px is not pinned down.
TEST(GatedMutualMatches, RowsBeyondTheGateAndOtherLaplacianSignsAreNotCompared) {
  const FeatureSet recorded = randomFeatures(1, 3);
  struct Case {
    const char* what;
    float dy;
    bool flipLaplacian;
    bool matched;
  };
  const Case cases[] = {
      {"same row", 0.0f, false, true},
      {"just inside the gate below", 29.5f, false, true},
      {"just beyond the gate below", 30.5f, false, false},
      {"just inside the gate above", -29.5f, false, true},
      {"beyond the gate above", -31.0f, false, false},
      {"other Laplacian sign", 0.0f, true, false},
  };
  for (const Case& c : cases) {
    FeatureSet live = seenAgain(recorded, 50.0f, c.dy, 4);
    // Position and descriptor still agree here, so only the sign can reject the pair.
    if (c.flipLaplacian) live.keypoints[0].laplacian = -live.keypoints[0].laplacian;
    EXPECT_EQ(match(live, recorded, 30.0f).size(), c.matched ? 1u : 0u) << c.what;
  }
}

TEST(GatedMutualMatches, OnlyTheNearerOfTwoClaimantsIsKept) {
  const FeatureSet recorded = randomFeatures(1, 5);
  FeatureSet live;
  // The three live points are copies of the recorded one, so row and Laplacian sign admit them all
  // and descriptor distance alone decides.
  live.keypoints = {recorded.keypoints[0], recorded.keypoints[0], recorded.keypoints[0]};
  live.descriptors.create(3, kDescriptorLength, CV_32F);
  for (int k = 0; k < kDescriptorLength; ++k) {
    const float v = recorded.descriptors.at<float>(0, k);
    // A constant offset per component gives row 0 five times the distance of rows 1 and 2. Those
    // two get identical values, so their tie is exact and the result depends on the tie rule.
    live.descriptors.at<float>(0, k) = v + 0.05f;
    live.descriptors.at<float>(1, k) = v + 0.01f;  // nearest
    live.descriptors.at<float>(2, k) = v + 0.01f;  // as near: the lower row wins
  }
  const std::vector<FeaturePair> matches = match(live, recorded, 10.0f);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].query, 1);
  EXPECT_EQ(matches[0].indexed, 0);
}

TEST(GatedMutualMatches, EmptySetsGiveNoPairs) {
  const FeatureSet some = randomFeatures(5, 6);
  EXPECT_TRUE(match(FeatureSet(), some, 50.0f).empty());
  EXPECT_TRUE(match(some, FeatureSet(), 50.0f).empty());
}

TEST(EstimateShift, FindsTheModeOfTheDisplacements) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> anywhere(-300.0f, 300.0f);
  std::uniform_real_distribution<float> near40(37.0f, 43.0f);
  struct Case {
    const char* what;
    std::vector<float> dx;
    bool valid;
    double shift;
    // Largest allowed error of the shift. For the outlier case it is 3, since the cluster spans 37
    // to 43: even with two strays in the window, the middle two of 32 sorted values still belong
    // to the cluster.
    double accuracy;
    int support;
  };
  std::vector<float> withOutliers;
  for (int i = 0; i < 30; ++i) withOutliers.push_back(near40(rng));
  for (int i = 0; i < 25; ++i) withOutliers.push_back(anywhere(rng));
  std::vector<float> twoClusters;
  for (int i = 0; i < 12; ++i) twoClusters.push_back(-50.0f + 0.1f * i);
  // Twenty values from 70.0 to 71.9. The middle two are 70.9 and 71.0, which gives the expected
  // 70.95.
  for (int i = 0; i < 20; ++i) twoClusters.push_back(70.0f + 0.1f * i);
  const Case cases[] = {
      {"empty", {}, false, 0.0, 0.0, 0},
      {"one pair", {-17.5f}, true, -17.5, 0.0, 1},
      {"outliers around a true shift", withOutliers, true, 40.0, 3.0, 30},
      {"the larger of two clusters", twoClusters, true, 70.95, 0.05, 20},
      {"an even count gives the mean of the middle two",
       {10.0f, 12.0f, 14.0f, 16.0f, 200.0f},
       true,
       13.0,
       1e-9,
       4},
  };
  for (const Case& c : cases) {
    const ShiftEstimate estimate = estimateShift(c.dx, 25.0);
    EXPECT_EQ(estimate.valid, c.valid) << c.what;
    // An invalid estimate promises nothing about its other fields, so they are not compared.
    if (!c.valid) continue;
    EXPECT_NEAR(estimate.shiftPx, c.shift, c.accuracy) << c.what;
    // Outliers may fall into the window by chance; the cluster never leaves it.
    EXPECT_GE(estimate.support, c.support) << c.what;
    // This upper bound depends on the seed: another draw could put more than two of the 25
    // outliers into the window.
    EXPECT_LE(estimate.support, c.support + 2) << c.what;
  }
}

TEST(EstimateShift, EqualCountsGoToTheTighterWindowThenTheSmallerShift) {
  // Three values within 2 px at -100, three spread over 20 px at +100.
  const ShiftEstimate tight =
      estimateShift({95.0f, 105.0f, 115.0f, -101.0f, -100.0f, -99.0f}, 25.0);
  // Both clusters have three values, as a spread of 20 px still fits the 25 px window, so the
  // count cannot decide. The winner's middle value is -100.
  EXPECT_DOUBLE_EQ(tight.shiftPx, -100.0);
  // Two identical clusters either side of 0: the one nearer 0 wins.
  const ShiftEstimate nearer = estimateShift({-31.0f, -30.0f, 20.0f, 21.0f}, 5.0);
  EXPECT_DOUBLE_EQ(nearer.shiftPx, 20.5);
}

TEST(ConsistentPairs, KeepThePairsInsideTheWinningWindow) {
  const FeatureSet recorded = randomFeatures(6, 8);
  FeatureSet live = seenAgain(recorded, 0.0f, 0.0f, 9);
  const float moves[] = {30.0f, 31.0f, 29.0f, -80.0f, 33.0f, 150.0f};
  std::vector<FeaturePair> matches;
  std::vector<float> dx;
  // Sets each live x so that live minus recorded equals moves[i], up to float rounding. The dx
  // list and the keypoints must tell the same story, because estimateShift sees only the former
  // while consistentPairs is given the latter.
  for (int i = 0; i < 6; ++i) {
    live.keypoints[static_cast<std::size_t>(i)].pt.x =
        recorded.keypoints[static_cast<std::size_t>(5 - i)].pt.x + moves[i];
    matches.push_back({i, 5 - i});
    dx.push_back(moves[i]);
  }
  const ShiftEstimate estimate = estimateShift(dx, 10.0);
  std::vector<FeaturePair> kept;
  consistentPairs(live, recorded, matches, estimate, 10.0, kept);
  // The moves 29, 30, 31 and 33 lie within 4 px of each other, while -80 and 150 are far off. The
  // surviving pairs keep their input order.
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].query, 0);
  EXPECT_EQ(kept[1].query, 1);
  EXPECT_EQ(kept[2].query, 2);
  EXPECT_EQ(kept[3].query, 4);
  // Holds only if both functions apply the same window, so they have to change together.
  EXPECT_EQ(static_cast<int>(kept.size()), estimate.support);
}

TEST(VerticalSpread, RatioOfLiveToRecordedSpreadAboutTheMiddleRow) {
  const double cy = 239.5;
  FeatureSet recorded, live;
  std::vector<FeaturePair> pairs;
  const float recordedY[] = {40.0f, 100.0f, 400.0f, 460.0f, 245.0f, 300.0f};
  for (int i = 0; i < 6; ++i) {
    recorded.keypoints.push_back({{100.0f, recordedY[i]}, 1, 20, 0.0f, 1.0f});
    // Approaching: 0.8 of the recorded offset from the middle row, and sideways
    // anything (it must not matter).
    float y = static_cast<float>(cy + 0.8 * (recordedY[i] - cy));
    // Row 300 lies 60.5 px below the middle, so this puts the live point at 421, a ratio of 3
    // against 0.8 for the others. The recorded row 245 is only 5.5 px from the middle, inside the
    // 20 px limit.
    if (i == 5) y = static_cast<float>(cy + 3.0 * (recordedY[i] - cy));  // a wrong match
    live.keypoints.push_back({{100.0f + 37.0f * i, y}, 1, 20, 0.0f, 1.0f});
    pairs.push_back({i, i});
  }
  const VerticalSpread spread = verticalSpread(live, recorded, pairs, cy, 20.0);
  EXPECT_EQ(spread.pairs, 4);  // not the one near the middle row, not the wrong match
  EXPECT_NEAR(spread.ratio(), 0.8, 1e-5);
  // Without pairs the ratio is a plain 0, not the NaN of 0 / 0.
  EXPECT_EQ(verticalSpread(live, recorded, {}, cy, 20.0).ratio(), 0.0);
}

TEST(HeadingTurn, AtanOfShiftOverFocalInWholeDegrees) {
  const double focal = focalLengthPx(640, 60.0);
  EXPECT_NEAR(focal, 320.0 / std::tan(30.0 * 3.14159265358979 / 180.0), 1e-9);
  // Inverse of the conversion under test: gives the pixel shift that a turn of the given degrees
  // causes.
  const auto shiftFor = [focal](double degrees) {
    return focal * std::tan(degrees * 3.14159265358979 / 180.0);
  };
  struct Case {
    double shiftPx;
    int turn;
  };
  // 0.49 and 0.51 degrees show rounding to nearest, and -2.6 giving -3 rules out truncation. The
  // huge shift is about 89.99997 degrees, which rounds to 90.
  const Case cases[] = {{0.0, 0},
                        {shiftFor(10.0), 10},
                        {-shiftFor(10.0), -10},
                        {shiftFor(0.49), 0},
                        {shiftFor(0.51), 1},
                        {-shiftFor(2.6), -3},
                        {shiftFor(45.0), 45},
                        {1e9, 90}};
  for (const Case& c : cases) EXPECT_EQ(headingTurnDeg(c.shiftPx, focal), c.turn) << c.shiftPx;
}

}  // namespace

namespace {

// A scene of points 1.5 to 8 m ahead of a reference camera (pinhole, 640 x
// 480, focal 554 px), seen again from a live camera standing `sidewaysM` to
// the right and `behindM` behind it, turned `yawDeg` to the right; pairs
// row i - row i, plus `wrong` pairs of unrelated points.
struct TwoViews {
  FeatureSet live, recorded;
  std::vector<FeaturePair> pairs;
};

// Draws points until 150 pass the visibility check, then appends the wrong pairs, so the true
// pairs hold indices 0 to 149. Rejected points use up random numbers too, so the scene differs
// from pose to pose.
TwoViews twoViews(double sidewaysM, double behindM, double yawDeg, int wrong) {
  constexpr double kFocal = 554.0, kCx = 319.5, kCy = 239.5;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> across(-2.0, 2.0), height(-0.6, 0.9), depth(1.5, 8.0);
  std::uniform_real_distribution<float> column(0.0f, 639.0f), row(0.0f, 479.0f);
  const double yaw = yawDeg * 3.14159265358979 / 180.0;
  TwoViews views;
  while (views.pairs.size() < 150) {
    const double x = across(random), y = height(random), z = depth(random);
    // Live camera frame: translate, then turn to the right about the vertical.
    const double lx = x - sidewaysM, lz = z + behindM;
    // A point straight ahead gets a negative cx when yaw is positive: turning right moves the
    // scene left. Height is unchanged because the turn is about the vertical axis.
    const double cx = std::cos(yaw) * lx - std::sin(yaw) * lz;
    const double cz = std::sin(yaw) * lx + std::cos(yaw) * lz;
    const cv::Point2f r(static_cast<float>(kCx + kFocal * x / z),
                        static_cast<float>(kCy + kFocal * y / z));
    const cv::Point2f l(static_cast<float>(kCx + kFocal * cx / cz),
                        static_cast<float>(kCy + kFocal * y / cz));
    if (cz <= 0.5 || l.x < 0 || l.x > 639 || r.x < 0 || r.x > 639 || l.y < 0 || l.y > 479) continue;
    const int n = static_cast<int>(views.pairs.size());
    views.recorded.keypoints.push_back({r, 1, 20, 0.0f, 1.0f});
    views.live.keypoints.push_back({l, 1, 20, 0.0f, 1.0f});
    views.pairs.push_back({n, n});
  }
  for (int k = 0; k < wrong; ++k) {
    const int n = static_cast<int>(views.pairs.size());
    views.recorded.keypoints.push_back({{column(random), row(random)}, 1, 20, 0.0f, 1.0f});
    views.live.keypoints.push_back({{column(random), row(random)}, 1, 20, 0.0f, 1.0f});
    views.pairs.push_back({n, n});
  }
  // Equal descriptors: every pair is as close as any other.
  views.live.descriptors =
      cv::Mat::zeros(static_cast<int>(views.pairs.size()), kDescriptorLength, CV_32F);
  // Assigning a cv::Mat shares its pixels, so clone gives the recorded set a buffer of its own.
  views.recorded.descriptors = views.live.descriptors.clone();
  return views;
}

}  // namespace

TEST(RelativePose, CrossTrackAngleIsTheDirectionOfTheLiveCameraFromBehindTheReference) {
  struct Case {
    double sidewaysM, behindM, yawDeg;
    int wrong;
  };
  const Case cases[] = {
      {0.3, 0.5, 0.0, 0}, {-0.3, 0.5, 10.0, 0}, {0.1, 0.6, -12.0, 40}, {0.0, 0.5, 8.0, 40}};
  // Shared by all cases, so leftovers from one estimate must not affect the next.
  RelativePoseScratch scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sidewaysM << " m right, " << c.behindM << " m behind, "
                                    << c.yawDeg << " deg, " << c.wrong << " wrong pairs");
    const TwoViews views = twoViews(c.sidewaysM, c.behindM, c.yawDeg, c.wrong);
    const RelativePose pose = estimateRelativePose(views.live, views.recorded, views.pairs, 554.0,
                                                   {319.5, 239.5}, 1.0, 30, 400, 2.0, scratch);
    ASSERT_TRUE(pose.valid);
    EXPECT_TRUE(pose.behind);
    // Yaw is absent from the expected angle: 0.3 m right and 0.5 m behind is about 31 degrees
    // however the camera is turned.
    EXPECT_NEAR(pose.crossTrackDeg, std::atan2(c.sidewaysM, c.behindM) * 180.0 / 3.14159265358979,
                1.0);
    EXPECT_GE(pose.inliers, 140);
  }
}

TEST(RelativePose, TooFewPairsGiveNoPose) {
  RelativePoseScratch scratch;
  TwoViews views = twoViews(0.3, 0.5, 0.0, 0);
  // The same scene and arguments give a valid pose with all 150 pairs in the test above, so only
  // the count can cause the refusal.
  views.pairs.resize(20);
  EXPECT_FALSE(estimateRelativePose(views.live, views.recorded, views.pairs, 554.0, {319.5, 239.5},
                                    1.0, 30, 400, 2.0, scratch)
                   .valid);
  EXPECT_FALSE(estimateRelativePose(views.live, views.recorded, {}, 554.0, {319.5, 239.5}, 1.0, 5,
                                    400, 2.0, scratch)
                   .valid);
}

TEST(RelativePose, TheSamePlaceTurnedHasNoParallaxAndGivesNoPose) {
  // Only a turn between the views: no translation whose direction could be
  // told, however well the pairs agree.
  RelativePoseScratch scratch;
  // A 9 degree turn moves a point at the image centre by about 88 px, yet parallaxPx must stay
  // below 2. It therefore has to leave out motion that the turn alone explains.
  const TwoViews views = twoViews(0.0, 0.0, 9.0, 0);
  const RelativePose pose = estimateRelativePose(views.live, views.recorded, views.pairs, 554.0,
                                                 {319.5, 239.5}, 1.0, 30, 400, 2.0, scratch);
  EXPECT_FALSE(pose.valid);
  EXPECT_LT(pose.parallaxPx, 2.0);
}

TEST(SteeringTurn, HeadingErrorPlusCorrectionRoundedOnce) {
  const double focal = focalLengthPx(640, 60.0);
  const double shift7 = focal * std::tan(7.3 * 3.14159265358979 / 180.0);
  EXPECT_EQ(steeringTurnDeg(shift7, focal, 0.0), 7);
  EXPECT_EQ(steeringTurnDeg(shift7, focal, -0.4), 7);
  // Rounding each part first would give 7 + 0 = 7.
  EXPECT_EQ(steeringTurnDeg(shift7, focal, 0.3), 8);  // 7.6: rounded after the sum
  EXPECT_EQ(steeringTurnDeg(-shift7, focal, -15.0), -22);
}

}  // namespace waymark
