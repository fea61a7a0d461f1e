// One frame of the teach loop at 640 x 480: SURF on the current frame, the
// correspondence search against the segment's reference set, the direction
// filter, the composite with its lines and texts, and the route writer calls.
// Goal: at most 20 ms on one thread (BM_TeachFrameSteady/1).
//
//   ninja -C build bench_teach && build/bench/bench_teach
//
// The argument is the SURF thread count. Frames: two consecutive frames of the
// office route in ../shared/data, or two opencv-doc frames where that is absent
// (the sequence benchmark needs the office route).
//
// What a teach frame does besides processTeachFrame, and these benchmarks
// leave out: the frame read, one console line, the frame report (a log line
// with --log), the window update and the 1 ms key wait. The reference frame
// of each segment (TeachSegment::start and the upright features written
// for it) is not a teach frame: BM_TeachSegmentStart times it, and
// BM_StoreReferenceFeatures the writes of its upright features.
#include "testing/test_data.hpp"
#include "waymark/teach/teach_step.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reference frame and current frame, 640 x 480 BGR; empty when no data.
std::pair<cv::Mat, cv::Mat> teachFrames() {
  const fs::path office = testdata::sharedDataDir() / "office-route" / "rgb";
  const fs::path samples = testdata::opencvSamplesDir();
  const std::pair<fs::path, fs::path> candidates[] = {
      {office / "rgb20.jpg", office / "rgb21.jpg"},
      {samples / "basketball1.png", samples / "basketball2.png"},
  };
  for (const auto& [reference, current] : candidates) {
    cv::Mat a = cv::imread(reference.string(), cv::IMREAD_COLOR);
    cv::Mat b = cv::imread(current.string(), cv::IMREAD_COLOR);
    if (a.empty() || b.empty()) continue;
    cv::resize(a, a, cv::Size(640, 480));
    cv::resize(b, b, cv::Size(640, 480));
    return {a, b};
  }
  return {};
}

struct TeachBench {
  waymark::SurfParams params = waymark::makeSurfParams();
  waymark::OverlayFont font = waymark::makeOverlayFont();
  waymark::TeachSegment segment;
  waymark::TeachFrameWork work;
  waymark::RouteWriter writer;
  cv::Mat current;
  fs::path dir = fs::temp_directory_path() / "bench_teach";

  bool setUp(benchmark::State& state) {
    auto [reference, frame] = teachFrames();
    if (reference.empty()) {
      state.SkipWithError("no test frames (../shared/data or opencv-doc)");
      return false;
    }
    params.threads = static_cast<int>(state.range(0));
    current = frame;
    segment.start(0, reference, params);
    fs::create_directories(dir);
    reopenWriter();
    return true;
  }
  // Starts the files afresh now and then, so that they do not grow without
  // bound over a long benchmark.
  void reopenWriter() {
    writer.release();
    writer.open((dir / "keyPoints.xml").string(), (dir / "descriptors.xml").string());
    writer.beginSegment(0);
  }
  ~TeachBench() {
    writer.release();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The frames of a segment in recording order, 640 x 480 BGR: rgb20 of the
// office route as its reference frame and rgb21 ... rgb30 after it; empty
// when the office route is absent.
std::vector<cv::Mat> segmentFrames() {
  std::vector<cv::Mat> frames;
  const fs::path office = testdata::sharedDataDir() / "office-route" / "rgb";
  for (int n = 20; n <= 30; ++n) {
    cv::Mat frame =
        cv::imread((office / ("rgb" + std::to_string(n) + ".jpg")).string(), cv::IMREAD_COLOR);
    if (frame.empty()) return {};
    cv::resize(frame, frame, cv::Size(640, 480));
    frames.push_back(frame);
  }
  return frames;
}

// A frame in the middle of a segment: its matches were written before.
void BM_TeachFrameSteady(benchmark::State& state) {
  TeachBench bench;
  if (!bench.setUp(state)) return;
  waymark::processTeachFrame(bench.current, 0, bench.segment, bench.params, bench.font, bench.work,
                             bench.writer);
  int kept = 0;
  for (auto _ : state) {
    const waymark::TeachFrameResult result = waymark::processTeachFrame(
        bench.current, 1, bench.segment, bench.params, bench.font, bench.work, bench.writer);
    kept = result.keptPairs;
    bench.work.current.clear();
  }
  state.counters["kept_pairs"] = kept;
  state.counters["reference_features"] = static_cast<double>(bench.segment.reference.size());
}
BENCHMARK(BM_TeachFrameSteady)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first frame of a segment: every kept pair's feature is written.
void BM_TeachFrameFirstMatch(benchmark::State& state) {
  TeachBench bench;
  if (!bench.setUp(state)) return;
  int stored = 0;
  int iteration = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.segment.mileStoneMask.setTo(0);
    if (++iteration % 100 == 0) bench.reopenWriter();
    state.ResumeTiming();
    const waymark::TeachFrameResult result = waymark::processTeachFrame(
        bench.current, 0, bench.segment, bench.params, bench.font, bench.work, bench.writer);
    stored = result.storedFeatures;
    bench.work.current.clear();
  }
  state.counters["stored_features"] = stored;
}
BENCHMARK(BM_TeachFrameFirstMatch)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The later frames of a segment in turn, as a teach run meets them: each
// finds its own pairs and writes the reference features that no earlier frame
// of the segment wrote (many at the first frame, few later). After the last
// one the segment starts afresh (its mask cleared, not timed).
void BM_TeachFrameSequence(benchmark::State& state) {
  const std::vector<cv::Mat> frames = segmentFrames();
  if (frames.empty()) {
    state.SkipWithError("office-route frames not found in ../shared/data");
    return;
  }
  TeachBench bench;
  bench.params.threads = static_cast<int>(state.range(0));
  bench.segment.start(0, frames[0], bench.params);
  fs::create_directories(bench.dir);
  bench.reopenWriter();
  std::size_t next = 1;
  int cycles = 0;
  double kept = 0, stored = 0;
  for (auto _ : state) {
    if (next == frames.size()) {
      state.PauseTiming();
      next = 1;
      bench.segment.mileStoneMask.setTo(0);
      if (++cycles % 20 == 0) bench.reopenWriter();
      state.ResumeTiming();
    }
    const waymark::TeachFrameResult result =
        waymark::processTeachFrame(frames[next], static_cast<int>(next - 1), bench.segment,
                                   bench.params, bench.font, bench.work, bench.writer);
    kept += result.keptPairs;
    stored += result.storedFeatures;
    bench.work.current.clear();
    ++next;
  }
  state.counters["kept_pairs"] = benchmark::Counter(kept, benchmark::Counter::kAvgIterations);
  state.counters["stored_features"] =
      benchmark::Counter(stored, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TeachFrameSequence)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference frame of a segment on one thread: TeachSegment::start (SURF
// of the frame, the index over its descriptors) and its upright features, as
// the teach phase takes them (range 0 = 1: the segment's keypoints described
// upright) or by a second, upright extraction of the frame (range 0 = 0, what
// the phase did before; the same features).
void BM_TeachSegmentStart(benchmark::State& state) {
  const auto [reference, frame] = teachFrames();
  if (reference.empty()) {
    state.SkipWithError("no test frames (../shared/data or opencv-doc)");
    return;
  }
  waymark::SurfParams params = waymark::makeSurfParams();
  params.threads = 1;
  waymark::SurfParams upright = params;
  upright.upright = true;
  const bool described = state.range(0) == 1;
  waymark::TeachSegment segment;
  waymark::FeatureSet uprightFeatures;
  cv::Mat grey;
  for (auto _ : state) {
    segment.start(0, reference, params);
    if (described)
      waymark::describeUpright(segment.image, segment.reference.keypoints, params, uprightFeatures);
    else
      waymark::extractFeatures(reference, grey, upright, uprightFeatures);
    benchmark::DoNotOptimize(uprightFeatures.descriptors.data);
  }
  state.counters["features"] = static_cast<double>(uprightFeatures.size());
}
BENCHMARK(BM_TeachSegmentStart)
    ->ArgName("described")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The route writer calls alone: every feature of the reference frame written
// (what the upright files receive for each segment, and about what the first
// matched frame of a segment writes into the route).
void BM_StoreReferenceFeatures(benchmark::State& state) {
  TeachBench bench;
  if (!bench.setUp(state)) return;
  const waymark::FeatureSet& features = bench.segment.reference;
  int iteration = 0;
  for (auto _ : state) {
    if (++iteration % 100 == 0) {
      state.PauseTiming();
      bench.reopenWriter();
      state.ResumeTiming();
    }
    for (std::size_t k = 0; k < features.size(); ++k)
      bench.writer.storeFeature(features.keypoints[k],
                                features.descriptors.ptr<float>(static_cast<int>(k)),
                                waymark::kDescriptorLength, static_cast<int>(k));
  }
  state.counters["features"] = static_cast<double>(features.size());
}
BENCHMARK(BM_StoreReferenceFeatures)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
