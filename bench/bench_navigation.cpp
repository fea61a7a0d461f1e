// One frame of the navigation phase without window or camera: grey
// conversion and SURF of the live frame, correspondences with the segment's
// recorded features, direction filter, turn and arrival decision, and the
// drawing of both windows' images.
//
//   build/bench/bench_navigation --benchmark_repetitions=5 --benchmark_report_aggregates_only
//
// The segment is rgb1 of the office route, recorded as a teach run would (the
// features that the next frames match), with rgb1 as milestone image; the
// live frames are rgb1 ... rgb12 in turn, so the pair count ranges from the
// whole set down to the few features still in view. The milestone image is
// decoded before the loop, as the phase decodes it once per segment. Left out,
// as the phase does them around the step: the frame read, the frame report,
// the window updates and the 1 ms key wait. The Drawing benchmark times the
// display alone with every feature of rgb1 paired, on 1 or 2 threads.
// Frame/<w>/<h>/threads:<T>: T worker threads for SURF and OpenCV.
// Targets: at most 20 ms at 640 x 480 and 8 ms at 320 x 240 with 2 threads,
// for both the original laws (Frame) and the "HISTOGRAM" mode (HistogramFrame).

#include "waymark/navigate/histogram_navigator.hpp"
#include "waymark/navigate/navigation_display.hpp"
#include "waymark/navigate/navigation_step.hpp"

#include "testing/test_data.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace waymark;

std::vector<cv::Mat> loadFrames(cv::Size size) {
  std::vector<cv::Mat> frames;
  for (int n = 1; n <= 12; ++n) {
    const auto path =
        testdata::sharedDataDir() / ("office-route/rgb/rgb" + std::to_string(n) + ".jpg");
    cv::Mat frame = cv::imread(path.string(), cv::IMREAD_COLOR);
    if (frame.empty()) return {};
    if (frame.size() != size) cv::resize(frame, frame, size, 0, 0, cv::INTER_AREA);
    frames.push_back(frame);
  }
  return frames;
}

// What a teach run records for a segment whose reference frame is rgb1 and
// whose later frames are rgb2 ... rgb4: every reference feature that one of
// them matches after the direction filter, each rounded position once.
FeatureSet taughtSegment(const std::vector<cv::Mat>& frames, const SurfParams& params,
                         cv::Mat& milestone) {
  FeatureSet reference, later;
  cv::Mat grey, laterGrey;
  extractFeatures(frames[0], grey, params, reference);
  cv::cvtColor(grey, milestone, cv::COLOR_GRAY2BGR);
  std::set<std::pair<int, int>> stored;
  std::vector<int> rows;
  for (std::size_t n = 1; n <= 3; ++n) {
    extractFeatures(frames[n], laterGrey, params, later);
    PairList raw, kept;
    findCorrespondences(later.descriptors, reference.descriptors, raw);
    filterByDirection(later.keypoints, reference.keypoints, raw, kept, grey.rows);
    for (const FeaturePair& pair : kept) {
      const cv::Point2f pt = reference.keypoints[static_cast<std::size_t>(pair.indexed)].pt;
      if (stored.insert({cvRound(pt.x), cvRound(pt.y)}).second) rows.push_back(pair.indexed);
    }
  }
  FeatureSet recorded;
  recorded.descriptors.create(static_cast<int>(rows.size()), kDescriptorLength, CV_32F);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    recorded.keypoints.push_back(reference.keypoints[static_cast<std::size_t>(rows[r])]);
    reference.descriptors.row(rows[r]).copyTo(recorded.descriptors.row(static_cast<int>(r)));
  }
  return recorded;
}

void Frame(benchmark::State& state) {
  const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int threads = static_cast<int>(state.range(2));
  const std::vector<cv::Mat> frames = loadFrames(size);
  if (frames.empty()) {
    state.SkipWithError("office-route frames not found in ../shared/data");
    return;
  }
  cv::setNumThreads(threads);
  SurfParams params = makeSurfParams();
  params.threads = threads;

  cv::Mat milestone;
  const RecordedSegment segment(taughtSegment(frames, params, milestone));
  const FeatureSet& recorded = segment.features();

  FrameWork work;
  cv::Mat correspond(2 * size.height, size.width, CV_8UC3), navImg(size, CV_8UC3);
  const OverlayFont font = makeOverlayFont();
  const int tolerancSize = size.width / 25;
  int finalTurn = 0;
  std::size_t next = 0;
  double pairs = 0;
  for (auto _ : state) {
    const cv::Mat& frame = frames[next];
    next = (next + 1) % frames.size();
    matchFrame(frame, segment, params, work);
    const FrameDecision decision =
        decideTurn(work, recorded, tolerancSize, NavigationMode::kAngle, &finalTurn);
    NavigationView view =
        makeNavigationView(frame, milestone, work, recorded, decision, 0, 1, font);
    view.threads = threads;
    drawNavigationFrame(view, correspond, navImg);
    benchmark::DoNotOptimize(navImg.data);
    pairs += decision.keptPairs;
  }
  state.counters["pairs"] = benchmark::Counter(pairs, benchmark::Counter::kAvgIterations);
  state.counters["recorded"] = static_cast<double>(recorded.size());
}

// The set-up of the "HISTOGRAM" benchmarks: the office frames at the
// benchmark's size (range 0 and 1) and a route with a segment per frame (all
// its features), extracted with the benchmark's threads (range 2). False (the
// benchmark skipped) when the frames are absent.
struct HistogramBench {
  cv::Size size;
  SurfParams params = makeSurfParams();
  std::vector<cv::Mat> frames;
  std::vector<FeatureSet> route;

  bool setUp(benchmark::State& state) {
    size = cv::Size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const int threads = static_cast<int>(state.range(2));
    frames = loadFrames(size);
    if (frames.empty()) {
      state.SkipWithError("office-route frames not found in ../shared/data");
      return false;
    }
    cv::setNumThreads(threads);
    params.threads = threads;
    route.resize(frames.size());
    cv::Mat grey;
    for (std::size_t n = 0; n < frames.size(); ++n)
      extractFeatures(frames[n], grey, params, route[n]);
    return true;
  }
};

// One "HISTOGRAM" frame: grey conversion and SURF of the live frame, the
// gated mutual matches with the current segment, the shift estimate, turn and
// arrival (the drawing is the Drawing benchmark's). The route has a segment
// per frame rgb1 ... rgb12 (all its features) and the live frames are the same
// in turn, so every frame arrives and the next is matched with the next
// segment; after the last one the navigator starts anew, and that frame
// searches the whole route, as the first frame of a run does.
void HistogramFrame(benchmark::State& state) {
  HistogramBench bench;
  if (!bench.setUp(state)) return;
  const cv::Size size = bench.size;
  const SurfParams& params = bench.params;
  const std::vector<cv::Mat>& frames = bench.frames;
  const std::vector<FeatureSet>& route = bench.route;
  cv::Mat grey;

  FeatureSet live;
  auto navigator = std::make_unique<HistogramNavigator>(route, size, kDefaultHfovDeg);
  double nowMs = 0.0, pairs = 0.0;
  int searches = 0;
  for (auto _ : state) {
    if (navigator->segmentIndex() == navigator->segmentCount()) {
      state.PauseTiming();
      navigator = std::make_unique<HistogramNavigator>(route, size, kDefaultHfovDeg);
      state.ResumeTiming();
    }
    const cv::Mat& frame = frames[static_cast<std::size_t>(navigator->segmentIndex())];
    extractFeatures(frame, grey, params, live);
    const HistogramDecision& decision = navigator->step(live, nowMs, size.width / 25);
    nowMs += 40.0;
    benchmark::DoNotOptimize(decision.turn);
    pairs += static_cast<double>(navigator->keptPairs().size());
    searches += decision.searched ? 1 : 0;
  }
  state.counters["pairs"] = benchmark::Counter(pairs, benchmark::Counter::kAvgIterations);
  state.counters["searched"] =
      benchmark::Counter(static_cast<double>(searches), benchmark::Counter::kAvgIterations);
}

// A lost "HISTOGRAM" frame: SURF and the comparison with all 12 segments of
// the route above (a view that matches none of them: the frame mirrored).
void HistogramLostFrame(benchmark::State& state) {
  HistogramBench bench;
  if (!bench.setUp(state)) return;
  const cv::Size size = bench.size;
  const SurfParams& params = bench.params;
  const std::vector<cv::Mat>& frames = bench.frames;
  const std::vector<FeatureSet>& route = bench.route;
  cv::Mat grey, mirrored;
  cv::flip(frames[5], mirrored, 1);
  HistogramNavigator navigator(route, size, kDefaultHfovDeg);
  FeatureSet live;
  double nowMs = 0.0;
  int searches = 0;
  for (auto _ : state) {
    extractFeatures(mirrored, grey, params, live);
    searches += navigator.step(live, nowMs, size.width / 25).searched ? 1 : 0;
    nowMs += 40.0;
  }
  state.counters["searched"] =
      benchmark::Counter(static_cast<double>(searches), benchmark::Counter::kAvgIterations);
}

// Only the drawing of both images, with a full set of pairs.
void Drawing(benchmark::State& state) {
  const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::vector<cv::Mat> frames = loadFrames(size);
  if (frames.empty()) {
    state.SkipWithError("office-route frames not found in ../shared/data");
    return;
  }
  FeatureSet recorded;
  cv::Mat grey, milestone;
  extractFeatures(frames[0], grey, makeSurfParams(), recorded);
  cv::cvtColor(grey, milestone, cv::COLOR_GRAY2BGR);
  PairList pairs;
  for (int k = 0; k < static_cast<int>(recorded.size()); ++k) pairs.push_back({k, k});
  cv::Mat correspond(2 * size.height, size.width, CV_8UC3), navImg(size, CV_8UC3);
  const OverlayFont font = makeOverlayFont();
  NavigationView view;
  view.frame = &frames[0];
  view.milestone = &milestone;
  view.ptpairs = &pairs;
  view.replImgKeypoints = &recorded.keypoints;
  view.mileStoneKeypoints = &recorded.keypoints;
  view.finalTurn = -7;
  view.matchDistanceSum = 300.0;
  view.arrivalThreshold = 100;
  view.segmentNum = 10;
  view.font = &font;
  view.threads = static_cast<int>(state.range(2));
  for (auto _ : state) {
    drawNavigationFrame(view, correspond, navImg);
    benchmark::DoNotOptimize(navImg.data);
  }
}

BENCHMARK(Frame)
    ->ArgNames({"w", "h", "threads"})
    ->Args({640, 480, 2})
    ->Args({320, 240, 2})
    ->Args({640, 480, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(HistogramFrame)
    ->ArgNames({"w", "h", "threads"})
    ->Args({640, 480, 2})
    ->Args({320, 240, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(HistogramLostFrame)
    ->ArgNames({"w", "h", "threads"})
    ->Args({640, 480, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Drawing)
    ->ArgNames({"w", "h", "threads"})
    ->Args({640, 480, 1})
    ->Args({640, 480, 2})
    ->Args({320, 240, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
