// Render time of one simulated camera frame: the bundled worlds at 640 x 480
// and 320 x 240 (the corridor of the teach-and-repeat runs, the room with
// boxes of the free-floor runs).
#include "sim/renderer.hpp"
#include "sim/world.hpp"
#include "testing/test_data.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void renderWorld(benchmark::State& state, const std::string& worldName) {
  const sim::World world = sim::loadWorld(
      (testdata::projectSourceDir() / "sim" / "worlds" / (worldName + ".yml")).string());
  sim::CameraModel camera = world.camera;
  camera.width = static_cast<int>(state.range(0));
  camera.height = static_cast<int>(state.range(1));
  const sim::Renderer renderer(world, camera);
  cv::Mat frame;
  sim::Pose pose = world.start;
  for (auto _ : state) {
    renderer.render(pose, frame);
    benchmark::DoNotOptimize(frame.data);
    pose.heading += 0.002;  // a slowly turning view, as in a run
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RenderCorridor(benchmark::State& state) {
  renderWorld(state, "corridor");
}
void BM_RenderRoom(benchmark::State& state) {
  renderWorld(state, "room");
}

BENCHMARK(BM_RenderCorridor)
    ->Args({640, 480})
    ->Args({320, 240})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RenderRoom)
    ->Args({640, 480})
    ->Args({320, 240})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
