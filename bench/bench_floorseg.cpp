// One floorseg frame at 640 x 480, without the key wait, the 200 ms pause and
// any window: smoothing, segmentation, steering, overlay and composite. Single
// threaded, as the target of at most 2 ms per frame is for one core.
#include "floorseg/display.hpp"
#include "floorseg/floor_sample.hpp"
#include "floorseg/free_region.hpp"
#include "floorseg/gaussian.hpp"
#include "floorseg/image_steps.hpp"
#include "floorseg/navigate_by_segmentation.hpp"
#include "floorseg/steering.hpp"
#include "platform/quiet_platform.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <iostream>
#include <sstream>

namespace {

// A corridor: wall above, a textured floor with a dark obstacle left of the
// middle and a side wall on the right, so that the trace has to search.
cv::Mat corridorFrame() {
  cv::Mat frame(480, 640, CV_8UC3);
  frame.rowRange(0, 190).setTo(cv::Scalar(60, 90, 150));
  // The first channel brightens towards the camera: 110 at row 190, 125 at row 335 and 139 at row
  // 479. The product is formed before the integer division; dividing first would give 0 in all
  // these rows and a flat floor.
  for (int y = 190; y < 480; ++y)
    frame.row(y).setTo(cv::Scalar(110 + 30 * (y - 190) / 290, 125, 135));
  // The noise matrix is unsigned, so negative samples are clipped to 0 and the noise can only
  // brighten a pixel. The fixed seed gives the same frame on every run, which keeps timings
  // comparable.
  cv::Mat noise(frame.size(), CV_8UC3);
  cv::RNG rng(7);
  rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(6));
  frame += noise;
  // Both boxes are drawn after the noise and so keep one even colour. The obstacle covers columns
  // 200 to 327 and rows 250 to 345, the side wall columns 560 to 639 over the full height.
  cv::rectangle(frame, cv::Rect(200, 250, 128, 96), cv::Scalar(30, 30, 40), cv::FILLED);
  cv::rectangle(frame, cv::Rect(560, 0, 80, 480), cv::Scalar(170, 60, 60), cv::FILLED);
  return frame;
}

// Shared body of the whole-frame benchmarks. The mode texts are parsed once before the loop, so
// their parsing is not timed.
void processFrames(benchmark::State& state, const floorseg::Modes& texts) {
  const floorseg::RunModes modes = floorseg::parseModes(texts);
  cv::setNumThreads(1);
  platform::QuietPlatform platform;
  floorseg::RunContext ctx{platform, 1, {}};  // level 1: the composite is built
  const cv::Mat source = corridorFrame();
  cv::Mat frame;
  int turn = 0;
  for (auto _ : state) {
    // The copy is part of the measured time. Without it each pass would segment a frame that
    // carries the drawings of the pass before.
    source.copyTo(frame);  // the run draws on the frame in place
    const floorseg::FrameOutcome outcome = floorseg::processFrame(ctx, frame, modes, &turn);
    benchmark::DoNotOptimize(outcome.composite.data);
  }
  // Reports the turn of the last pass, so that a change in the result shows up beside a change in
  // speed.
  state.counters["turn"] = turn;
}

// The three texts are segmentation, combination and steering, in that order. The combination has
// to be a known name although flood fill makes no use of it.
void BM_ProcessFrame_FloodFillImageTrace(benchmark::State& state) {
  processFrames(state, {"floodfill", "weight", "imagetrace"});
}
BENCHMARK(BM_ProcessFrame_FloodFillImageTrace)->Unit(benchmark::kMillisecond);

void BM_ProcessFrame_SampleThreshWeight(benchmark::State& state) {
  processFrames(state, {"sampleThresh", "weight", "ratenonzero"});
}
BENCHMARK(BM_ProcessFrame_SampleThreshWeight)->Unit(benchmark::kMillisecond);

void BM_ProcessFrame_SampleThreshWeightImageTrace(benchmark::State& state) {
  processFrames(state, {"sampleThresh", "weight", "imagetrace"});
}
BENCHMARK(BM_ProcessFrame_SampleThreshWeightImageTrace)->Unit(benchmark::kMillisecond);

void BM_ProcessFrame_SampleThreshIntersectionImageTrace(benchmark::State& state) {
  processFrames(state, {"sampleThresh", "intersection", "imagetrace"});
}
BENCHMARK(BM_ProcessFrame_SampleThreshIntersectionImageTrace)->Unit(benchmark::kMillisecond);

// The stages on their own, to see where a frame's time goes.
struct Stages {
  // The order of these members matters, as they are initialised from top to bottom: ctx refers to
  // platform, workingArea is a view into the pixels of frame, and img is computed from ctx and
  // workingArea.
  platform::QuietPlatform platform;
  floorseg::RunContext ctx{platform, 0, {640, 430}};
  cv::Mat frame = corridorFrame();
  // Leaves out the top 50 rows, so 480 - 50 = 430 rows remain, the height given to ctx above.
  cv::Mat workingArea = frame(cv::Rect(0, 50, 640, 430));
  cv::Mat img = floorseg::smoothWorkingArea(ctx, workingArea);
};

void BM_Stage_Smoothing(benchmark::State& state) {
  cv::setNumThreads(1);
  // Built before the loop, so the frame and the first smoothing done by its initialisers are not
  // timed.
  Stages s;
  for (auto _ : state) benchmark::DoNotOptimize(floorseg::smoothWorkingArea(s.ctx, s.workingArea));
}
BENCHMARK(BM_Stage_Smoothing)->Unit(benchmark::kMicrosecond);

void BM_Stage_SmoothingPortable(benchmark::State& state) {
  cv::setNumThreads(1);
  Stages s;
  cv::Mat img;
  for (auto _ : state) {
    // Calls the blur directly with the portable path forced, for comparison with
    // BM_Stage_Smoothing. img is kept between passes, so its memory can be reused.
    floorseg::gaussianBlur9(s.workingArea, img, floorseg::GaussianPath::kPortable);
    benchmark::DoNotOptimize(img.data);
  }
}
BENCHMARK(BM_Stage_SmoothingPortable)->Unit(benchmark::kMicrosecond);

void BM_Stage_FloodFill(benchmark::State& state) {
  cv::setNumThreads(1);
  Stages s;
  for (auto _ : state) benchmark::DoNotOptimize(floorseg::segmentByFloodFill(s.img));
}
BENCHMARK(BM_Stage_FloodFill)->Unit(benchmark::kMicrosecond);

void BM_Stage_SampleAndChannelMasks(benchmark::State& state) {
  cv::setNumThreads(1);
  Stages s;
  // floorSample runs inside the loop as an argument, so the time covers taking the sample and
  // thresholding the channels with it.
  for (auto _ : state)
    benchmark::DoNotOptimize(
        floorseg::thresholdChannels(s.ctx, s.img, floorseg::floorSample(s.ctx, s.img)));
}
BENCHMARK(BM_Stage_SampleAndChannelMasks)->Unit(benchmark::kMicrosecond);

void BM_Stage_Closing(benchmark::State& state) {
  cv::setNumThreads(1);
  Stages s;
  const cv::Mat mask = floorseg::segmentByFloodFill(s.img).segmentedImg;
  cv::Mat work;
  for (auto _ : state) {
    // closeInPlace overwrites its input, so each pass starts from a fresh copy of the mask;
    // otherwise later passes would close a mask that is already closed. The copy is timed too.
    mask.copyTo(work);
    floorseg::closeInPlace(work, static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(work.data);
  }
}
// Arg supplies state.range(0), so the closing is timed twice, with 3 and with 5.
BENCHMARK(BM_Stage_Closing)->Arg(3)->Arg(5)->Unit(benchmark::kMicrosecond);

void BM_Stage_ImageTrace(benchmark::State& state) {
  cv::setNumThreads(1);
  Stages s;
  const cv::Mat mask = floorseg::segmentByFloodFill(s.img).segmentedImg;
  cv::Mat work;
  for (auto _ : state) {
    // Gives each trace the same starting mask, whatever the trace before did to work; the copy
    // counts towards the time.
    mask.copyTo(work);
    benchmark::DoNotOptimize(floorseg::imageTrace(s.ctx, work).turn);
  }
}
BENCHMARK(BM_Stage_ImageTrace)->Unit(benchmark::kMicrosecond);

void BM_Stage_OverlayAndComposite(benchmark::State& state) {
  cv::setNumThreads(1);
  Stages s;
  const cv::Mat mask = floorseg::segmentByFloodFill(s.img).segmentedImg;
  for (auto _ : state) {
    // Draws on the same working area in every pass without restoring it, so no copy is timed. The
    // first point is the middle column of the bottom row (429 of 430 rows), the second lies on the
    // top row.
    floorseg::drawOverlay(s.workingArea, true, {320, 429}, {300, 0}, "TURN: -02 LEFT");
    benchmark::DoNotOptimize(floorseg::buildComposite(s.workingArea, mask, cv::Mat(), false).data);
  }
}
BENCHMARK(BM_Stage_OverlayAndComposite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
