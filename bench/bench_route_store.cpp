// Route store readers: one segment of 300 features from a route of 1 and of
// 10 such segments (each call parses the whole file), and a whole route of 10
// such segments read at once, as the navigation phase reads it at its start.
#include "waymark/route/route_store.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <opencv2/core.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Route {
  std::string keyPoints, descriptors;
};

Route writeRoute(int segments, int features) {
  const fs::path dir =
      fs::temp_directory_path() / ("bench_route_store_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string tag = std::to_string(segments);
  Route route{(dir / ("keyPoints" + tag + ".xml")).string(),
              (dir / ("descriptors" + tag + ".xml")).string()};
  cv::RNG rng(7);
  waymark::RouteWriter writer;
  writer.open(route.keyPoints, route.descriptors);
  for (int s = 0; s < segments; ++s) {
    writer.beginSegment(s);
    for (int k = 0; k < features; ++k) {
      const waymark::SurfPoint r{{rng.uniform(0.0f, 640.0f), rng.uniform(0.0f, 480.0f)},
                                 k % 2 ? 1 : -1,
                                 9 + 6 * (k % 20),
                                 rng.uniform(0.0f, 360.0f),
                                 rng.uniform(500.0f, 20000.0f)};
      std::vector<float> d(waymark::kDescriptorLength);
      for (float& v : d) v = rng.uniform(-0.3f, 0.3f);
      writer.storeFeature(r, d.data(), waymark::kDescriptorLength, k);
    }
    writer.endSegment();
  }
  writer.release();
  return route;
}

void BM_ReadSegment300(benchmark::State& state) {
  const int segments = static_cast<int>(state.range(0));
  const Route route = writeRoute(segments, 300);
  std::size_t read = 0;
  for (auto _ : state) {
    // Keypoints first, then descriptors, of the last segment.
    const auto keypoints = waymark::readSegmentKeypoints(route.keyPoints, segments - 1);
    const auto descriptors = waymark::readSegmentDescriptors(route.descriptors, segments - 1);
    read = keypoints->size() + static_cast<std::size_t>(descriptors->rows);
    benchmark::DoNotOptimize(read);
  }
  state.counters["features"] = static_cast<double>(read / 2);
  fs::remove_all(fs::path(route.keyPoints).parent_path());
}
BENCHMARK(BM_ReadSegment300)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_ReadSegmentDescriptorsOnly300(benchmark::State& state) {
  const Route route = writeRoute(1, 300);
  for (auto _ : state)
    benchmark::DoNotOptimize(waymark::readSegmentDescriptors(route.descriptors, 0));
  fs::remove_all(fs::path(route.keyPoints).parent_path());
}
BENCHMARK(BM_ReadSegmentDescriptorsOnly300)->Unit(benchmark::kMillisecond);

// A whole route of 10 segments of 300 features: read once in one parse of
// each file (as the replay reads it now), against every segment read on its
// own (as a replay that reads each segment at its start would).
void BM_ReadWholeRoute10x300(benchmark::State& state) {
  const Route route = writeRoute(10, 300);
  std::size_t read = 0;
  for (auto _ : state) {
    const auto keypoints = waymark::readRouteKeypoints(route.keyPoints, 10);
    const auto descriptors = waymark::readRouteDescriptors(route.descriptors, 10);
    read = keypoints->size() + descriptors->size();
    benchmark::DoNotOptimize(read);
  }
  state.counters["segments"] = static_cast<double>(read / 2);
  fs::remove_all(fs::path(route.keyPoints).parent_path());
}
BENCHMARK(BM_ReadWholeRoute10x300)->Unit(benchmark::kMillisecond);

void BM_ReadEverySegmentOnItsOwn10x300(benchmark::State& state) {
  const Route route = writeRoute(10, 300);
  std::size_t read = 0;
  for (auto _ : state) {
    for (int s = 0; s < 10; ++s) {
      const auto keypoints = waymark::readSegmentKeypoints(route.keyPoints, s);
      const auto descriptors = waymark::readSegmentDescriptors(route.descriptors, s);
      read += keypoints->size() + static_cast<std::size_t>(descriptors->rows);
    }
    benchmark::DoNotOptimize(read);
  }
  fs::remove_all(fs::path(route.keyPoints).parent_path());
}
BENCHMARK(BM_ReadEverySegmentOnItsOwn10x300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
