/*
 * Checks that the distance kernels agree with one another to the last bit and that the two-nearest
 * search matches a brute-force answer. Two yardsticks are used: a double-precision sum tells
 * whether a float distance is near the true one, and the scalar kernel is the value that the
 * automatic and AVX2 choices must equal exactly. Random rows come from generators with fixed
 * seeds, so a failure repeats on the next run. The rule for keeping the two best is tested by
 * itself on hand-written distances, then through whole searches over sets whose sizes and layouts
 * reach the different loops.
 */
#include "waymark/features/descriptor_distance.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace waymark {
namespace {

// Widening both values before the subtraction keeps the difference from being rounded to float.
// The errors left in the double sum are tiny beside those of a float kernel, so plain column order
// will do here.
double referenceDistance(const float* a, const float* b, int cols) {
  double sum = 0.0;
  for (int c = 0; c < cols; ++c) {
    const double t = static_cast<double>(a[c]) - static_cast<double>(b[c]);
    sum += t * t;
  }
  return sum;
}

// The generator is taken by reference and moves on with each call, so two calls in a row give
// different matrices.
cv::Mat uniformRows(cv::RNG& rng, int rows, int cols) {
  cv::Mat m(rows, cols, CV_32F);
  rng.fill(m, cv::RNG::UNIFORM, -1.0, 1.0);
  return m;
}

// ---- one distance ------------------------------------------------------

class KernelsAgree : public ::testing::TestWithParam<int> {};

TEST_P(KernelsAgree, ScalarAndAvx2GiveTheSameFloatNearTheTrueDistance) {
  const int cols = GetParam();
  cv::RNG rng(cols);
  // Values of very different sizes make the summation order visible in the
  // last bits.
  cv::Mat a = uniformRows(rng, 200, cols), b = uniformRows(rng, 200, cols);
  for (int i = 0; i < a.rows; i += 3) a.row(i) *= 1000.0;
  const bool avx2 = distanceKernelAvailable(DistanceKernel::kAvx2);
  for (int i = 0; i < a.rows; ++i) {
    const float* p = a.ptr<float>(i);
    const float* q = b.ptr<float>(i);
    const float scalar = squaredDistance(p, q, cols, DistanceKernel::kScalar);
    // The bound is relative because the row scaling spreads the distances over about six orders of
    // magnitude. All terms are squares, so nothing cancels and the float error stays a small
    // fraction of the sum.
    EXPECT_NEAR(scalar, referenceDistance(p, q, cols), 1e-5 * referenceDistance(p, q, cols));
    EXPECT_EQ(squaredDistance(p, q, cols), scalar) << "row " << i;
    EXPECT_EQ(distanceFunction(DistanceKernel::kAutomatic, cols)(p, q, cols), scalar);
    if (avx2) {
      EXPECT_EQ(squaredDistance(p, q, cols, DistanceKernel::kAvx2), scalar) << "row " << i;
    }
  }
  // Several rows at once (a whole group of four, a part group, and both),
  // each the float of the one-row kernel.
  for (int count : {1, 3, 4, 9}) {
    std::vector<const float*> rows;
    for (int i = 0; i < count; ++i) rows.push_back(b.ptr<float>((i * 37) % b.rows));
    for (DistanceKernel kernel : {DistanceKernel::kScalar, DistanceKernel::kAutomatic}) {
      // A squared distance cannot be negative, so an entry the kernel failed to write would still
      // hold -1 and fail the comparison.
      std::vector<float> out(static_cast<std::size_t>(count), -1.0f);
      // Row `count` of a is the query, so counts 3 and 9 use a row scaled by 1000 and counts 1 and
      // 4 an unscaled one. With 64 columns on AVX2, count 9 runs two groups of four and then one
      // single row.
      distancesFunction(kernel, cols)(a.ptr<float>(count), rows.data(), count, cols, out.data());
      for (int i = 0; i < count; ++i)
        EXPECT_EQ(out[static_cast<std::size_t>(i)],
                  squaredDistance(a.ptr<float>(count), rows[static_cast<std::size_t>(i)], cols,
                                  DistanceKernel::kScalar))
            << count << " rows, row " << i;
    }
  }
  // The skip comes last so that the scalar and automatic checks above have already run; a failure
  // among them is still reported as a failure.
  if (!avx2) GTEST_SKIP() << "no AVX2 on this CPU: only the scalar kernel was checked";
}

// 64 is the descriptor length; the others check the chunking (a multiple of
// 8 runs on AVX2, the rest falls back to the scalar kernel).
INSTANTIATE_TEST_SUITE_P(Lengths, KernelsAgree, ::testing::Values(64, 8, 24, 128, 5, 13),
                         [](const auto& info) { return "cols" + std::to_string(info.param); });

TEST(SquaredDistance, IsZeroForTheSameRowAndExactOnSmallWholeNumbers) {
  float a[64], b[64];
  for (int c = 0; c < 64; ++c) {
    a[c] = static_cast<float>(c % 5);
    b[c] = static_cast<float>((c * 7) % 3);
  }
  // Entries are 0..4 and 0..2, so a square is at most 16 and the sum at most 64 * 16 = 1024.
  // Floats hold such whole numbers exactly, hence equality and not a tolerance. Without AVX2 the
  // second kernel falls back to the scalar one, so no skip is needed.
  for (DistanceKernel k : {DistanceKernel::kScalar, DistanceKernel::kAvx2}) {
    EXPECT_EQ(squaredDistance(a, a, 64, k), 0.0f);
    EXPECT_EQ(squaredDistance(a, b, 64, k), static_cast<float>(referenceDistance(a, b, 64)));
  }
}

// ---- keeping the two best ----------------------------------------------

TEST(TwoNearest, OrderOfTheOffersDoesNotMatter) {
  // Distances with ties, offered in every rotation and reversed.
  const std::vector<float> dist = {5, 3, 3, 9, 1, 1, 4};
  TwoNearest first;
  // By the end row 4 has pushed the earlier best into second place, and row 5, at the same
  // distance 1, has then replaced it there.
  for (int r = 0; r < static_cast<int>(dist.size()); ++r) first.offer(dist[r], r);
  EXPECT_EQ(first.index[0], 4);
  EXPECT_EQ(first.index[1], 5);
  EXPECT_EQ(first.dist[0], 1.0f);
  EXPECT_EQ(first.dist[1], 1.0f);
  std::vector<int> order(dist.size());
  std::iota(order.begin(), order.end(), 0);
  // Turns 0..6 go through the seven rotations; turn 7 reverses the order once, and the rest rotate
  // that reversed order. Some orders offer row 5 before row 4, so the lower row must displace an
  // equal distance already held.
  for (int turn = 0; turn < 2 * static_cast<int>(dist.size()); ++turn) {
    std::rotate(order.begin(), order.begin() + 1, order.end());
    if (turn == static_cast<int>(dist.size())) std::reverse(order.begin(), order.end());
    TwoNearest t;
    for (int r : order) t.offer(dist[static_cast<std::size_t>(r)], r);
    EXPECT_EQ(t.index[0], first.index[0]);
    EXPECT_EQ(t.index[1], first.index[1]);
  }
}

TEST(TwoNearest, NeverTakesNanOrInfinityAndKeepsAnEmptyPlace) {
  TwoNearest t;
  t.offer(std::numeric_limits<float>::quiet_NaN(), 0);
  // Infinity equals the distance of an empty place, but a tie counts only against a place that
  // holds a row, so it is refused.
  t.offer(std::numeric_limits<float>::infinity(), 1);
  EXPECT_EQ(t.index[0], -1);
  t.offer(2.0f, 2);
  EXPECT_EQ(t.index[0], 2);
  EXPECT_EQ(t.index[1], -1);
  EXPECT_FALSE(t.full());
  // The same row offered again is not its own second.
  t.offer(2.0f, 2);
  EXPECT_EQ(t.index[1], -1);
  t.offer(7.0f, 3);
  EXPECT_TRUE(t.full());
  EXPECT_EQ(t.index[1], 3);
}

// ---- the exact two nearest ---------------------------------------------

// Brute force in double precision, ties to the lower row.
void referenceTwoNearest(const float* q, const cv::Mat& m, int& first, int& second) {
  std::vector<int> rows(static_cast<std::size_t>(m.rows));
  std::iota(rows.begin(), rows.end(), 0);
  // The row numbers start in ascending order and a stable sort keeps equal ones that way, which
  // settles ties. The rows must hold no NaN, since that would break the ordering the sort relies
  // on.
  std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) {
    return referenceDistance(q, m.ptr<float>(a), m.cols) <
           referenceDistance(q, m.ptr<float>(b), m.cols);
  });
  first = rows.empty() ? -1 : rows[0];
  second = rows.size() < 2 ? -1 : rows[1];
}

struct ExactCase {
  const char* name;
  int rows;
  int cols;
  bool wholeNumbers;  // entries 0..2: many exact ties
  bool strided;       // rows of a wider matrix
};

class ExactTwoNearestTest : public ::testing::TestWithParam<ExactCase> {};

TEST_P(ExactTwoNearestTest, FindsTheTrueTwoNearestWithEveryKernel) {
  const ExactCase& c = GetParam();
  cv::RNG rng(99);
  cv::Mat indexed;
  if (c.wholeNumbers) {
    indexed.create(c.rows, c.cols, CV_32F);
    for (int i = 0; i < c.rows; ++i)
      for (int k = 0; k < c.cols; ++k)
        indexed.at<float>(i, k) = static_cast<float>(rng.uniform(0, 3));
  } else {
    indexed = uniformRows(rng, c.rows, c.cols);
  }
  if (c.strided) {
    // The eight extra columns hold 50, far from the data, so a search that ignored the row step
    // would read them and get wrong distances. A strided case needs at least two rows, because a
    // single-row matrix counts as continuous.
    cv::Mat wide(c.rows, c.cols + 8, CV_32F, cv::Scalar(50));
    indexed.copyTo(wide.colRange(0, c.cols));
    indexed = wide.colRange(0, c.cols);
    ASSERT_FALSE(indexed.isContinuous());
  }
  // Whole-number sets are queried with their own rows, so the best distance there is 0. The ten
  // queries added next are shifted into 0..2, the span of the entries.
  cv::Mat queries = c.wholeNumbers ? indexed.clone() : uniformRows(rng, 40, c.cols);
  if (c.wholeNumbers) cv::vconcat(queries, uniformRows(rng, 10, c.cols) + 1.0, queries);

  for (int i = 0; i < queries.rows; ++i) {
    const float* q = queries.ptr<float>(i);
    int first = -1, second = -1;
    referenceTwoNearest(q, indexed, first, second);
    const TwoNearest scalar = exactTwoNearest(q, indexed, DistanceKernel::kScalar);
    const TwoNearest automatic = exactTwoNearest(q, indexed);
    // Whole-number distances are exact in float: the rows must match; with
    // real values a float near-tie may fall either way, the distance may not.
    if (c.wholeNumbers) {
      EXPECT_EQ(scalar.index[0], first) << "query " << i;
      EXPECT_EQ(scalar.index[1], second) << "query " << i;
    } else {
      EXPECT_NEAR(scalar.dist[0], referenceDistance(q, indexed.ptr<float>(first), c.cols), 1e-4);
      // A set of one row leaves `second` at -1, which is no row to take a pointer to.
      if (second >= 0) {
        EXPECT_NEAR(scalar.dist[1], referenceDistance(q, indexed.ptr<float>(second), c.cols), 1e-4);
      }
    }
    EXPECT_EQ(automatic.index[0], scalar.index[0]) << "query " << i;
    EXPECT_EQ(automatic.index[1], scalar.index[1]) << "query " << i;
    // Exact equality holds for real values too, because both kernels add in the same order. An
    // empty second place compares infinity with infinity, which are equal.
    EXPECT_EQ(automatic.dist[0], scalar.dist[0]);
    EXPECT_EQ(automatic.dist[1], scalar.dist[1]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sets, ExactTwoNearestTest,
    ::testing::Values(ExactCase{"Uniform300", 300, 64, false, false},
                      // 7 rows: three of them after the last whole group of four.
                      ExactCase{"SevenRows", 7, 64, false, false},
                      ExactCase{"TiesAndRepeats", 61, 64, true, false},
                      ExactCase{"StridedRows", 45, 64, false, true},
                      ExactCase{"OtherLength", 33, 24, true, true},
                      ExactCase{"LengthNotAMultipleOfEight", 20, 13, true, false},
                      ExactCase{"OneRow", 1, 64, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Against a query of 0.5, row 4 is at distance 0 and rows 1, 2, 3 and 5 tie at 64 * 0.25 = 16, so
// the lowest of them, row 1, comes second. Row 0 shares its group of four with rows 1 to 3, so its
// NaN must be refused without losing them.
TEST(ExactTwoNearest, SkipsRowsWithNanAndGivesNothingForAnEmptySet) {
  cv::Mat m(6, 64, CV_32F, cv::Scalar(1));
  m.at<float>(0, 3) = std::numeric_limits<float>::quiet_NaN();
  m.row(4).setTo(cv::Scalar(0.5));
  const std::vector<float> q(64, 0.5f);
  const TwoNearest t = exactTwoNearest(q.data(), m);
  EXPECT_EQ(t.index[0], 4);
  EXPECT_EQ(t.index[1], 1);
  // A default matrix is not CV_32F; it passes the type check because it is empty, and with no rows
  // nothing is offered.
  const TwoNearest none = exactTwoNearest(q.data(), cv::Mat());
  EXPECT_EQ(none.index[0], -1);
}

}  // namespace
}  // namespace waymark
