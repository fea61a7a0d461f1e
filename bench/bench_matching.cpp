// Correspondence search and direction filter for one navigation frame: 500
// live descriptors against a segment of 300 recorded ones, 300 of the live
// features being the recorded ones seen again, shifted and with noise.
#include "waymark/features/correspondence.hpp"
#include "waymark/features/descriptor_distance.hpp"
#include "waymark/features/surf.hpp"
#include "waymark/navigate/steering.hpp"

#include "testing/test_data.hpp"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <vector>

namespace {

struct Frame {
  std::vector<waymark::SurfPoint> liveKeypoints, recordedKeypoints;
  cv::Mat liveDescriptors, recordedDescriptors;
};

// Unit-length rows, like SURF descriptors.
cv::Mat randomDescriptors(cv::RNG& rng, int rows) {
  cv::Mat m(rows, waymark::kDescriptorLength, CV_32F);
  rng.fill(m, cv::RNG::NORMAL, 0.0, 1.0);
  for (int i = 0; i < rows; ++i) cv::normalize(m.row(i), m.row(i));
  return m;
}

Frame makeFrame(int live, int recorded) {
  cv::RNG rng(2026);
  Frame f;
  f.recordedDescriptors = randomDescriptors(rng, recorded);
  f.liveDescriptors = randomDescriptors(rng, live);
  for (int i = 0; i < recorded; ++i) {
    const cv::Point2f p(rng.uniform(0.0f, 640.0f), rng.uniform(0.0f, 480.0f));
    f.recordedKeypoints.push_back({p, 1, 20, 0.0f, 900.0f});
  }
  for (int i = 0; i < live; ++i) {
    cv::Point2f p(rng.uniform(0.0f, 640.0f), rng.uniform(0.0f, 480.0f));
    if (i < recorded) {
      // Seen again: 12 px to the right, a little noise in position and descriptor.
      p = f.recordedKeypoints[i].pt + cv::Point2f(12.0f + rng.gaussian(0.5), rng.gaussian(0.5));
      cv::Mat noise(1, waymark::kDescriptorLength, CV_32F);
      rng.fill(noise, cv::RNG::NORMAL, 0.0, 0.02);
      f.liveDescriptors.row(i) = f.recordedDescriptors.row(i) + noise;
    }
    f.liveKeypoints.push_back({p, 1, 20, 0.0f, 900.0f});
  }
  return f;
}

// The share of live rows whose reported nearest recorded row lies at the
// true nearest distance.
double nearestFound(const Frame& f, const cv::Mat& indices) {
  int found = 0;
  for (int i = 0; i < f.liveDescriptors.rows; ++i) {
    const float* q = f.liveDescriptors.ptr<float>(i);
    const int row = indices.at<int>(i, 0);
    found += waymark::squaredDistance(q, f.recordedDescriptors.ptr<float>(row),
                                      waymark::kDescriptorLength) ==
             waymark::exactTwoNearest(q, f.recordedDescriptors).dist[0];
  }
  return static_cast<double>(found) / f.liveDescriptors.rows;
}

// One frame as findCorrespondences runs it: the index built anew, the search,
// the ratio test and the direction filter. Without a suffix the default
// matcher; with one, the matcher named.
void findAndFilter(benchmark::State& state, bool chosen, waymark::Matcher matcher) {
  const Frame f = makeFrame(500, 300);
  std::size_t kept = 0;
  for (auto _ : state) {
    waymark::PairList ptpairsOld, ptpairs;
    if (chosen)
      waymark::findCorrespondences(f.liveDescriptors, f.recordedDescriptors, ptpairsOld, matcher);
    else
      waymark::findCorrespondences(f.liveDescriptors, f.recordedDescriptors, ptpairsOld);
    waymark::filterByDirection(f.liveKeypoints, f.recordedKeypoints, ptpairsOld, ptpairs, 480);
    kept = ptpairs.size();
    benchmark::DoNotOptimize(ptpairs.data());
  }
  state.counters["kept_pairs"] = static_cast<double>(kept);
}

void BM_FindAndFilter_500x300(benchmark::State& state) {
  findAndFilter(state, false, waymark::kDefaultMatcher);
}
BENCHMARK(BM_FindAndFilter_500x300)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(findAndFilter, 500x300 / kdtree, true, waymark::Matcher::kKdTree)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(findAndFilter, 500x300 / flann, true, waymark::Matcher::kFlann)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(findAndFilter, 500x300 / exact, true, waymark::Matcher::kExact)
    ->Unit(benchmark::kMillisecond);

// The same on real descriptors: the SURF features of office-route frame 2
// (the query set) against those of frame 1, as the phases extract them.
struct OfficePair {
  waymark::FeatureSet indexed, query;
  int height = 0;
};

bool loadOfficePair(OfficePair& pair) {
  const auto dir = testdata::sharedDataDir() / "office-route" / "rgb";
  const cv::Mat a = cv::imread((dir / "rgb1.jpg").string(), cv::IMREAD_COLOR);
  const cv::Mat b = cv::imread((dir / "rgb2.jpg").string(), cv::IMREAD_COLOR);
  if (a.empty() || b.empty()) return false;
  cv::Mat grey;
  waymark::extractFeatures(a, grey, waymark::makeSurfParams(), pair.indexed);
  waymark::extractFeatures(b, grey, waymark::makeSurfParams(), pair.query);
  pair.height = b.rows;
  return pair.indexed.descriptors.rows >= 2 && pair.query.descriptors.rows >= 1;
}

void officeFindAndFilter(benchmark::State& state, waymark::Matcher matcher) {
  OfficePair pair;
  if (!loadOfficePair(pair)) {
    state.SkipWithError("office-route frames not found in ../shared/data");
    return;
  }
  std::size_t kept = 0;
  for (auto _ : state) {
    waymark::PairList ptpairsOld, ptpairs;
    waymark::findCorrespondences(pair.query.descriptors, pair.indexed.descriptors, ptpairsOld,
                                 matcher);
    waymark::filterByDirection(pair.query.keypoints, pair.indexed.keypoints, ptpairsOld, ptpairs,
                               pair.height);
    kept = ptpairs.size();
    benchmark::DoNotOptimize(ptpairs.data());
  }
  state.counters["query"] = pair.query.descriptors.rows;
  state.counters["indexed"] = pair.indexed.descriptors.rows;
  state.counters["kept_pairs"] = static_cast<double>(kept);
}
BENCHMARK_CAPTURE(officeFindAndFilter, kdtree, waymark::Matcher::kKdTree)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(officeFindAndFilter, flann, waymark::Matcher::kFlann)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(officeFindAndFilter, exact, waymark::Matcher::kExact)
    ->Unit(benchmark::kMillisecond);

// The two halves of the above: building the index over the recorded set
// (once per segment while navigating) and one frame's search against it.
void indexBuild(benchmark::State& state, waymark::Matcher matcher) {
  const Frame f = makeFrame(500, 300);
  for (auto _ : state) {
    waymark::DescriptorIndex index(f.recordedDescriptors, matcher);
    benchmark::DoNotOptimize(&index);
  }
}

void BM_IndexBuild_300(benchmark::State& state) {
  indexBuild(state, waymark::kDefaultMatcher);
}
BENCHMARK(BM_IndexBuild_300)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(indexBuild, 300 / kdtree, waymark::Matcher::kKdTree)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(indexBuild, 300 / flann, waymark::Matcher::kFlann)->Unit(benchmark::kMillisecond);

// nearest_found: the share of live rows whose nearest recorded row the search
// found (1 for the exact search).
void indexedSearch(benchmark::State& state, waymark::Matcher matcher) {
  const Frame f = makeFrame(500, 300);
  const waymark::DescriptorIndex index(f.recordedDescriptors, matcher);
  for (auto _ : state) {
    waymark::PairList ptpairsOld;
    index.findCorrespondences(f.liveDescriptors, ptpairsOld, 1);
    benchmark::DoNotOptimize(ptpairsOld.data());
  }
  cv::Mat indices, dists;
  index.searchTwoNearest(f.liveDescriptors, indices, dists);
  state.counters["nearest_found"] = nearestFound(f, indices);
}

void BM_IndexedSearch_500x300(benchmark::State& state) {
  indexedSearch(state, waymark::kDefaultMatcher);
}
BENCHMARK(BM_IndexedSearch_500x300)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(indexedSearch, 500x300 / kdtree, waymark::Matcher::kKdTree)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(indexedSearch, 500x300 / flann, waymark::Matcher::kFlann)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(indexedSearch, 500x300 / exact, waymark::Matcher::kExact)
    ->Unit(benchmark::kMillisecond);

// The exact two nearest of every live row by each distance kernel.
void exactKernel(benchmark::State& state, waymark::DistanceKernel kernel) {
  if (!waymark::distanceKernelAvailable(kernel)) {
    state.SkipWithError("kernel not available on this CPU");
    return;
  }
  const Frame f = makeFrame(500, 300);
  for (auto _ : state) {
    for (int i = 0; i < f.liveDescriptors.rows; ++i) {
      const waymark::TwoNearest t =
          waymark::exactTwoNearest(f.liveDescriptors.ptr<float>(i), f.recordedDescriptors, kernel);
      benchmark::DoNotOptimize(t);
    }
  }
}
BENCHMARK_CAPTURE(exactKernel, 500x300 / scalar, waymark::DistanceKernel::kScalar)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(exactKernel, 500x300 / avx2, waymark::DistanceKernel::kAvx2)
    ->Unit(benchmark::kMillisecond);

void BM_FilterOnly_300Pairs(benchmark::State& state) {
  const Frame f = makeFrame(500, 300);
  waymark::PairList ptpairsOld;
  waymark::findCorrespondences(f.liveDescriptors, f.recordedDescriptors, ptpairsOld);
  for (auto _ : state) {
    waymark::PairList ptpairs;
    waymark::filterByDirection(f.liveKeypoints, f.recordedKeypoints, ptpairsOld, ptpairs, 480);
    benchmark::DoNotOptimize(ptpairs.data());
  }
}
BENCHMARK(BM_FilterOnly_300Pairs)->Unit(benchmark::kMicrosecond);

void BM_ComputeTurn_300Pairs(benchmark::State& state) {
  const Frame f = makeFrame(500, 300);
  waymark::PairList ptpairsOld, ptpairs;
  waymark::findCorrespondences(f.liveDescriptors, f.recordedDescriptors, ptpairsOld);
  waymark::filterByDirection(f.liveKeypoints, f.recordedKeypoints, ptpairsOld, ptpairs, 480);
  for (auto _ : state) {
    double sum = 0.0;
    const int finalTurn =
        waymark::computeTurn(waymark::NavigationMode::kAngle, ptpairs, f.liveKeypoints,
                             f.recordedKeypoints, 640, 480, 640 / 25, sum);
    benchmark::DoNotOptimize(finalTurn);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ComputeTurn_300Pairs)->Unit(benchmark::kMicrosecond);

// For comparison only: OpenCV's exact two nearest neighbours by brute force
// (cv::batchDistance, which spreads its work over OpenCV's own threads).
void BM_ExactTwoNearest_500x300(benchmark::State& state) {
  const Frame f = makeFrame(500, 300);
  for (auto _ : state) {
    cv::Mat dists, indices;
    cv::batchDistance(f.liveDescriptors, f.recordedDescriptors, dists, CV_32F, indices,
                      cv::NORM_L2SQR, 2);
    benchmark::DoNotOptimize(dists.data);
  }
}
BENCHMARK(BM_ExactTwoNearest_500x300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
