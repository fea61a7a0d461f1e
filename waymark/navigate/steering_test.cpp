#include "waymark/navigate/steering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace waymark {
namespace {

SurfPoint at(float x, float y) {
  return SurfPoint{{x, y}, -1, 15, 33.0f, 800.0f};
}

// Pairs of live and recorded points, index-aligned as added. The recorded
// points are handed over in reverse order, so the pair list's second entries
// differ from its first and a mix-up of the two shows.
struct Pairs {
  std::vector<SurfPoint> live, recorded;

  void add(float liveX, float recordedX, int count = 1, float liveY = 100, float recordedY = 100) {
    for (int i = 0; i < count; ++i) {
      live.push_back(at(liveX, liveY));
      recorded.push_back(at(recordedX, recordedY));
    }
  }
};

struct Outcome {
  int turn;
  double sum;
};

Outcome run(NavigationMode mode, const Pairs& p, int w, int h, double startSum = 0.0) {
  const int n = static_cast<int>(p.live.size());
  const std::vector<SurfPoint> recorded(p.recorded.rbegin(), p.recorded.rend());
  PairList list;
  for (int k = 0; k < n; ++k) list.push_back({k, n - 1 - k});
  double sum = startSum;
  const int turn = computeTurn(mode, list, p.live, recorded, w, h, w / 25, sum);
  return {turn, sum};
}

TEST(WeightedDisplacement, CountsTheVerticalDifferenceTwice) {
  EXPECT_FLOAT_EQ(weightedDisplacement({3, 4}, {0, 0}), std::sqrt(41.0f));  // not 5
  EXPECT_FLOAT_EQ(weightedDisplacement({0, 0}, {3, 4}), std::sqrt(41.0f));
  EXPECT_FLOAT_EQ(weightedDisplacement({10, 0}, {0, 0}), 10.0f);
  EXPECT_FLOAT_EQ(weightedDisplacement({0, 10}, {0, 0}), std::sqrt(200.0f));
  EXPECT_EQ(weightedDisplacement({5, 5}, {5, 5}), 0.0f);
}

// ---- "ANGLE" -----------------------------------------------------------

struct AngleCase {
  const char* name;
  float shift;  // live x minus recorded x, same row
  int turn;
};

class AngleLaw : public ::testing::TestWithParam<AngleCase> {};

TEST_P(AngleLaw, TruncatesTheMeanDirectionBeforeTheOffset) {
  Pairs p;
  p.add(200 + GetParam().shift, 200, 5);
  const Outcome out = run(NavigationMode::kAngle, p, 320, 240, 1.5);
  EXPECT_EQ(out.turn, GetParam().turn);
  // Same row: each pair adds |shift| to the sum it was given.
  EXPECT_DOUBLE_EQ(out.sum, 1.5 + 5 * std::fabs(GetParam().shift));
}

INSTANTIATE_TEST_SUITE_P(Shifts, AngleLaw,
                         ::testing::Values(AngleCase{"None", 0, 0},        // 90.0
                                           AngleCase{"Right1", 1, 0},      // 90.24
                                           AngleCase{"Left1", -1, -1},     // 89.76
                                           AngleCase{"Right10", 10, 2},    // 92.386
                                           AngleCase{"Left10", -10, -3},   // 87.614
                                           AngleCase{"Right20", 20, 4},    // 94.76
                                           AngleCase{"Left20", -20, -5}),  // 85.24
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AngleLaw, AveragesOverThePairsInDoublePrecision) {
  // Directions 92.386 x 3 and 87.614 x 2: mean 90.477, turn 0; with the
  // directions the other way round 89.52, turn -1.
  Pairs right;
  right.add(210, 200, 3);
  right.add(190, 200, 2);
  EXPECT_EQ(run(NavigationMode::kAngle, right, 320, 240).turn, 0);
  Pairs left;
  left.add(210, 200, 2);
  left.add(190, 200, 3);
  EXPECT_EQ(run(NavigationMode::kAngle, left, 320, 240).turn, -1);
}

TEST(AngleLaw, UsesTheFrameHeightAsTheOffsetAndTheRowsInTheSum) {
  // 10 px right at h 120: atan2(120, -10) = 94.76 -> 4 (at h 240 it is 2).
  Pairs p;
  p.add(210, 200, 5);
  EXPECT_EQ(run(NavigationMode::kAngle, p, 320, 120).turn, 4);
  // dx 3, dy 4 per pair: sqrt(41) each.
  Pairs diagonal;
  diagonal.add(203, 200, 5, 104, 100);
  EXPECT_NEAR(run(NavigationMode::kAngle, diagonal, 320, 240).sum, 5 * std::sqrt(41.0), 1e-5);
}

// ---- "KVALITATIV" ------------------------------------------------------

struct VoteCase {
  const char* name;
  int w;
  float liveX, recordedX;
  int turn;  // of five such pairs: quorum 5 / 15 = 0, so one vote each way decides
};

class QualitativeLaw : public ::testing::TestWithParam<VoteCase> {};

TEST_P(QualitativeLaw, VotesByTheFirstRuleThatHolds) {
  const VoteCase& c = GetParam();
  Pairs p;
  p.add(c.liveX, c.recordedX, 5);
  const Outcome out = run(NavigationMode::kQualitative, p, c.w, 240);
  EXPECT_EQ(out.turn, c.turn);
  // Voting or not, every pair adds its displacement.
  EXPECT_NEAR(out.sum, 5 * std::fabs(c.liveX - c.recordedX), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Rules, QualitativeLaw,
                         ::testing::Values(
                             // W 320: mid 160, band 12, central band 148 ... 172.
                             VoteCase{"W320_Rule1_PartnerBeyondTheBandLeft", 320, 200, 100, 31},
                             VoteCase{"W320_Rule2_PartnerBeyondTheBandRight", 320, 100, 200, -31},
                             VoteCase{"W320_Rule3_MoreThanABandFromThePartner", 320, 190, 170, 31},
                             VoteCase{"W320_Rule4_MoreThanABandFromThePartner", 320, 130, 145, -31},
                             VoteCase{"W320_InsideTheCentralBandNeverVotes", 320, 165, 100, 0},
                             VoteCase{"W320_NotAboveMidPlusBand", 320, 180, 170, 0},
                             VoteCase{"W320_AtTheBandEdgeIsInside", 320, 172, 100, 0},
                             VoteCase{"W320_JustOutsideTheBandEdge", 320, 172.5f, 100, 31},
                             VoteCase{"W320_ExactlyOneBandFromThePartner", 320, 190, 178, 0},
                             VoteCase{"W320_PartnerOnTheFarSideOfTheLivePoint", 320, 190, 210, 0},
                             VoteCase{"W320_LeftSideExactlyOneBand", 320, 130, 142, 0},
                             // W 640: mid 320, band 25, central band 295 ... 345.
                             VoteCase{"W640_Rule1", 640, 346, 200, 31},
                             VoteCase{"W640_AtTheRightEdge", 640, 345, 200, 0},
                             VoteCase{"W640_Rule2", 640, 294, 400, -31},
                             VoteCase{"W640_AtTheLeftEdge", 640, 295, 400, 0},
                             VoteCase{"W640_Rule3", 640, 380, 354, 31},
                             VoteCase{"W640_Rule3NotMet", 640, 379, 354, 0},
                             // Would vote at W 320 (band 12), not at W 640 (band 25).
                             VoteCase{"W640_WiderBand", 640, 380, 360, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct QuorumCase {
  const char* name;
  int right, left, silent;
  int turn;
};

class Quorum : public ::testing::TestWithParam<QuorumCase> {};

TEST_P(Quorum, NeedsAMarginOfMoreThanPairsOver15) {
  const QuorumCase& c = GetParam();
  Pairs p;
  p.add(200, 100, c.right);  // rule 1: right
  p.add(100, 200, c.left);   // rule 2: left
  p.add(160, 160, c.silent);
  EXPECT_EQ(run(NavigationMode::kQualitative, p, 320, 240).turn, c.turn);
}

INSTANTIATE_TEST_SUITE_P(
    Votes, Quorum,
    ::testing::Values(QuorumCase{"FifteenPairsEightAgainstSeven", 8, 7, 0, 0},  // quorum 1
                      QuorumCase{"FifteenPairsNineAgainstSix", 9, 6, 0, 31},
                      QuorumCase{"FifteenPairsSixAgainstNine", 6, 9, 0, -31},
                      QuorumCase{"FourteenPairsEightAgainstSix", 8, 6, 0, 31},  // quorum 0
                      // 30 pairs: quorum 2; a margin of 2 is not enough, 3 is.
                      QuorumCase{"ThirtyPairsMarginTwo", 2, 0, 28, 0},
                      QuorumCase{"ThirtyPairsMarginThree", 3, 0, 27, 31}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace waymark
