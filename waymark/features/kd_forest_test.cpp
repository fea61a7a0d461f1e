#include "waymark/features/kd_forest.hpp"

#include "waymark/features/descriptor_distance.hpp"
#include "waymark/features/surf.hpp"

#include "testing/test_data.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace waymark {
namespace {

enum class Data { Uniform, WholeNumbers, AllTheSame, OneUlpApart, Clustered };

cv::Mat makeRows(Data data, cv::RNG& rng, int rows, int cols) {
  cv::Mat m(rows, cols, CV_32F);
  switch (data) {
    case Data::Uniform:
      rng.fill(m, cv::RNG::UNIFORM, -1.0, 1.0);
      break;
    case Data::WholeNumbers:
      // Ties everywhere, and every third row repeats the one before.
      for (int i = 0; i < rows; ++i)
        for (int c = 0; c < cols; ++c)
          m.at<float>(i, c) =
              i % 3 == 2 ? m.at<float>(i - 1, c) : static_cast<float>(rng.uniform(0, 2));
      break;
    case Data::AllTheSame:
      m.setTo(cv::Scalar(0.25));
      break;
    case Data::OneUlpApart:
      // Values one float step apart: the mean of a node rounds onto one of them.
      m.setTo(cv::Scalar(1.0));
      for (int i = 0; i < rows; i += 2)
        for (int c = 0; c < cols; ++c) m.at<float>(i, c) = std::nextafter(1.0f, 2.0f);
      break;
    case Data::Clustered: {
      // Tight clusters around a few centres, as similar image patches give.
      cv::Mat centres(8, cols, CV_32F);
      rng.fill(centres, cv::RNG::UNIFORM, -1.0, 1.0);
      for (int i = 0; i < rows; ++i) {
        cv::Mat noise(1, cols, CV_32F);
        rng.fill(noise, cv::RNG::NORMAL, 0.0, 0.05);
        m.row(i) = centres.row(i % 8) + noise;
      }
      break;
    }
  }
  return m;
}

struct ExhaustiveCase {
  const char* name;
  Data data;
  int rows;
  int cols;
};

class KdForestExhaustive : public ::testing::TestWithParam<ExhaustiveCase> {};

// Allowed as many checks as there are rows, the search must give the exact
// two nearest: its cell bounds never pass over a cell that holds a nearer row.
TEST_P(KdForestExhaustive, FindsTheExactTwoNearestWhenItMayCompareEveryRow) {
  const ExhaustiveCase& c = GetParam();
  cv::RNG rng(4242);
  const cv::Mat data = makeRows(c.data, rng, c.rows, c.cols);
  cv::Mat queries = makeRows(c.data == Data::AllTheSame ? Data::Uniform : c.data, rng, 30, c.cols);
  cv::vconcat(queries, data.rowRange(0, std::min(10, c.rows)), queries);
  // The scalar path as well as the one the CPU would choose.
  for (DistanceKernel kernel : {DistanceKernel::kAutomatic, DistanceKernel::kScalar}) {
    const KdForest forest(data, 4, 7, 1, kernel);
    KdForest::Scratch scratch;
    for (int i = 0; i < queries.rows; ++i) {
      const float* q = queries.ptr<float>(i);
      TwoNearest found;
      const int checks = forest.searchTwoNearest(q, c.rows, found, scratch);
      EXPECT_LE(checks, c.rows);
      const TwoNearest exact = exactTwoNearest(q, data);
      EXPECT_EQ(found.index[0], exact.index[0]) << "query " << i;
      EXPECT_EQ(found.index[1], exact.index[1]) << "query " << i;
      EXPECT_EQ(found.dist[0], exact.dist[0]);
      EXPECT_EQ(found.dist[1], exact.dist[1]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, KdForestExhaustive,
                         ::testing::Values(ExhaustiveCase{"Uniform", Data::Uniform, 300, 64},
                                           ExhaustiveCase{"WholeNumbers", Data::WholeNumbers, 150,
                                                          64},
                                           ExhaustiveCase{"AllTheSame", Data::AllTheSame, 40, 64},
                                           ExhaustiveCase{"OneUlpApart", Data::OneUlpApart, 40, 64},
                                           ExhaustiveCase{"Clustered", Data::Clustered, 200, 64},
                                           ExhaustiveCase{"ShortRows", Data::Uniform, 120, 5},
                                           ExhaustiveCase{"TwoRows", Data::Uniform, 2, 64},
                                           ExhaustiveCase{"OneRow", Data::Uniform, 1, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KdForest, ComparesAtMostTheAllowedRowsAndFindsTheNearestOfThose) {
  cv::RNG rng(5);
  const cv::Mat data = makeRows(Data::Uniform, rng, 300, 64);
  const cv::Mat queries = makeRows(Data::Uniform, rng, 50, 64);
  const KdForest forest(data, 4, 1);
  KdForest::Scratch scratch;
  for (int maxChecks : {1, 3, 4, 5, 64}) {
    for (int i = 0; i < queries.rows; ++i) {
      TwoNearest found;
      const int checks = forest.searchTwoNearest(queries.ptr<float>(i), maxChecks, found, scratch);
      // Uniform rows in 64 dimensions leave no cell that can be passed over
      // this early: every allowed comparison is made.
      EXPECT_EQ(checks, maxChecks);
      // Whatever it reports is a real row at its true distance.
      ASSERT_GE(found.index[0], 0);
      EXPECT_EQ(found.dist[0],
                squaredDistance(queries.ptr<float>(i), data.ptr<float>(found.index[0]), 64));
      EXPECT_EQ(found.index[1] >= 0, maxChecks >= 2);
    }
  }
}

TEST(KdForest, SameRowsAndSeedGiveTheSameNeighboursWhateverTheScratchHeld) {
  cv::RNG rng(6);
  const cv::Mat data = makeRows(Data::Uniform, rng, 300, 64);
  const cv::Mat other = makeRows(Data::Uniform, rng, 120, 64);
  const cv::Mat queries = makeRows(Data::Uniform, rng, 100, 64);
  const KdForest a(data, 4, 11), b(data, 4, 11), differentSeed(data, 4, 12), small(other, 4, 11);
  KdForest::Scratch shared, fresh;
  int differences = 0;
  for (int i = 0; i < queries.rows; ++i) {
    const float* q = queries.ptr<float>(i);
    TwoNearest x, y, z, unused;
    // The scratch goes back and forth between forests of different sizes.
    small.searchTwoNearest(q, 64, unused, shared);
    a.searchTwoNearest(q, 64, x, shared);
    KdForest::Scratch once;
    b.searchTwoNearest(q, 64, y, once);
    differentSeed.searchTwoNearest(q, 64, z, fresh);
    EXPECT_EQ(x.index[0], y.index[0]);
    EXPECT_EQ(x.index[1], y.index[1]);
    differences += x.index[0] != z.index[0] || x.index[1] != z.index[1];
  }
  // A 64-check search over 300 uniform rows is approximate: another seed's
  // trees must reach other rows for some queries, or the seed is not used.
  EXPECT_GT(differences, 0);
}

// The build's sums and the search's cell choice and distances have a scalar
// and an AVX2 path: both must give the same trees, so the same rows compared
// in the same order, and the same neighbours at the same distances.
TEST(KdForest, ScalarAndAvx2PathsGiveTheSameSearch) {
  if (!distanceKernelAvailable(DistanceKernel::kAvx2))
    GTEST_SKIP() << "no AVX2 on this CPU: only the scalar path exists";
  for (Data kind : {Data::Uniform, Data::Clustered, Data::WholeNumbers}) {
    cv::RNG rng(9);
    const cv::Mat data = makeRows(kind, rng, 300, 64);
    cv::Mat queries = makeRows(kind, rng, 60, 64);
    cv::vconcat(queries, data.rowRange(0, 20), queries);
    const KdForest scalar(data, 4, 3, 1, DistanceKernel::kScalar);
    const KdForest avx2(data, 4, 3, 1, DistanceKernel::kAvx2);
    KdForest::Scratch a, b;
    for (int maxChecks : {1, 7, 64, 300}) {
      for (int i = 0; i < queries.rows; ++i) {
        const float* q = queries.ptr<float>(i);
        TwoNearest x, y;
        EXPECT_EQ(scalar.searchTwoNearest(q, maxChecks, x, a),
                  avx2.searchTwoNearest(q, maxChecks, y, b));
        EXPECT_EQ(x.index[0], y.index[0]) << "query " << i << ", " << maxChecks << " checks";
        EXPECT_EQ(x.index[1], y.index[1]) << "query " << i << ", " << maxChecks << " checks";
        EXPECT_EQ(x.dist[0], y.dist[0]);
        EXPECT_EQ(x.dist[1], y.dist[1]);
      }
    }
  }
}

// Queries searched together, two at a time taking turns, must each give what
// a search of it alone gives: the same rows compared and the same neighbours,
// with either kernel, for any number of queries (searches end at different
// times and hand their turn on), whatever the scratch held.
TEST(KdForest, QueriesSearchedTogetherGiveWhatEachGivesAlone) {
  struct Case {
    Data data;
    int rows;
    int maxChecks;
  };
  const Case cases[] = {{Data::Uniform, 300, 64},     {Data::Clustered, 300, 64},
                        {Data::WholeNumbers, 150, 7}, {Data::Clustered, 200, 200},
                        {Data::Uniform, 300, 1},      {Data::Uniform, 2, 64},
                        {Data::Uniform, 1, 64},       {Data::AllTheSame, 40, 64}};
  for (const Case& c : cases) {
    cv::RNG rng(12);
    const cv::Mat data = makeRows(c.data, rng, c.rows, 64);
    cv::Mat queries = makeRows(c.data == Data::AllTheSame ? Data::Uniform : c.data, rng, 40, 64);
    // Repeated queries too: the same row in both turns.
    cv::vconcat(queries, data.rowRange(0, std::min(10, c.rows)), queries);
    cv::vconcat(queries, queries.rowRange(0, 3), queries);
    for (DistanceKernel kernel : {DistanceKernel::kAutomatic, DistanceKernel::kScalar}) {
      const KdForest forest(data, 4, 21, 1, kernel);
      KdForest::Scratch alone, together;
      std::vector<TwoNearest> expected(static_cast<std::size_t>(queries.rows));
      std::vector<int> expectedChecks(expected.size());
      for (int i = 0; i < queries.rows; ++i)
        expectedChecks[static_cast<std::size_t>(i)] = forest.searchTwoNearest(
            queries.ptr<float>(i), c.maxChecks, expected[static_cast<std::size_t>(i)], alone);
      for (int count : {0, 1, 2, 3, queries.rows}) {
        std::vector<TwoNearest> found(static_cast<std::size_t>(count));
        std::vector<int> checks(static_cast<std::size_t>(count), -1);
        forest.searchTwoNearestEach(queries.ptr<float>(0), queries.step1(), count, c.maxChecks,
                                    found.data(), together, checks.data());
        for (int i = 0; i < count; ++i) {
          const std::size_t k = static_cast<std::size_t>(i);
          const std::string where = "rows " + std::to_string(c.rows) + ", checks " +
                                    std::to_string(c.maxChecks) + ", " + std::to_string(count) +
                                    " queries, query " + std::to_string(i);
          EXPECT_EQ(checks[k], expectedChecks[k]) << where;
          for (int n = 0; n < 2; ++n) {
            EXPECT_EQ(found[k].index[n], expected[k].index[n]) << where;
            EXPECT_EQ(found[k].dist[n], expected[k].dist[n]) << where;
          }
        }
      }
    }
  }
}

// The approximate search on data where neighbours are meaningful: clustered
// rows and queries near them. Averaged over builds, our trees must find the
// true nearest at least as often as the trees of OpenCV's FLANN with the same
// parameters do (that comparison lives in the correspondence tests); here the
// floor is absolute.
TEST(KdForest, FindsTheTrueNearestOfMostQueriesNearClusteredRows) {
  cv::RNG rng(8);
  const cv::Mat data = makeRows(Data::Clustered, rng, 300, 64);
  cv::Mat queries(200, 64, CV_32F);
  for (int i = 0; i < queries.rows; ++i) {
    cv::Mat noise(1, 64, CV_32F);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 0.03);
    queries.row(i) = data.row((i * 7) % data.rows) + noise;
  }
  int found = 0;
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    const KdForest forest(data, 4, seed);
    KdForest::Scratch scratch;
    for (int i = 0; i < queries.rows; ++i) {
      TwoNearest t;
      forest.searchTwoNearest(queries.ptr<float>(i), 64, t, scratch);
      found += t.index[0] == exactTwoNearest(queries.ptr<float>(i), data).index[0];
    }
  }
  EXPECT_GT(found, 5 * queries.rows * 8 / 10);
}

// The SURF descriptors of an office-route frame, as the phases extract them.
cv::Mat officeDescriptors(const std::filesystem::path& image) {
  const cv::Mat frame = cv::imread(image.string(), cv::IMREAD_COLOR);
  cv::Mat grey;
  FeatureSet features;
  if (!frame.empty()) extractFeatures(frame, grey, makeSurfParams(), features);
  return features.descriptors;
}

// Unit-length rows like SURF descriptors, the first `near` queries a rows'
// copy with a little noise, as in the matching benchmark.
struct RandomSets {
  cv::Mat rows, queries;
};
RandomSets unitRows(int rows, int queries, int near) {
  cv::RNG rng(2026);
  RandomSets s{cv::Mat(rows, 64, CV_32F), cv::Mat(queries, 64, CV_32F)};
  rng.fill(s.rows, cv::RNG::NORMAL, 0.0, 1.0);
  rng.fill(s.queries, cv::RNG::NORMAL, 0.0, 1.0);
  for (int i = 0; i < rows; ++i) cv::normalize(s.rows.row(i), s.rows.row(i));
  for (int i = 0; i < queries; ++i) cv::normalize(s.queries.row(i), s.queries.row(i));
  for (int i = 0; i < near; ++i) {
    cv::Mat noise(1, 64, CV_32F);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 0.02);
    s.queries.row(i) = s.rows.row(i) + noise;
  }
  return s;
}

// FNV-1a over what every query's search gives: its two rows, their distances
// (as bits) and the number of rows it compared.
std::uint64_t fingerprint(const std::vector<TwoNearest>& found, const std::vector<int>& checks,
                          std::uint64_t h) {
  auto add = [&h](const void* p, std::size_t n) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ c[i]) * 0x100000001b3ull;
  };
  for (std::size_t i = 0; i < found.size(); ++i) {
    add(found[i].index, sizeof found[i].index);
    add(found[i].dist, sizeof found[i].dist);
    add(&checks[i], sizeof checks[i]);
  }
  return h;
}

// The fingerprint of the searches of every query by forests of two seeds, of
// one and of three rows per leaf, with 7 and 64 checks.
std::uint64_t searchFingerprint(const cv::Mat& rows, const cv::Mat& queries,
                                DistanceKernel kernel) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{0x5EEDF0E57ull}}) {
    for (int leafRows : {1, 3}) {
      const KdForest forest(rows, 4, seed, leafRows, kernel);
      KdForest::Scratch scratch;
      for (int maxChecks : {7, 64}) {
        std::vector<TwoNearest> found(static_cast<std::size_t>(queries.rows));
        std::vector<int> checks(found.size());
        forest.searchTwoNearestEach(queries.ptr<float>(0), queries.step1(), queries.rows, maxChecks,
                                    found.data(), scratch, checks.data());
        h = fingerprint(found, checks, h);
      }
    }
  }
  return h;
}

// The trees and the search are fixed by the rows, the seed and the rules
// above, whatever is done to make them faster: every row compared and every
// neighbour found stays the same, and so does how often the search finds the
// true nearest (tools/matcher-recall measures that against OpenCV's FLANN).
// These fingerprints were taken with the build and search of commit 46d09c2,
// on the matching benchmark's kind of random rows and on real descriptors
// (office-route frames 1 and 2). A change of the trees on purpose (another
// split rule, another order of the sums) changes them; it needs
// matcher-recall run again and new fingerprints here.
void expectRecordedNeighbours(const cv::Mat& rows, const cv::Mat& queries, std::uint64_t expected) {
  ASSERT_GE(rows.rows, 100);
  ASSERT_GE(queries.rows, 100);
  for (DistanceKernel kernel : {DistanceKernel::kAutomatic, DistanceKernel::kScalar})
    EXPECT_EQ(searchFingerprint(rows, queries, kernel), expected)
        << (kernel == DistanceKernel::kScalar ? "scalar" : "automatic") << " kernel";
}

TEST(KdForest, SearchesOfRandomRowsGiveTheNeighboursOfTheRecordedBuild) {
  const RandomSets random = unitRows(300, 500, 300);
  expectRecordedNeighbours(random.rows, random.queries, 0xf5efbe95c06fb4bcull);
}

TEST(KdForest, SearchesOfRealDescriptorsGiveTheNeighboursOfTheRecordedBuild) {
  REQUIRE_TESTDATA(indexedPath, testdata::sharedDataDir() / "office-route" / "rgb" / "rgb1.jpg");
  REQUIRE_TESTDATA(queryPath, testdata::sharedDataDir() / "office-route" / "rgb" / "rgb2.jpg");
  expectRecordedNeighbours(officeDescriptors(indexedPath), officeDescriptors(queryPath),
                           0xf70c0000e237cdf5ull);
}

// On real descriptors too, a search that may compare every row finds the
// exact two nearest of every query.
TEST(KdForest, FindsTheExactTwoNearestOfRealDescriptorsWhenItMayCompareEveryRow) {
  REQUIRE_TESTDATA(indexedPath, testdata::sharedDataDir() / "office-route" / "rgb" / "rgb1.jpg");
  REQUIRE_TESTDATA(queryPath, testdata::sharedDataDir() / "office-route" / "rgb" / "rgb11.jpg");
  const cv::Mat rows = officeDescriptors(indexedPath);
  const cv::Mat queries = officeDescriptors(queryPath);
  ASSERT_GE(rows.rows, 100);
  for (DistanceKernel kernel : {DistanceKernel::kAutomatic, DistanceKernel::kScalar}) {
    const KdForest forest(rows, 4, 5, 1, kernel);
    KdForest::Scratch scratch;
    std::vector<TwoNearest> found(static_cast<std::size_t>(queries.rows));
    forest.searchTwoNearestEach(queries.ptr<float>(0), queries.step1(), queries.rows, rows.rows,
                                found.data(), scratch);
    for (int i = 0; i < queries.rows; ++i) {
      const TwoNearest exact = exactTwoNearest(queries.ptr<float>(i), rows);
      const TwoNearest& f = found[static_cast<std::size_t>(i)];
      EXPECT_TRUE(f.index[0] == exact.index[0] && f.index[1] == exact.index[1] &&
                  f.dist[0] == exact.dist[0] && f.dist[1] == exact.dist[1])
          << "query " << i;
    }
  }
}

}  // namespace
}  // namespace waymark
