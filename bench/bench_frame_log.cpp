// The cost of the per-frame log (--log FILE) for one processed frame: the
// report turned into its JSON line and written, flushed, to a file, through
// the same platform decorator the programs use. Compare with a navigation
// frame (bench_navigation, about 20 ms): the log must not slow it measurably.
//
//   build/bench/bench_frame_log --benchmark_repetitions=5 --benchmark_report_aggregates_only

#include "platform/frame_log.hpp"
#include "platform/quiet_platform.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

platform::FrameReport typicalReport() {
  platform::FrameReport r;
  r.turn = -4;
  r.segment = 3;
  r.segmentCount = 10;
  r.mode = "HISTOGRAM";
  r.features = 412;
  r.rawPairs = 160;
  r.keptPairs = 57;
  r.shiftPx = -38.5;
  r.matchDistanceSum = 5230.1;
  r.arrivalThreshold = 5101.7;
  return r;
}

void LineOnly(benchmark::State& state) {
  platform::FrameReport report = typicalReport();
  for (auto _ : state) {
    ++report.frame;
    std::string line = platform::frameReportJson(report, 1234.5);
    benchmark::DoNotOptimize(line.data());
  }
}

void LoggedFrame(benchmark::State& state) {
  const std::string path =
      (std::filesystem::temp_directory_path() / "bench_frame_log.jsonl").string();
  platform::QuietPlatform quiet;
  std::string error;
  auto log = platform::FrameLogPlatform::open(quiet, path, "bench", &error);
  if (!log) {
    state.SkipWithError(error.c_str());
    return;
  }
  platform::FrameReport report = typicalReport();
  for (auto _ : state) {
    ++report.frame;
    log->reportFrame(report);
  }
  if (!log->logging()) state.SkipWithError("the log stopped writing");
  log.reset();
  std::remove(path.c_str());
}

BENCHMARK(LineOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(LoggedFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
