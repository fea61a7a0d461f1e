// Route store readers: one segment of 300 features, as the navigation phase
// loads it at every segment start, from a route of 1 and of 10 such segments
// (each call parses the whole file).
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

}  // namespace

BENCHMARK_MAIN();
