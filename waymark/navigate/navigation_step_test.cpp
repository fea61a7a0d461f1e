/*
 * Checks the recorded segment's search on descriptors of a real image and the turn decision on
 * hand-made pairs. The SegmentSearch tests share a fixture that extracts one feature set and
 * derives noisy queries from it, row for row, so the right answer to a query is its own row
 * number. The DecideTurn tests skip extraction and matching and fill a FrameWork directly, which
 * gives exact control over pair count and displacement.
 */
#include "waymark/navigate/navigation_step.hpp"

#include "testing/test_data.hpp"
#include "waymark/features/surf.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

namespace waymark {
namespace {

// --- the recorded segment's search -----------------------------------------

// Descriptors of a real frame, and the same descriptors slightly disturbed as
// a live frame at the same spot would give them.
class SegmentSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TESTDATA(path, testdata::sharedDataDir() / "office-route/rgb/rgb1.jpg");
    cv::Mat grey;
    extractFeatures(cv::imread(path.string(), cv::IMREAD_COLOR), grey, makeSurfParams(), set_);
    ASSERT_GT(set_.size(), 200u);
    cv::Mat noise(set_.descriptors.size(), CV_32F);
    // The fixed seed gives the same noise on every run. Over 64 values, a deviation of 0.002 moves
    // a descriptor by only about 0.016 in Euclidean distance.
    cv::RNG(7).fill(noise, cv::RNG::NORMAL, 0.0, 0.002);
    query_ = set_.descriptors + noise;
  }
  FeatureSet set_;
  cv::Mat query_;
};

TEST_F(SegmentSearch, FindsEachFeatureItselfWhateverTheThreadCount) {
  const RecordedSegment segment(set_);
  PairList single, split;
  segment.findCorrespondences(query_, single, 1);
  segment.findCorrespondences(query_, split, 4);
  // Compares the order of the pairs as well as their content.
  EXPECT_EQ(single, split);
  ASSERT_FALSE(single.empty());
  int itself = 0;
  for (std::size_t k = 0; k < single.size(); ++k) {
    if (single[k].query == single[k].indexed) ++itself;
    if (k > 0) {
      EXPECT_LT(single[k - 1].query, single[k].query) << "query rows ascend, each once";
    }
  }
  // A few features may be lost or mismatched, but more than nine tenths must find themselves: with
  // 201 features, 201 * 9 / 10 is 180, so at least 181.
  EXPECT_GT(itself, static_cast<int>(set_.size()) * 9 / 10);
}

TEST_F(SegmentSearch, AppliesTheRatioTest) {
  // Every descriptor twice: the two nearest are equally near, so none passes.
  FeatureSet doubled;
  // The keypoints are doubled along with the descriptors, because keypoint k and descriptor row k
  // must stay together.
  doubled.keypoints = set_.keypoints;
  doubled.keypoints.insert(doubled.keypoints.end(), set_.keypoints.begin(), set_.keypoints.end());
  cv::vconcat(set_.descriptors, set_.descriptors, doubled.descriptors);
  PairList pairs;
  RecordedSegment(doubled).findCorrespondences(set_.descriptors, pairs, 2);
  EXPECT_TRUE(pairs.empty());
}

// With a single recorded descriptor there is no second nearest one for the ratio test to compare
// against.
TEST_F(SegmentSearch, NeedsTwoRecordedDescriptors) {
  FeatureSet one;
  one.keypoints = {set_.keypoints[0]};
  one.descriptors = set_.descriptors.row(0).clone();
  // Filled beforehand to show that the search leaves existing entries alone, both with one
  // descriptor and with a default-constructed segment.
  PairList pairs{{5, 6}};
  RecordedSegment(one).findCorrespondences(query_, pairs, 1);
  RecordedSegment().findCorrespondences(query_, pairs, 1);
  EXPECT_EQ(pairs, (PairList{{5, 6}})) << "appends nothing, keeps what was there";
}

// --- the decision of one frame, on constructed pairs ----------------------

struct DecisionCase {
  int pairs;
  float dx;  // live minus recorded, every pair
  int tolerance;
  bool correspond;
  bool reached;
  int threshold;
};

TEST(DecideTurn, PairCountAndArrivalThreshold) {
  // 320 x 240: pairs along a row, live points dx right of the recorded ones.
  const DecisionCase cases[] = {
      {4, 0.0f, 40, false, false, 0},    // four pairs: no correspondence
      {5, 0.0f, 40, true, true, 100},    // threshold 100 > sum 0
      {5, 19.9f, 40, true, true, 100},   // sum 99.5
      {5, 20.0f, 40, true, false, 100},  // sum 100 is not below 100
      {5, 0.0f, 0, true, false, 0},      // tolerance 0 never arrives
      {6, 10.0f, 25, true, true, 75},    // (25 * 6) / 2, sum 60
      {5, 12.0f, 25, true, true, 62},    // (25 * 5) / 2 rounds down, sum 60
      {5, 12.5f, 25, true, false, 62},   // sum 62.5
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pairs << " pairs, dx " << c.dx << ", tol " << c.tolerance);
    FrameWork work;
    // decideTurn reads only the size of this image, so its pixels can stay unset.
    work.replImg.create(240, 320, CV_8UC1);
    FeatureSet recorded;
    for (int p = 0; p < c.pairs; ++p) {
      const float x = 40.0f + 30.0f * p;
      recorded.keypoints.push_back(SurfPoint{{x, 100.0f}, 1, 20, 0.0f, 900.0f});
      work.live.keypoints.push_back(SurfPoint{{x + c.dx, 100.0f}, 1, 20, 0.0f, 900.0f});
      work.ptpairs.push_back({p, p});
    }
    // A value no case expects, so the 0 checked for four pairs must have been written by the call.
    int finalTurn = 99;
    const FrameDecision d =
        decideTurn(work, recorded, c.tolerance, NavigationMode::kAngle, &finalTurn);
    EXPECT_EQ(d.notCorrespond, !c.correspond);
    EXPECT_EQ(d.mileStoneReached, c.reached);
    EXPECT_EQ(d.arrivalThreshold, c.threshold);
    EXPECT_EQ(d.sideBand, 12);
    EXPECT_EQ(d.printTextColor, c.reached ? cv::Scalar(0, 0, 255) : cv::Scalar(255, 0, 0));
    EXPECT_EQ(finalTurn, d.finalTurn);
    if (!c.correspond) {
      EXPECT_EQ(finalTurn, 0);
      EXPECT_EQ(d.matchDistanceSum, 0.0);
    } else {
      // Holds because each of these pairs counts with its full displacement; the margin absorbs
      // float rounding of values such as 19.9.
      EXPECT_NEAR(d.matchDistanceSum, c.pairs * c.dx, 1e-3);
    }
  }
}

TEST(DecideTurn, ModeErrorLeavesTheTurnAlone) {
  FrameWork work;
  work.replImg.create(240, 320, CV_8UC1);
  FeatureSet recorded;
  for (int p = 0; p < 5; ++p) {
    recorded.keypoints.push_back(SurfPoint{{10.0f * p, 50.0f}, 1, 20, 0.0f, 900.0f});
    // Live and recorded points coincide, so the displacement is zero and only the missing mode
    // keeps this frame from arriving (threshold 12 * 5 / 2 = 30).
    work.live.keypoints.push_back(recorded.keypoints.back());
    work.ptpairs.push_back({p, p});
  }
  int finalTurn = 7;
  EXPECT_TRUE(decideTurn(work, recorded, 12, std::nullopt, &finalTurn).modeError);
  EXPECT_EQ(finalTurn, 7);
  // One pair fewer takes the no-correspondence branch, which overwrites the 7 with 0 without
  // looking at the mode.
  work.ptpairs.resize(4);
  EXPECT_FALSE(decideTurn(work, recorded, 12, std::nullopt, &finalTurn).modeError)
      << "the mode is examined only with five pairs or more";
  EXPECT_EQ(finalTurn, 0);
}

}  // namespace
}  // namespace waymark
