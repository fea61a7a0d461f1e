// SURF extraction times on the reference images, to set beside OpenCV's
// figures in shared/data/surf-reference/README.md (same images, same
// preprocessing, extraction on the grey image only).
//
//   build/bench/bench_surf --benchmark_repetitions=5 --benchmark_report_aggregates_only
//
// Extract/<image>/threads:<T> times one detectAndDescribe call at T = 1, 2,
// 4, 8 and 0 (all hardware threads). The Stage/* benchmarks time the stages
// on graf1 640 x 480: the detector from the grey image (tables, responses,
// maxima) at 1, 2 and all threads, the detector from a built integral image
// on one thread by each response path (scalar, AVX2, AVX-512), and the
// orientation and descriptor of all its keypoints on one thread
// (descriptor: the automatic path, AVX2, scalar, and the plain whole window
// then cv::resize). Pool/handoff/threads:<T>
// times one parallel loop of T empty tasks: what handing work to the
// workers and collecting it costs, several times per extraction. The "min"
// aggregate is the steadiest figure on a shared machine.

#include "waymark/features/surf.hpp"
#include "waymark/features/surf_internal.hpp"
#include "waymark/features/surf_pool.hpp"

#include "testing/test_data.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct BenchImage {
  const char* name;
  bool fromOpencvDocs;
  const char* path;
  int width, height;
};

const BenchImage kImages[] = {
    {"graf1_640x480", true, "graf1.png", 640, 480},
    {"graf3_640x480", true, "graf3.png", 640, 480},
    {"basketball1_640x480", true, "basketball1.png", 640, 480},
    {"aero1_640x480", true, "aero1.jpg", 640, 480},
    {"rgb1_640x480", false, "office-route/rgb/rgb1.jpg", 640, 480},
    {"rgb10_640x480", false, "office-route/rgb/rgb10.jpg", 640, 480},
    {"rgb30_640x480", false, "office-route/rgb/rgb30.jpg", 640, 480},
    {"box_in_scene_512x384", true, "box_in_scene.png", 512, 384},
    {"graf1_320x240", true, "graf1.png", 320, 240},
    {"0101_1024x384", false, "grief-michigan/0101.png", 1024, 384},
    {"img1_850x680", false, "oxford/boat/img1.pgm", 850, 680},
};

// Read as BGR, convert to grey, area-resize where the size differs: the
// preprocessing of the reference files.
cv::Mat loadGrey(const BenchImage& image) {
  const std::filesystem::path path =
      (image.fromOpencvDocs ? testdata::opencvSamplesDir() : testdata::sharedDataDir()) /
      image.path;
  const cv::Mat bgr = cv::imread(path.string(), cv::IMREAD_COLOR);
  if (bgr.empty()) return {};
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  if (grey.size() != cv::Size(image.width, image.height)) {
    cv::Mat resized;
    cv::resize(grey, resized, cv::Size(image.width, image.height), 0, 0, cv::INTER_AREA);
    grey = resized;
  }
  return grey;
}

void extract(benchmark::State& state, cv::Mat grey, int threads) {
  waymark::SurfParams params = waymark::makeSurfParams();
  params.threads = threads;
  waymark::FeatureSet features;
  waymark::detectAndDescribe(grey, params, features);  // warm-up: buffers, plans, workers
  for (auto _ : state) {
    waymark::detectAndDescribe(grey, params, features);
    benchmark::DoNotOptimize(features.descriptors.data);
  }
  state.counters["keypoints"] = static_cast<double>(features.keypoints.size());
}

struct Stages {
  cv::Mat grey;
  waymark::surf::IntegralImage integral;
  waymark::surf::QuadImage quads;
  std::vector<waymark::surf::Candidate> candidates;
  std::vector<float> dirs;
};

void stageDetect(benchmark::State& state, const Stages* s, int threads) {
  std::vector<waymark::surf::Candidate> found;
  waymark::surf::IntegralImage integral;
  waymark::surf::QuadImage quads;
  threads = waymark::surf::resolveThreadCount(threads);
  for (auto _ : state) {
    waymark::surf::detectCandidates(s->grey, waymark::makeSurfParams(), threads, integral, quads,
                                    found);
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["keypoints"] = static_cast<double>(found.size());
}

// The detection from a built integral image on one thread, by one response
// path (the same candidates by every path).
void stageDetectPath(benchmark::State& state, const Stages* s, waymark::surf::ResponsePath path) {
  if (!waymark::surf::responsePathAvailable(path)) {
    state.SkipWithError("this CPU lacks the instructions");
    return;
  }
  std::vector<waymark::surf::Candidate> found;
  for (auto _ : state) {
    waymark::surf::detectCandidates(s->integral, waymark::makeSurfParams(), 1, found, path);
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["keypoints"] = static_cast<double>(found.size());
}

void stageOrientation(benchmark::State& state, const Stages* s) {
  float dir = 0.0f;
  for (auto _ : state)
    for (const waymark::surf::Candidate& kp : s->candidates) {
      benchmark::DoNotOptimize(waymark::surf::computeOrientation(s->integral, kp, dir));
    }
}

void stageDescriptor(benchmark::State& state, const Stages* s,
                     waymark::surf::WindowSampling sampling) {
  float desc[waymark::kDescriptorLength];
  for (auto _ : state)
    for (std::size_t k = 0; k < s->candidates.size(); ++k) {
      waymark::surf::computeDescriptor(s->quads, s->candidates[k], s->dirs[k], desc, sampling);
      benchmark::DoNotOptimize(desc[0]);
    }
}

void poolHandoff(benchmark::State& state, int threads) {
  threads = waymark::surf::resolveThreadCount(threads);
  std::vector<int> ran(static_cast<std::size_t>(threads));
  for (auto _ : state) {
    waymark::surf::parallelFor(threads, threads,
                               [&](int t) { ++ran[static_cast<std::size_t>(t)]; });
    benchmark::DoNotOptimize(ran.data());
  }
}

double minimum(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static std::vector<cv::Mat> greys;
  greys.reserve(std::size(kImages));
  for (const BenchImage& image : kImages) {
    greys.push_back(loadGrey(image));
    if (greys.back().empty()) continue;  // data absent: nothing to time
    for (int threads : {1, 2, 4, 8, 0})
      benchmark::RegisterBenchmark(
          (std::string("Extract/") + image.name + "/threads:" + std::to_string(threads)).c_str(),
          extract, greys.back(), threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->ComputeStatistics("min", minimum);
  }

  static Stages stages;
  stages.grey = greys.front();
  if (!stages.grey.empty()) {
    waymark::surf::computeIntegral(stages.grey, stages.integral);
    waymark::surf::makeQuads(stages.grey, stages.quads);
    waymark::surf::detectCandidates(stages.integral, waymark::makeSurfParams(), 1,
                                    stages.candidates);
    stages.dirs.resize(stages.candidates.size());
    for (std::size_t k = 0; k < stages.candidates.size(); ++k)
      waymark::surf::computeOrientation(stages.integral, stages.candidates[k], stages.dirs[k]);
    auto stage = [](const char* name, auto fn) {
      benchmark::RegisterBenchmark(name, fn)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->ComputeStatistics("min", minimum);
    };
    stage("Stage/detect/graf1_640x480/threads:1",
          [](benchmark::State& st) { stageDetect(st, &stages, 1); });
    stage("Stage/detect/graf1_640x480/threads:2",
          [](benchmark::State& st) { stageDetect(st, &stages, 2); });
    stage("Stage/detect/graf1_640x480/threads:0",
          [](benchmark::State& st) { stageDetect(st, &stages, 0); });
    stage("Stage/detect_from_integral_scalar/graf1_640x480", [](benchmark::State& st) {
      stageDetectPath(st, &stages, waymark::surf::ResponsePath::kScalar);
    });
    stage("Stage/detect_from_integral_avx2/graf1_640x480", [](benchmark::State& st) {
      stageDetectPath(st, &stages, waymark::surf::ResponsePath::kAvx2);
    });
    stage("Stage/detect_from_integral_avx512/graf1_640x480", [](benchmark::State& st) {
      stageDetectPath(st, &stages, waymark::surf::ResponsePath::kAvx512);
    });
    stage("Stage/orientation/graf1_640x480",
          [](benchmark::State& st) { stageOrientation(st, &stages); });
    stage("Stage/descriptor/graf1_640x480", [](benchmark::State& st) {
      stageDescriptor(st, &stages, waymark::surf::WindowSampling::kAutomatic);
    });
    stage("Stage/descriptor_avx2/graf1_640x480", [](benchmark::State& st) {
      stageDescriptor(st, &stages, waymark::surf::WindowSampling::kAvx2);
    });
    stage("Stage/descriptor_scalar/graf1_640x480", [](benchmark::State& st) {
      stageDescriptor(st, &stages, waymark::surf::WindowSampling::kScalar);
    });
    stage("Stage/descriptor_window_then_resize/graf1_640x480", [](benchmark::State& st) {
      stageDescriptor(st, &stages, waymark::surf::WindowSampling::kReference);
    });
  }
  for (int threads : {2, 0})
    benchmark::RegisterBenchmark(("Pool/handoff/threads:" + std::to_string(threads)).c_str(),
                                 poolHandoff, threads)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->ComputeStatistics("min", minimum);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
