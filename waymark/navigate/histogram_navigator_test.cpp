#include "waymark/navigate/histogram_navigator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace waymark {
namespace {

const cv::Size kFrame(640, 480);
constexpr double kCy = 239.5;

FeatureSet randomFeatures(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> x(40.0f, 600.0f), y(20.0f, 460.0f), d(-1.0f, 1.0f);
  FeatureSet set;
  set.descriptors.create(n, kDescriptorLength, CV_32F);
  for (int i = 0; i < n; ++i) {
    set.keypoints.push_back({{x(rng), y(rng)}, i % 2 == 0 ? 1 : -1, 20, 0.0f, 1000.0f});
    for (int k = 0; k < kDescriptorLength; ++k) set.descriptors.at<float>(i, k) = d(rng);
    cv::normalize(set.descriptors.row(i), set.descriptors.row(i));
  }
  return set;
}

// The recorded set seen from elsewhere: every feature moved sideways by
// shiftOf(feature index), its offset from the middle row scaled by
// `verticalScale` (< 1: before the recorded place), descriptors disturbed.
template <typename Shift>
FeatureSet view(const FeatureSet& recorded, Shift shiftOf, double verticalScale, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  FeatureSet live;
  live.descriptors = recorded.descriptors.clone();
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    SurfPoint p = recorded.keypoints[i];
    p.pt.x += static_cast<float>(shiftOf(i));
    p.pt.y = static_cast<float>(kCy + verticalScale * (p.pt.y - kCy));
    live.keypoints.push_back(p);
    for (int k = 0; k < kDescriptorLength; ++k)
      live.descriptors.at<float>(static_cast<int>(i), k) += noise(rng);
  }
  return live;
}

FeatureSet shiftedView(const FeatureSet& recorded, double shift, double verticalScale,
                       unsigned seed = 11) {
  return view(
      recorded, [shift](std::size_t) { return shift; }, verticalScale, seed);
}

class HistogramNavigatorTest : public ::testing::Test {
 protected:
  HistogramNavigatorTest() {
    for (unsigned s = 0; s < 6; ++s) route.push_back(randomFeatures(150, 100 + s));
  }
  std::vector<FeatureSet> route;
};

TEST_F(HistogramNavigatorTest, TurnIsTheHeadingErrorOfTheShiftAndArrivalComesOnTheRecordedPlace) {
  HistogramNavigator navigator(route, kFrame, 60.0);
  const double focal = navigator.focalPx();
  const double shift = focal * std::tan(8.0 * 3.14159265358979 / 180.0);
  // Approaching segment 1's place: 85 %, 95 %, 99.5 % of the recorded spread,
  // then on it.
  double nowMs = 0.0;
  for (const double scale : {0.85, 0.95, 0.995}) {
    const HistogramDecision& d = navigator.step(shiftedView(route[0], shift, scale), nowMs, 25);
    EXPECT_TRUE(d.consistent) << scale;
    EXPECT_EQ(d.turn, 8) << scale;
    EXPECT_NEAR(d.shiftPx, shift, 0.5) << scale;
    EXPECT_FALSE(d.arrived) << scale;
    EXPECT_NEAR(d.spread.ratio(), scale, 0.01);
    EXPECT_EQ(d.segment, 0);
    nowMs += 80.0;
  }
  const HistogramDecision& on = navigator.step(shiftedView(route[0], -shift, 1.0), nowMs, 25);
  EXPECT_TRUE(on.arrived);
  EXPECT_EQ(on.turn, -8);
  EXPECT_EQ(on.segment, 0);
  EXPECT_EQ(navigator.segmentIndex(), 1);
  // The next frame is compared with the next segment.
  const HistogramDecision& next = navigator.step(shiftedView(route[1], 0.0, 0.9), nowMs + 80, 25);
  EXPECT_EQ(next.segment, 1);
  EXPECT_TRUE(next.consistent);
  EXPECT_EQ(static_cast<int>(navigator.keptPairs().size()), 150);
}

TEST_F(HistogramNavigatorTest, ASidewaysOffsetNeitherHoldsNorHastensTheArrival) {
  // Beside the path, near features move far sideways and far ones little:
  // shifts from 10 px to 160 px over the features; the heights are unchanged.
  const auto sideways = [](std::size_t i) { return 10.0 + static_cast<double>(i % 16) * 10.0; };
  struct Case {
    double verticalScale;
    bool arrived;
  };
  for (const Case c : {Case{0.9, false}, Case{0.98, false}, Case{1.0, true}, Case{1.05, true}}) {
    HistogramNavigator navigator(route, kFrame, 60.0);
    const HistogramDecision& d =
        navigator.step(view(route[0], sideways, c.verticalScale, 12), 0.0, 25);
    EXPECT_TRUE(d.consistent) << c.verticalScale;
    EXPECT_EQ(d.arrived, c.arrived) << c.verticalScale;
  }
}

TEST_F(HistogramNavigatorTest, WithoutAnApproachInDepthArrivalWaitsUntilPastThePreviousPlace) {
  // Segment 2 shares 60 of its features with segment 1, as neighbouring
  // places along a wall do.
  std::vector<FeatureSet> wall = route;
  for (int i = 0; i < 60; ++i) {
    wall[1].keypoints[static_cast<std::size_t>(i)] = wall[0].keypoints[static_cast<std::size_t>(i)];
    wall[0].descriptors.row(i).copyTo(wall[1].descriptors.row(i));
  }
  {
    HistogramNavigator navigator(wall, kFrame, 60.0);
    ASSERT_TRUE(navigator.step(shiftedView(wall[0], 0.0, 1.0), 0.0, 25).arrived);
    // Still at the first place: segment 2's shared features lie at their
    // heights, but the view is segment 1's.
    const HistogramDecision& stillHere = navigator.step(shiftedView(wall[0], 0.0, 1.0), 80.0, 25);
    EXPECT_TRUE(stillHere.consistent);
    EXPECT_NEAR(stillHere.spread.ratio(), 1.0, 0.01);
    EXPECT_FALSE(stillHere.arrived);
    EXPECT_TRUE(navigator.step(shiftedView(wall[1], 0.0, 1.0), 160.0, 25).arrived);
  }
  {
    // Approaching in depth first: the spread test alone decides.
    HistogramNavigator navigator(wall, kFrame, 60.0);
    ASSERT_TRUE(navigator.step(shiftedView(wall[0], 0.0, 1.0), 0.0, 25).arrived);
    EXPECT_FALSE(navigator.step(shiftedView(wall[0], 0.0, 0.9), 80.0, 25).arrived);
    // (a little past the place: a stray pair among the shared ones may hold
    // the spread a hair below the recorded one)
    EXPECT_TRUE(navigator.step(shiftedView(wall[0], 0.0, 1.03), 160.0, 25).arrived);
  }
}

TEST_F(HistogramNavigatorTest, NoConsistentViewForASecondIsLostThenTheWinningSegmentIsTaken) {
  HistogramNavigator navigator(route, kFrame, 60.0);
  ASSERT_TRUE(navigator.step(shiftedView(route[0], 0.0, 0.9), 0.0, 25).consistent);
  const FeatureSet elsewhere = randomFeatures(150, 999);
  double nowMs = 0.0;
  bool wasLost = false;
  for (int frame = 1; frame <= 15; ++frame) {
    nowMs = frame * 80.0;
    const HistogramDecision& d = navigator.step(elsewhere, nowMs, 25);
    EXPECT_FALSE(d.consistent);
    EXPECT_EQ(d.turn, 0);
    EXPECT_EQ(d.lost, nowMs >= kLostAfterMs) << nowMs;
    EXPECT_EQ(d.searched, wasLost) << "the frames after the first lost one search the route";
    wasLost = d.lost;
  }
  // Seen again somewhere down the route: tracking goes on from there.
  const HistogramDecision& found = navigator.step(shiftedView(route[4], 30.0, 0.9), nowMs + 80, 25);
  EXPECT_TRUE(found.searched);
  EXPECT_TRUE(found.relocalised);
  EXPECT_FALSE(found.lost);
  EXPECT_EQ(found.segment, 4);
  EXPECT_TRUE(found.consistent);
  const HistogramDecision& after =
      navigator.step(shiftedView(route[4], 20.0, 0.95), nowMs + 160, 25);
  EXPECT_FALSE(after.searched);
  EXPECT_EQ(after.segment, 4);
}

TEST_F(HistogramNavigatorTest, FirstFrameChoosesTheSegmentUnlessTheRouteIsAmbiguous) {
  {
    HistogramNavigator navigator(route, kFrame, 60.0);
    const HistogramDecision& d = navigator.step(shiftedView(route[3], -40.0, 0.9), 0.0, 25);
    EXPECT_TRUE(d.relocalised);
    EXPECT_EQ(d.segment, 3);
  }
  {
    // Segment 5 shows the place of segment 2 again: no clear winner, nothing
    // chosen (and not yet lost).
    std::vector<FeatureSet> twice = route;
    twice[5] = twice[2];
    HistogramNavigator navigator(twice, kFrame, 60.0);
    const HistogramDecision& d = navigator.step(shiftedView(route[2], 0.0, 0.9), 0.0, 25);
    EXPECT_FALSE(d.relocalised);
    EXPECT_FALSE(d.consistent);
    EXPECT_FALSE(d.lost);
  }
  {
    // Halfway between two references both neighbours match: the earlier is
    // taken, and, the robot being past it, arrives on the spot.
    std::vector<FeatureSet> overlapping = route;
    for (int i = 0; i < 100; ++i) {
      overlapping[3].keypoints[static_cast<std::size_t>(i)] =
          overlapping[2].keypoints[static_cast<std::size_t>(i)];
      overlapping[2].descriptors.row(i).copyTo(overlapping[3].descriptors.row(i));
    }
    HistogramNavigator navigator(overlapping, kFrame, 60.0);
    const HistogramDecision& d = navigator.step(shiftedView(overlapping[2], 0.0, 1.1), 0.0, 25);
    EXPECT_TRUE(d.relocalised);
    EXPECT_EQ(d.segment, 2);
    EXPECT_TRUE(d.arrived);
  }
}

TEST_F(HistogramNavigatorTest, ToleranceIsTheWidthOfTheShiftWindow) {
  // Pairs spread evenly over 40 px of shift: a window of w pixels holds about
  // w / 40 of them.
  const auto spreadOut = [](std::size_t i) { return static_cast<double>(i % 41); };
  for (const int window : {0, 10, 40}) {
    HistogramNavigator navigator(route, kFrame, 60.0);
    navigator.step(view(route[0], spreadOut, 0.9, 13), 0.0, window);
    const double kept = static_cast<double>(navigator.keptPairs().size());
    EXPECT_NEAR(kept, 150.0 * std::min(1.0, (window + 1) / 41.0), 8.0) << window;
  }
}

}  // namespace
}  // namespace waymark
