#include "waymark/features/correspondence.hpp"

#include "waymark/features/descriptor_distance.hpp"
#include "waymark/features/kd_forest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/flann.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace waymark {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr int kH = 240;

SurfPoint at(float x, float y) {
  return SurfPoint{{x, y}, 1, 20, 0.0f, 1000.0f};
}

// A descriptor whose squared distance from the zero descriptor is `ones`: that
// many 1.0 entries starting at column `first`.
cv::Mat onesRow(int first, int ones) {
  cv::Mat row = cv::Mat::zeros(1, kDescriptorLength, CV_32F);
  for (int c = first; c < first + ones; ++c) row.at<float>(0, c) = 1.0f;
  return row;
}

cv::Mat stack(const std::vector<cv::Mat>& rows) {
  cv::Mat m;
  cv::vconcat(rows, m);
  return m;
}

constexpr Matcher kMatchers[] = {Matcher::kKdTree, Matcher::kFlann, Matcher::kExact};

std::string matcherParamName(Matcher m) {
  return matcherName(m);
}

// The nearest and second-nearest indexed rows lie at squared distances d0 and
// d1 from the query; sets this small are searched exhaustively by every
// matcher, so the outcome does not depend on the trees' randomness.
struct RatioCase {
  const char* name;
  int nearest;  // squared distance to the nearest indexed row
  int second;   // squared distance to the second nearest
  bool paired;
};

class RatioTest : public ::testing::TestWithParam<std::tuple<RatioCase, Matcher>> {};

TEST_P(RatioTest, PairsOnlyWhenNearestIsClearlyCloser) {
  const RatioCase& c = std::get<0>(GetParam());
  const cv::Mat query = onesRow(0, 0);
  const cv::Mat indexed = stack({onesRow(40, c.second), onesRow(0, c.nearest)});
  PairList pairs;
  findCorrespondences(query, indexed, pairs, std::get<1>(GetParam()));
  if (c.paired)
    EXPECT_THAT(pairs, ElementsAre(FeaturePair{0, 1}));
  else
    EXPECT_THAT(pairs, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Distances, RatioTest,
    ::testing::Combine(
        ::testing::Values(RatioCase{"EqualNearestDistances", 4, 4, false},
                          RatioCase{"BothDistancesZero", 0, 0, false},
                          RatioCase{"ZeroAgainstPositive", 0, 4, true},
                          // 3 < 0.6 * 5 does not hold: the test is strict and on squared distances.
                          RatioCase{"ExactlyAtTheRatio", 3, 5, false},
                          RatioCase{"JustInsideTheRatio", 3, 6, true},
                          // Plain distances would give sqrt(4)/sqrt(9) = 0.67 and no pair.
                          RatioCase{"SquaredNotPlainDistances", 4, 9, true}),
        ::testing::ValuesIn(kMatchers)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             matcherParamName(std::get<1>(info.param));
    });

// The behaviours every matcher shares.
class EveryMatcher : public ::testing::TestWithParam<Matcher> {};

TEST_P(EveryMatcher, SharedPartnerGivesTwoPairsWithTheSameIndexedEntry) {
  const cv::Mat indexed = stack({onesRow(0, 0), onesRow(0, 20), onesRow(30, 20)});
  const cv::Mat query = stack({onesRow(0, 1), onesRow(63, 1), onesRow(0, 30)});
  PairList pairs;
  findCorrespondences(query, indexed, pairs, GetParam());
  // Query 2 lies nearer indexed 1 (10) than 0 (30): 10 < 18, paired with 1.
  EXPECT_THAT(pairs, ElementsAre(FeaturePair{0, 0}, FeaturePair{1, 0}, FeaturePair{2, 1}));
}

TEST_P(EveryMatcher, AppendsWithoutClearingAndLeavesTheListAloneWithoutPairs) {
  const cv::Mat indexed = stack({onesRow(0, 0), onesRow(20, 20)});
  PairList pairs = {{7, 8}};
  findCorrespondences(onesRow(0, 0), indexed, pairs, GetParam());
  EXPECT_THAT(pairs, ElementsAre(FeaturePair{7, 8}, FeaturePair{0, 0}));

  // A query as far from both indexed rows appends nothing.
  const cv::Mat half(1, kDescriptorLength, CV_32F, cv::Scalar(0.5f));
  findCorrespondences(half, stack({onesRow(0, 2), onesRow(2, 2)}), pairs, GetParam());
  EXPECT_THAT(pairs, ElementsAre(FeaturePair{7, 8}, FeaturePair{0, 0}));
}

TEST_P(EveryMatcher, SingleIndexedDescriptorYieldsNoPairs) {
  // No second neighbour exists, so the ratio test cannot pass; FLANN's index
  // would refuse a two-neighbour search over one row.
  PairList pairs = {{1, 2}};
  EXPECT_NO_THROW(findCorrespondences(onesRow(0, 0), onesRow(0, 0), pairs, GetParam()));
  EXPECT_NO_THROW(
      findCorrespondences(stack({onesRow(0, 0), onesRow(0, 9)}), onesRow(0, 1), pairs, GetParam()));
  EXPECT_THAT(pairs, ElementsAre(FeaturePair{1, 2}));
}

TEST_P(EveryMatcher, FindsEveryNoisyCopyOfWellSeparatedDescriptors) {
  // 300 indexed descriptors far apart and queries that are small perturbations
  // of them in shuffled order: the approximate search finds them all, however
  // its trees fall (ambiguous queries are left to the small exhaustive cases
  // above, where the search cannot miss a neighbour).
  cv::RNG rng(12345);
  const int n = 300;
  cv::Mat indexed(n, kDescriptorLength, CV_32F);
  rng.fill(indexed, cv::RNG::UNIFORM, -1.0, 1.0);
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  cv::randShuffle(order, 1.0, &rng);
  cv::Mat query(n, kDescriptorLength, CV_32F);
  for (int i = 0; i < n; ++i) {
    cv::Mat noise(1, kDescriptorLength, CV_32F);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 0.01);
    query.row(i) = indexed.row(order[i]) + noise;
  }
  // A view into a wider matrix (not contiguous) must work as well.
  cv::Mat wide(n, 2 * kDescriptorLength, CV_32F, cv::Scalar(9));
  indexed.copyTo(wide.colRange(0, kDescriptorLength));
  const cv::Mat indexedView = wide.colRange(0, kDescriptorLength);
  ASSERT_FALSE(indexedView.isContinuous());

  PairList pairs;
  findCorrespondences(query, indexedView, pairs, GetParam());
  PairList expected;
  for (int i = 0; i < n; ++i) expected.push_back({i, order[i]});
  EXPECT_THAT(pairs, ElementsAreArray(expected));
}

TEST(FindCorrespondences, WithoutAMatcherSearchesAsTheDefaultMatcherDoes) {
  cv::RNG rng(31);
  cv::Mat indexed(300, kDescriptorLength, CV_32F), query(500, kDescriptorLength, CV_32F);
  rng.fill(indexed, cv::RNG::UNIFORM, -1.0, 1.0);
  rng.fill(query, cv::RNG::UNIFORM, -1.0, 1.0);
  // Loose copies: the approximate search misses some, so the matchers differ.
  for (int i = 0; i < 300; ++i) {
    cv::Mat noise(1, kDescriptorLength, CV_32F);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 0.45);
    query.row(i) = indexed.row(i) + noise;
  }
  PairList plain, chosen, exact;
  findCorrespondences(query, indexed, plain);
  findCorrespondences(query, indexed, chosen, kDefaultMatcher);
  findCorrespondences(query, indexed, exact, Matcher::kExact);
  EXPECT_EQ(plain, chosen);
  EXPECT_NE(plain, exact);
}

INSTANTIATE_TEST_SUITE_P(Matchers, EveryMatcher, ::testing::ValuesIn(kMatchers),
                         [](const auto& info) { return matcherParamName(info.param); });

TEST(Matcher, NamesParseBackAndOtherTextIsRejected) {
  for (Matcher m : kMatchers) {
    Matcher parsed = m == Matcher::kExact ? Matcher::kFlann : Matcher::kExact;
    EXPECT_TRUE(parseMatcher(matcherName(m), parsed));
    EXPECT_EQ(parsed, m);
  }
  Matcher untouched = Matcher::kFlann;
  for (const char* text : {"", "Exact", "exact ", "kd-tree", "brute"})
    EXPECT_FALSE(parseMatcher(text, untouched)) << text;
  EXPECT_EQ(untouched, Matcher::kFlann);
}

// ---- the index against cv::flann::Index ---------------------------------

// Sets on which an approximate search really is approximate (uniform data,
// queries far from or loosely near indexed rows), where it is easy (close
// copies), and full of exact ties (0/1 entries and repeated rows), where only
// the tie order of the results tells two searches apart.
enum class Data { Uniform, NoisyCopies, Ties, Clustered };

cv::Mat makeDescriptors(Data data, cv::RNG& rng, int rows) {
  cv::Mat m(rows, kDescriptorLength, CV_32F);
  if (data == Data::Ties) {
    // Whole-number distances tie often; every third row repeats the one before.
    for (int i = 0; i < rows; ++i) {
      if (i % 3 == 2) {
        m.row(i - 1).copyTo(m.row(i));
        continue;
      }
      for (int c = 0; c < kDescriptorLength; ++c)
        m.at<float>(i, c) = static_cast<float>(rng.uniform(0, 2));
    }
  } else if (data == Data::Clustered) {
    // Loose clusters around a few centres, as similar image patches give.
    cv::Mat centres(12, kDescriptorLength, CV_32F);
    rng.fill(centres, cv::RNG::UNIFORM, -1.0, 1.0);
    for (int i = 0; i < rows; ++i) {
      cv::Mat noise(1, kDescriptorLength, CV_32F);
      rng.fill(noise, cv::RNG::NORMAL, 0.0, 0.3);
      m.row(i) = centres.row(i % centres.rows) + noise;
    }
  } else {
    rng.fill(m, cv::RNG::UNIFORM, -1.0, 1.0);
  }
  return m;
}

// Every fourth query row is an indexed row seen again (exactly for the tie
// set, with noise otherwise), so that some rows pass the ratio test.
cv::Mat makeQueries(Data data, cv::RNG& rng, int rows, const cv::Mat& indexed) {
  cv::Mat query = makeDescriptors(data, rng, rows);
  for (int i = 0; i < rows; i += 4) {
    cv::Mat noise(1, kDescriptorLength, CV_32F, cv::Scalar(0));
    if (data != Data::Ties)
      rng.fill(noise, cv::RNG::NORMAL, 0.0, data == Data::NoisyCopies ? 0.02 : 0.2);
    query.row(i) = indexed.row((i / 4) % indexed.rows) + noise;
  }
  return query;
}

struct SameAsFlannCase {
  const char* name;
  Data data;
  int indexedRows;
  int queryRows;
  int threads;
  int seeds;  // start states of cv::theRNG() tried, 1 .. seeds
};

class SameAsFlannTest : public ::testing::TestWithParam<SameAsFlannCase> {};

// cv::flann's search takes its branch heap from a per-thread pool that only
// ever enlarges a heap, and a heap with more room keeps branches that a
// smaller one drops: what a thread searched before changes its results. The
// reference therefore searches on a new thread, as a program that has
// searched no larger index does.
void referenceSearch(const cv::flann::Index& reference, const cv::Mat& query, cv::Mat& indices,
                     cv::Mat& dists) {
  std::thread([&] {
    // knnSearch is not const; the index is only read.
    const_cast<cv::flann::Index&>(reference).knnSearch(query, indices, dists, 2,
                                                       cv::flann::SearchParams(64));
  }).join();
}

// Our index must give those results whatever its threads searched before:
// this gives them a search of a much larger index first.
void searchALargerIndex(int threads) {
  cv::RNG rng(5);
  const cv::Mat large = makeDescriptors(Data::Uniform, rng, 2000);
  const cv::Mat query = makeDescriptors(Data::Uniform, rng, 64 * std::max(threads, 1));
  cv::Mat indices, dists;
  DescriptorIndex(large, Matcher::kFlann).searchTwoNearest(query, indices, dists, threads);
}

TEST_P(SameAsFlannTest, GivesTheTreesNeighboursAndPairsOfCvFlannIndex) {
  const SameAsFlannCase& c = GetParam();
  cv::RNG rng(777);
  const cv::Mat indexed = makeDescriptors(c.data, rng, c.indexedRows);
  const cv::Mat query = makeQueries(c.data, rng, c.queryRows, indexed);
  searchALargerIndex(c.threads);

  std::vector<int> failingSeeds;
  bool anyPairs = false;
  // Each start state of cv::theRNG() gives other trees; the state after the
  // build must be the library's too, or the next build would differ.
  for (int seed = 1; seed <= c.seeds; ++seed) {
    cv::theRNG().state = static_cast<std::uint64_t>(seed);
    cv::flann::Index reference(indexed, cv::flann::KDTreeIndexParams(4));
    const std::uint64_t afterReference = cv::theRNG().state;
    cv::Mat expectedIndices, expectedDists;
    referenceSearch(reference, query, expectedIndices, expectedDists);

    cv::theRNG().state = static_cast<std::uint64_t>(seed);
    const DescriptorIndex index(indexed, Matcher::kFlann);
    EXPECT_EQ(cv::theRNG().state, afterReference) << "seed " << seed;

    cv::Mat indices, dists;
    index.searchTwoNearest(query, indices, dists, c.threads);
    ASSERT_EQ(indices.type(), CV_32S);
    ASSERT_EQ(dists.type(), CV_32F);
    PairList expectedPairs;
    for (int i = 0; i < query.rows; ++i)
      if (expectedDists.at<float>(i, 0) < 0.6 * expectedDists.at<float>(i, 1))
        expectedPairs.push_back({i, expectedIndices.at<int>(i, 0)});
    PairList pairs;
    index.findCorrespondences(query, pairs, c.threads);
    anyPairs = anyPairs || !expectedPairs.empty();

    // Bit for bit: the ratio test must see the very same numbers.
    const int differingEntries =
        cv::countNonZero((indices != expectedIndices) | (dists != expectedDists));
    if (differingEntries == 0 && pairs == expectedPairs) continue;
    failingSeeds.push_back(seed);
    if (failingSeeds.size() > 1) continue;
    // The first failing seed in detail.
    for (int r = 0; r < query.rows; ++r)
      for (int k = 0; k < 2; ++k)
        if (indices.at<int>(r, k) != expectedIndices.at<int>(r, k) ||
            dists.at<float>(r, k) != expectedDists.at<float>(r, k))
          ADD_FAILURE() << "seed " << seed << ", query row " << r << ", neighbour " << k << ": row "
                        << indices.at<int>(r, k) << " at " << dists.at<float>(r, k)
                        << ", cv::flann row " << expectedIndices.at<int>(r, k) << " at "
                        << expectedDists.at<float>(r, k);
    EXPECT_THAT(pairs, ElementsAreArray(expectedPairs)) << "seed " << seed;
  }
  EXPECT_THAT(failingSeeds, IsEmpty());
  EXPECT_TRUE(anyPairs);
}

// Many start states on the tie sets, where the branch heap of a 90-row index
// often fills up and the tie order decides; a few on the larger sets.
INSTANTIATE_TEST_SUITE_P(
    Sets, SameAsFlannTest,
    ::testing::Values(SameAsFlannCase{"Uniform", Data::Uniform, 300, 500, 1, 3},
                      SameAsFlannCase{"UniformFourThreads", Data::Uniform, 300, 500, 4, 3},
                      SameAsFlannCase{"NoisyCopies", Data::NoisyCopies, 300, 500, 1, 3},
                      SameAsFlannCase{"Ties", Data::Ties, 90, 100, 1, 60},
                      SameAsFlannCase{"TiesFourThreads", Data::Ties, 90, 256, 4, 20},
                      SameAsFlannCase{"TwoIndexedRows", Data::Uniform, 2, 9, 1, 20}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- our matchers ------------------------------------------------------

struct OwnSearchCase {
  const char* name;
  Matcher matcher;
  Data data;
  int indexedRows;
  int queryRows;
};

class OwnSearchTest : public ::testing::TestWithParam<OwnSearchCase> {};

TEST_P(OwnSearchTest, GivesTheSameNeighboursEveryBuildAndThreadSplitAndLeavesTheRngAlone) {
  const OwnSearchCase& c = GetParam();
  cv::RNG rng(778);
  const cv::Mat indexed = makeDescriptors(c.data, rng, c.indexedRows);
  const cv::Mat query = makeQueries(c.data, rng, c.queryRows, indexed);

  const std::uint64_t before = cv::theRNG().state;
  const DescriptorIndex first(indexed, c.matcher);
  cv::theRNG().state = 12345;  // FLANN's trees would change with this; ours must not
  const DescriptorIndex second(indexed, c.matcher);
  cv::theRNG().state = before;
  EXPECT_EQ(second.matcher(), c.matcher);

  cv::Mat indices1, dists1, indices4, dists4;
  first.searchTwoNearest(query, indices1, dists1, 1);
  second.searchTwoNearest(query, indices4, dists4, 4);
  EXPECT_EQ(cv::theRNG().state, before);
  EXPECT_EQ(cv::countNonZero(indices1 != indices4), 0);
  EXPECT_EQ(cv::countNonZero(dists1 != dists4), 0);

  PairList expectedPairs;
  for (int i = 0; i < query.rows; ++i) {
    const int nearest = indices1.at<int>(i, 0);
    const int next = indices1.at<int>(i, 1);
    ASSERT_NE(nearest, next);
    // Each reported distance is that row's distance, nearest first.
    EXPECT_EQ(dists1.at<float>(i, 0),
              squaredDistance(query.ptr<float>(i), indexed.ptr<float>(nearest), query.cols));
    EXPECT_EQ(dists1.at<float>(i, 1),
              squaredDistance(query.ptr<float>(i), indexed.ptr<float>(next), query.cols));
    EXPECT_LE(dists1.at<float>(i, 0), dists1.at<float>(i, 1));
    if (c.matcher == Matcher::kExact) {
      const TwoNearest exact = exactTwoNearest(query.ptr<float>(i), indexed);
      EXPECT_EQ(nearest, exact.index[0]);
      EXPECT_EQ(next, exact.index[1]);
    }
    if (dists1.at<float>(i, 0) < 0.6 * dists1.at<float>(i, 1))
      expectedPairs.push_back({i, nearest});
  }
  PairList pairs;
  second.findCorrespondences(query, pairs, 3);
  EXPECT_THAT(pairs, ElementsAreArray(expectedPairs));
  EXPECT_FALSE(expectedPairs.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sets, OwnSearchTest,
    ::testing::Values(OwnSearchCase{"KdTreeUniform", Matcher::kKdTree, Data::Uniform, 300, 500},
                      OwnSearchCase{"KdTreeTies", Matcher::kKdTree, Data::Ties, 120, 300},
                      OwnSearchCase{"ExactUniform", Matcher::kExact, Data::Uniform, 300, 500},
                      OwnSearchCase{"ExactTies", Matcher::kExact, Data::Ties, 120, 300},
                      OwnSearchCase{"ExactTwoIndexedRows", Matcher::kExact, Data::Uniform, 2, 9}),
    [](const auto& info) { return std::string(info.param.name); });

// The share of query rows whose reported nearest lies at the true nearest
// distance.
double recall(const cv::Mat& query, const cv::Mat& indexed, const cv::Mat& indices) {
  int found = 0;
  for (int i = 0; i < query.rows; ++i) {
    const int row = indices.at<int>(i, 0);
    found += squaredDistance(query.ptr<float>(i), indexed.ptr<float>(row), query.cols) ==
             exactTwoNearest(query.ptr<float>(i), indexed).dist[0];
  }
  return static_cast<double>(found) / query.rows;
}

// Our trees against FLANN's, both with 4 trees and 64 checks, on sets where
// the search is really approximate, each averaged over several builds (FLANN's
// trees depend on cv::theRNG(), ours on the seed). Not on sets of repeated
// rows: there our trees compare every copy in a leaf, where FLANN's spread
// the copies over several leaves and may reach only one; that costs us checks
// but gives the ratio test the true second distance.
TEST(KdTreeMatcher, FindsTheTrueNearestAtLeastAsOftenAsFlann) {
  for (Data data : {Data::Uniform, Data::Clustered}) {
    cv::RNG rng(2027);
    const cv::Mat indexed = makeDescriptors(data, rng, 300);
    const cv::Mat query = makeQueries(data, rng, 500, indexed);
    double flann = 0.0;
    const int builds = 5;
    const std::uint64_t before = cv::theRNG().state;
    for (int b = 1; b <= builds; ++b) {
      cv::theRNG().state = static_cast<std::uint64_t>(b);
      cv::flann::Index index(indexed, cv::flann::KDTreeIndexParams(4));
      cv::Mat indices, dists;
      index.knnSearch(query, indices, dists, 2, cv::flann::SearchParams(64));
      flann += recall(query, indexed, indices) / builds;
    }
    cv::theRNG().state = before;
    // Ours over as many seeds, and as the correspondence search builds it.
    double ours = 0.0;
    for (int b = 1; b <= builds; ++b) {
      const KdForest forest(indexed, 4, static_cast<std::uint64_t>(b));
      KdForest::Scratch scratch;
      cv::Mat indices(query.rows, 2, CV_32S);
      for (int i = 0; i < query.rows; ++i) {
        TwoNearest t;
        forest.searchTwoNearest(query.ptr<float>(i), 64, t, scratch);
        indices.at<int>(i, 0) = t.index[0];
      }
      ours += recall(query, indexed, indices) / builds;
    }
    cv::Mat indices, dists;
    DescriptorIndex(indexed, Matcher::kKdTree).searchTwoNearest(query, indices, dists);
    const double production = recall(query, indexed, indices);
    std::printf("recall on %s: FLANN %.4f, ours %.4f (as built for the search %.4f)\n",
                data == Data::Uniform ? "uniform" : "clustered", flann, ours, production);
    EXPECT_GE(ours, flann) << (data == Data::Uniform ? "uniform" : "clustered");
    EXPECT_GE(production, flann) << (data == Data::Uniform ? "uniform" : "clustered");
  }
}

// ---- pair direction ----------------------------------------------------

TEST(PairDirection, MeasuresTheLineToThePartnerDrawnBelow) {
  // No shift: straight down.
  EXPECT_EQ(pairDirection({100, 100}, {100, 100}, kH), 90.0f);
  // The live point 10 px left of its partner at the same row: atan2(240, 10).
  EXPECT_NEAR(pairDirection({100, 100}, {110, 100}, kH), 87.614, 5e-4);
  // 10 px right of its partner.
  EXPECT_NEAR(pairDirection({110, 100}, {100, 100}, kH), 92.386, 5e-4);
  // The rows enter with the offset: a partner 40 rows higher halves dy.
  EXPECT_NEAR(pairDirection({100, 100}, {300, 60}, kH), 45.0, 1e-4);
}

// ---- direction filter --------------------------------------------------

// Partner x positions (same row 100, query at x 100, h 240) whose direction
// comes out exactly as the named float value.
constexpr float kDir80 = 0x1.1ca31p+7f;
constexpr float kDir85 = 0x1.e3fd36p+6f;
constexpr float kDir88 = 0x1.b1862p+6f;
constexpr float kDir89 = 0x1.a0c1c2p+6f;
constexpr float kDir90 = 100.0f;
constexpr float kDir90_5 = 0x1.879f48p+6f;
constexpr float kDir92 = 0x1.6e79ep+6f;
constexpr float kDir95 = 0x1.3c02cap+6f;
constexpr float kDirJustAbove88 = 0x1.b18618p+6f;  // the next float above 88
constexpr float kDirJustBelow92 = 0x1.6e79e8p+6f;  // the next float below 92

struct FilterCase {
  const char* name;
  std::vector<float> partnerX;  // one pair per entry, query k paired with indexed k
  std::vector<int> keptPairs;   // pair positions expected in the output
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, KeepsPairsNearTheUpperMedianInInputOrder) {
  const FilterCase& c = GetParam();
  std::vector<SurfPoint> query, indexed;
  PairList pairsIn;
  for (std::size_t k = 0; k < c.partnerX.size(); ++k) {
    query.push_back(at(100, 100));
    indexed.push_back(at(c.partnerX[k], 100));
    // Distinct, non-aligned indices show that the indexed side is looked up
    // by its own index.
    pairsIn.push_back({static_cast<int>(k), static_cast<int>(c.partnerX.size() - 1 - k)});
  }
  std::reverse(indexed.begin(), indexed.end());
  const PairList before = pairsIn;

  PairList pairsOut = {{-1, -1}};
  filterByDirection(query, indexed, pairsIn, pairsOut, kH);

  PairList expected = {{-1, -1}};
  for (int p : c.keptPairs) expected.push_back(pairsIn[static_cast<std::size_t>(p)]);
  EXPECT_THAT(pairsOut, ElementsAreArray(expected));
  EXPECT_EQ(pairsIn, before);
}

INSTANTIATE_TEST_SUITE_P(
    Directions, FilterTest,
    ::testing::Values(
        FilterCase{"EmptyInput", {}, {}}, FilterCase{"OnePairPasses", {kDir80}, {0}},
        // Median of two is the upper value, 85; 80 is 5 away.
        FilterCase{"TwoPairsUpperMedian", {kDir80, kDir85}, {1}},
        // Sorted 88, 89, 90.5, 95: median 90.5; 88 is 2.5 away, 95 4.5.
        FilterCase{"FourPairsUpperMiddle", {kDir88, kDir95, kDir89, kDir90_5}, {2, 3}},
        // 88 and 92 lie exactly 2.0 from the median 90 and are dropped.
        FilterCase{"ExactlyTwoDegreesDropped", {kDir88, kDir90, kDir92}, {1}},
        FilterCase{
            "JustUnderTwoDegreesKept", {kDirJustAbove88, kDir90, kDirJustBelow92}, {0, 1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FilterByDirection, PartnerPositionsGiveTheNamedDirectionsExactly) {
  // Guards the table above: the geometry yields these floats bit for bit.
  const std::vector<std::pair<float, float>> cases = {
      {kDir80, 80.0f},
      {kDir85, 85.0f},
      {kDir88, 88.0f},
      {kDir89, 89.0f},
      {kDir90, 90.0f},
      {kDir90_5, 90.5f},
      {kDir92, 92.0f},
      {kDir95, 95.0f},
      {kDirJustAbove88, std::nextafter(88.0f, 90.0f)},
      {kDirJustBelow92, std::nextafter(92.0f, 90.0f)}};
  for (const auto& [x, direction] : cases)
    EXPECT_EQ(pairDirection({100, 100}, {x, 100}, kH), direction) << "partner x " << x;
}

}  // namespace
}  // namespace waymark
