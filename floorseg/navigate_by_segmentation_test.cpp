/*
 * Runs the navigator against a ScriptedPlatform that supplies frames and key presses and logs the
 * resulting calls as events. Most tests go through runOn and then compare the event order, the
 * window titles, the reports and the returned status. Two parameterised suites hold tables: one of
 * the views shown at each debug level, one of the failures and how far a frame gets before them.
 * The composite tests take the picture from a one-frame run and count pixels of exact colours in
 * its upper and lower half.
 */
#include "floorseg/navigate_by_segmentation.hpp"

#include "floorseg/display.hpp"
#include "floorseg/floor_sample.hpp"
#include "floorseg/image_steps.hpp"
#include "floorseg/steering.hpp"
#include "platform/scripted_platform.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace floorseg {
namespace {

using Kind = platform::ScriptedPlatform::EventKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Colours are in BGR order. Magenta occurs neither in the floor nor in the red and blue overlay,
// so one such pixel in a composite means that a cut-off row got in.
const cv::Scalar kMagenta(255, 0, 255);
const cv::Scalar kFloor(120, 130, 140);

// A frame of uniform floor below 50 magenta rows that the working area leaves out.
cv::Mat floorFrame(int width = 640, int height = 480) {
  cv::Mat frame(height, width, CV_8UC3, kFloor);
  // The minimum keeps the range valid for frames of fewer than 50 rows; at exactly 50 the whole
  // frame is magenta.
  frame.rowRange(0, std::min(50, height)).setTo(kMagenta);
  return frame;
}

// Equal lower and upper bounds make this an exact match, so pixels blended by scaling or by
// smoothed edges are not counted. Checks on drawn lines and text therefore use lower limits
// instead of exact counts.
int pixelsOfColour(const cv::Mat& image, const cv::Scalar& colour) {
  cv::Mat same;
  cv::inRange(image, colour, colour, same);
  return cv::countNonZero(same);
}

// The defaults show what a run left unwritten: -1 is none of the Status codes, and turn keeps
// -1000 when no frame gets as far as steering.
struct RunResult {
  int status = -1;
  int turn = -1000;
  std::string reason;
};

// Left at their defaults, the modes select flood fill with image tracing, as the expected views in
// the tables below show.
RunResult runOn(platform::ScriptedPlatform& platform, int debugLevel, const Modes& modes = {},
                int windowX = 0) {
  RunResult run;
  run.status =
      navigateBySegmentation(platform, &run.turn, debugLevel, windowX, modes.segmentationMode,
                             modes.combinationMode, modes.steeringMode, &run.reason);
  return run;
}

TEST(NavigateBySegmentation, EntryPointValuesShowOnlyTheCompositeAndEndOnEscape) {
  platform::ScriptedPlatform platform;
  // One frame more than the run should use, so that an end by ESC differs from an end for lack of
  // frames. Frames count from 0 in pressKeyAfterFrame, so 2 is the third.
  platform.setFrames({floorFrame(), floorFrame(), floorFrame(), floorFrame()});
  platform.pressKeyAfterFrame(2, platform::kEscapeKey);
  const RunResult run = runOn(platform, 1, {}, 7);

  EXPECT_EQ(run.status, kEndedByEscape);
  EXPECT_EQ(run.reason, "");
  EXPECT_EQ(platform.framesRead(), 3) << "the frame with ESC is processed in full, no more";
  // The full list has 3 opening events, 3 times 4 per frame and 1 closing event, 16 in all.
  // Comparing it whole also catches an extra event or a changed order, such as a turn reported
  // after the picture.
  std::vector<Kind> expected = {Kind::OpenSource, Kind::NamedWindow, Kind::MoveWindow};
  const std::vector<Kind> perFrame = {Kind::Turn, Kind::Show, Kind::WaitKey, Kind::Sleep};
  for (int frame = 0; frame < 3; ++frame)
    expected.insert(expected.end(), perFrame.begin(), perFrame.end());
  expected.push_back(Kind::Destroy);
  std::vector<Kind> kinds;
  for (const auto& e : platform.events()) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, expected);

  const auto& events = platform.events();
  EXPECT_EQ(events[0].text, "IP");
  EXPECT_EQ(events[1].title, kOutputWindow);
  // For a window move, a and b hold x and y; for waits and sleeps, a holds the milliseconds.
  EXPECT_EQ(events[2].a, 7);
  EXPECT_EQ(events[2].b, 0);
  for (const auto& e : platform.eventsOf(Kind::WaitKey)) EXPECT_EQ(e.a, 1);
  for (const auto& e : platform.eventsOf(Kind::Sleep)) EXPECT_EQ(e.a, 200);
  for (const auto& e : platform.eventsOf(Kind::Show)) EXPECT_EQ(e.title, kOutputWindow);
  // Each frame takes the 1 ms key wait plus the 200 ms pause, so three frames give 603 ms.
  EXPECT_EQ(platform.nowMs(), 3 * 201.0);
  EXPECT_EQ(run.turn, platform.eventsOf(Kind::Turn).back().a);
  EXPECT_TRUE(platform.openWindows().empty());
}

TEST(NavigateBySegmentation, EscapeEndsTheRunOnlyAtTheEndOfAFrame) {
  // Level 2 with a free floor: per frame the key waits are "Originál", the free
  // "Image trace" and the 1 ms wait at the end.
  platform::ScriptedPlatform platform;
  // This source never runs out, so only ESC can end the run.
  platform.setFrameGenerator([](int, cv::Mat& frame) {
    frame = floorFrame();
    return true;
  });
  // Waits count from 0 across the run: 0 to 2 belong to the first frame, 3 to 5 to the second. ESC
  // at 0 and 1 only closes debug views, 'a' at 2 lets the loop go on, and ESC at 5 falls on the
  // end of the second frame.
  platform.pressKeyAtWait(0, platform::kEscapeKey);
  platform.pressKeyAtWait(1, platform::kEscapeKey);
  platform.pressKeyAtWait(2, 'a');
  platform.pressKeyAtWait(5, platform::kEscapeKey);
  const RunResult run = runOn(platform, 2);
  EXPECT_EQ(run.status, kEndedByEscape);
  EXPECT_EQ(platform.framesRead(), 2);
  EXPECT_EQ(platform.keyWaits(), 6);
  EXPECT_EQ(platform.eventsOf(Kind::Sleep).size(), 2u);
}

TEST(NavigateBySegmentation, OnlyTheLowByteOfTheKeyCounts) {
  platform::ScriptedPlatform platform;
  platform.setFrames({floorFrame(), floorFrame(), floorFrame()});
  // The extra bit lies above the low byte and is masked off, so the run stops after one of the
  // three frames.
  platform.pressKeyAfterFrame(0, 0x100000 | platform::kEscapeKey);
  EXPECT_EQ(runOn(platform, 1).status, kEndedByEscape);
  EXPECT_EQ(platform.framesRead(), 1);
}

// One row of the view table. A title that is missing from the list matters as much as one that is
// there, since the whole sequence is compared.
struct ViewCase {
  int debugLevel;
  Modes modes;
  std::vector<std::string> titles;  // every Show of the one frame, in order
};

class DebugViews : public ::testing::TestWithParam<ViewCase> {};

TEST_P(DebugViews, ComeInStepOrderFromTheirLevelsEachWaitingForAKey) {
  const ViewCase c = GetParam();
  platform::ScriptedPlatform platform;
  platform.setFrames({floorFrame()});
  const RunResult run = runOn(platform, c.debugLevel, c.modes);
  // No key is scripted, so the run ends when the second read finds no frame.
  EXPECT_EQ(run.status, kNoFrame);  // after the one frame
  EXPECT_EQ(platform.shownTitles(), c.titles);

  const auto& events = platform.events();
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The composite is left out because its window stays open across frames, while each debug view
    // is moved, shown, waited on and destroyed in turn.
    if (events[i].kind != Kind::Show || events[i].title == kOutputWindow) continue;
    // Guards the look-ahead to i + 2. Looking back to i - 1 needs no guard, because opening the
    // source and creating the output window come before the first view.
    ASSERT_LT(i + 2, events.size());
    EXPECT_EQ(events[i - 1].kind, Kind::MoveWindow);
    EXPECT_EQ(events[i - 1].a, 0);
    EXPECT_EQ(events[i - 1].b, 0);
    EXPECT_EQ(events[i + 1].kind, Kind::WaitKey) << events[i].title;
    EXPECT_EQ(events[i + 1].a, 0) << "a debug view waits until a key";
    EXPECT_EQ(events[i + 2].kind, Kind::Destroy);
    EXPECT_EQ(events[i + 2].title, events[i].title);
    // The working area is 640x430 here, so the view is a scaled picture and not the area itself.
    EXPECT_EQ(events[i].image.size(), cv::Size(640, 360));
  }
  EXPECT_EQ(platform.eventsOf(Kind::Turn).size(), 1u) << "the turn is computed at every level";
}

const std::string out = kOutputWindow;
const std::string trace = kImageTraceTitle;
// The rows fix the level at which a view first appears: the original and a free trace at 2, the
// filtered picture, the sample, the thresholds and a blocked trace at 3, the absolute differences
// at 4. "ratenonzero" has no trace view at all.
INSTANTIATE_TEST_SUITE_P(
    Levels, DebugViews,
    ::testing::Values(ViewCase{0, {}, {}}, ViewCase{1, {}, {out}},
                      ViewCase{2, {}, {kOriginalTitle, trace, out}},
                      ViewCase{2, {"floodfill", "weight", "ratenonzero"}, {kOriginalTitle, out}},
                      ViewCase{3, {}, {kOriginalTitle, kFilteredTitle, trace, out}},
                      // "weight" leaves an empty mask: two blocked walks, shown from level 3.
                      ViewCase{3,
                               {"sampleThresh", "weight", "imagetrace"},
                               {kOriginalTitle, kFilteredTitle, kSampleTitle, kThresholdTitleB,
                                kThresholdTitleG, kThresholdTitleR, trace, trace, out}},
                      ViewCase{2, {"sampleThresh", "weight", "imagetrace"}, {kOriginalTitle, out}},
                      ViewCase{4,
                               {"sampleThresh", "intersection", "imagetrace"},
                               {kOriginalTitle, kFilteredTitle, kSampleTitle, kAbsDiffTitleB,
                                kThresholdTitleB, kAbsDiffTitleG, kThresholdTitleG, kAbsDiffTitleR,
                                kThresholdTitleR, trace, out}}));

// One row of the failure table. titles lists the views shown before the failure and so tells at
// which step it was found; reasonPart need only occur somewhere in the reason.
struct StatusCase {
  std::string name;
  std::string captureSource;
  bool failOpen;
  std::vector<cv::Mat> frames;
  Modes modes;
  int status;
  std::vector<std::string> titles;  // at debug level 3
  std::string reasonPart;
};

class StatusCodes : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusCodes, FoundAtTheStepThatNeedsThem) {
  const StatusCase c = GetParam();
  platform::RunSettings settings;
  settings.captureSource = c.captureSource;
  platform::ScriptedPlatform platform(settings);
  platform.failOpening(c.failOpen);
  platform.setFrames(c.frames);
  const RunResult run = runOn(platform, 3, c.modes);

  EXPECT_EQ(run.status, c.status);
  EXPECT_THAT(run.reason, HasSubstr(c.reasonPart));
  EXPECT_EQ(platform.shownTitles(), c.titles);
  // Each of these failures comes before the steering step, so no turn may be reported.
  EXPECT_TRUE(platform.eventsOf(Kind::Turn).empty());
  EXPECT_TRUE(platform.eventsOf(Kind::Sleep).empty()) << "no waiting after a failure";
  EXPECT_TRUE(platform.openWindows().empty());
  // Each debug view creates a window of its own besides the output window: the unknown combination
  // shows 6 views and so expects 7. Without an open source there are none.
  const bool windowExpected = c.status != kUnknownCaptureSource && !c.failOpen;
  EXPECT_EQ(platform.eventsOf(Kind::NamedWindow).size(), windowExpected ? 1 + c.titles.size() : 0u);
  // The source name is rejected before the platform is asked to open it. Phase reports are still
  // made but do not appear among the events.
  if (c.status == kUnknownCaptureSource) {
    EXPECT_TRUE(platform.events().empty());
  }
}

// Statuses are written as plain numbers, so renumbering the enum fails here. The mode rows differ
// from valid texts by case or by an unknown word. An unknown combination is found only after the
// three threshold views, an unknown steering mode only after segmentation.
INSTANTIATE_TEST_SUITE_P(
    Steps, StatusCodes,
    ::testing::Values(
        StatusCase{"UnknownSource", "USB", false, {floorFrame()}, {}, 2, {}, "\"USB\""},
        StatusCase{"SourceDoesNotOpen", "IP", true, {floorFrame()}, {}, 1, {}, "did not open"},
        StatusCase{
            "LocalCameraDoesNotOpen", "OTHER", true, {}, {}, 1, {}, "\"OTHER\" did not open"},
        StatusCase{"NoFrame", "IP", false, {}, {}, 1, {}, "no frame"},
        StatusCase{"FiftyRows", "OTHER", false, {floorFrame(640, 50)}, {}, 1, {}, "50 rows"},
        StatusCase{"NotEightBit", "IP", false, {cv::Mat(480, 640, CV_16UC3)}, {}, 1, {}, "16U"},
        StatusCase{"UnknownSegmentation",
                   "IP",
                   false,
                   {floorFrame()},
                   {"FloodFill", "weight", "imagetrace"},
                   4,
                   {kOriginalTitle, kFilteredTitle},
                   "\"FloodFill\""},
        StatusCase{"UnknownCombination",
                   "IP",
                   false,
                   {floorFrame()},
                   {"sampleThresh", "union", "imagetrace"},
                   3,
                   {kOriginalTitle, kFilteredTitle, kSampleTitle, kThresholdTitleB,
                    kThresholdTitleG, kThresholdTitleR},
                   "\"union\""},
        StatusCase{"UnknownSteering",
                   "IP",
                   false,
                   {floorFrame()},
                   {"floodfill", "weight", "ImageTrace"},
                   5,
                   {kOriginalTitle, kFilteredTitle},
                   "\"ImageTrace\""}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST(NavigateBySegmentation, CombinationIsNotConsultedUnderFloodFill) {
  platform::ScriptedPlatform platform;
  platform.setFrames({floorFrame()});
  platform.pressKeyAfterFrame(0, platform::kEscapeKey);
  // The combination text matches nothing, yet the run succeeds because only the sampleThresh
  // branch looks at it.
  EXPECT_EQ(runOn(platform, 1, {"floodfill", "no such mode", "imagetrace"}).status, kEndedByEscape);
  EXPECT_EQ(platform.eventsOf(Kind::Turn).size(), 1u);
}

TEST(NavigateBySegmentation, EveryFrameHasItsOwnSizeAndType) {
  cv::Mat grey;
  cv::cvtColor(floorFrame(320, 240), grey, cv::COLOR_BGR2GRAY);
  cv::Mat bgra;
  cv::cvtColor(floorFrame(800, 600), bgra, cv::COLOR_BGR2BGRA);
  platform::ScriptedPlatform platform;
  // The last two sizes are the narrow cases: 64x51 leaves a working area of a single row, 7x60 one
  // of 7x10.
  platform.setFrames({floorFrame(), grey, bgra, floorFrame(64, 51), floorFrame(7, 60)});
  const RunResult run = runOn(platform, 1, {"sampleThresh", "intersection", "imagetrace"});
  EXPECT_EQ(run.status, kNoFrame);
  // Tells the normal end of the frames from a rejected frame, which returns the same status with
  // another reason.
  EXPECT_THAT(run.reason, HasSubstr("no frame"));
  EXPECT_EQ(platform.eventsOf(Kind::Turn).size(), 5u);
  for (const cv::Mat& composite : platform.shown(kOutputWindow))
    EXPECT_EQ(composite.size(), cv::Size(320, 364));
}

TEST(NavigateBySegmentation, TurnGoesToTheCallerAndToTheReports) {
  // A wall on the left third: the free floor lies to the right.
  cv::Mat frame = floorFrame();
  // The wall covers columns 0 to 212 and leaves the bottom centre on the floor, where the flood
  // fill starts. More free pixels lie on the right, so both steering modes must give a positive
  // turn.
  frame(cv::Rect(0, 50, 213, 430)).setTo(cv::Scalar(10, 10, 10));
  for (const std::string steering : {"ratenonzero", "imagetrace"}) {
    platform::ScriptedPlatform platform;
    platform.setFrames({frame});
    const RunResult run = runOn(platform, 0, {"floodfill", "weight", steering});
    ASSERT_EQ(platform.frameReports().size(), 1u);
    EXPECT_EQ(run.turn, platform.frameReports()[0].turn) << steering;
    EXPECT_EQ(platform.frameReports()[0].phase, platform::Phase::Floorseg);
    EXPECT_EQ(platform.frameReports()[0].frame, 1);
    EXPECT_EQ(platform.frameReports()[0].mode, "floodfill/" + steering);
    // The run ends when the frames do; its end carries that status.
    ASSERT_EQ(platform.phaseReports().size(), 2u);
    // Entry 0 is the start report, entry 1 the end report.
    EXPECT_EQ(platform.phaseReports()[1].status, kNoFrame);
    EXPECT_GT(run.turn, 0) << steering;
    EXPECT_TRUE(platform.shownTitles().empty()) << "level 0 shows nothing";
  }
  // Without a turn variable the run still reports the turns.
  platform::ScriptedPlatform platform;
  platform.setFrames({frame});
  // failureReason is left out too, so this run works with both optional outputs null.
  EXPECT_EQ(navigateBySegmentation(platform, nullptr, 0, 0, "floodfill", "weight", "ratenonzero"),
            kNoFrame);
  EXPECT_EQ(platform.eventsOf(Kind::Turn).size(), 1u);
}

// Runs one frame and returns its composite.
cv::Mat compositeOf(const cv::Mat& frame, const Modes& modes) {
  platform::ScriptedPlatform platform;
  platform.setFrames({frame});
  runOn(platform, 1, modes);
  const std::vector<cv::Mat> shown = platform.shown(kOutputWindow);
  // With nothing shown, an empty picture makes the caller's size check fail instead of indexing an
  // empty list.
  return shown.empty() ? cv::Mat() : shown[0];
}

TEST(Composite, TopHalfIsTheWorkingAreaWithTheOverlay) {
  const cv::Mat traced = compositeOf(floorFrame(), {});
  ASSERT_EQ(traced.size(), cv::Size(320, 364));
  // The composite is two halves of 182 rows, the working area above the segmentation result.
  const cv::Mat top = traced.rowRange(0, 182);
  EXPECT_EQ(pixelsOfColour(traced, kMagenta), 0) << "the top 50 rows are not shown";
  EXPECT_GT(pixelsOfColour(top, {0, 0, 255}), 100) << "trace line";
  EXPECT_GT(pixelsOfColour(top, {255, 0, 0}), 100) << "turn text";
  // At least 48000 of the 58240 pixels must be plain floor; the rest is left for the line, the
  // text and their blended edges.
  EXPECT_GT(pixelsOfColour(top, kFloor), 320 * 150);
  // Free floor with the corridor mark, in grey.
  const cv::Mat bottom = traced.rowRange(182, 364);
  EXPECT_GT(pixelsOfColour(bottom, cv::Scalar::all(255)), 0);
  EXPECT_GT(pixelsOfColour(bottom, cv::Scalar::all(127)), 0);
  // The two greys together fill the half, so no pixel has a value blended between 127 and 255.
  EXPECT_EQ(
      pixelsOfColour(bottom, cv::Scalar::all(255)) + pixelsOfColour(bottom, cv::Scalar::all(127)),
      320 * 182);

  // Without tracing, the red line and the grey corridor mark are both gone, and the lower half is
  // white throughout.
  const cv::Mat rated = compositeOf(floorFrame(), {"floodfill", "weight", "ratenonzero"});
  EXPECT_EQ(pixelsOfColour(rated.rowRange(0, 182), {0, 0, 255}), 0) << "no line";
  EXPECT_GT(pixelsOfColour(rated.rowRange(0, 182), {255, 0, 0}), 100);
  EXPECT_EQ(pixelsOfColour(rated.rowRange(182, 364), cv::Scalar::all(255)), 320 * 182);
}

TEST(Composite, BottomHalfIsInColourOnlyForWeight) {
  // The upper part of the working area matches the floor in B only.
  cv::Mat frame = floorFrame();
  // The added offset gives (120, 230, 240): B equals the floor while G and R are 100 too high. It
  // covers 200 of the 430 working rows, about 84 of the 182 rows in the composite half, so the
  // limits of 50 rows leave room.
  frame(cv::Rect(0, 50, 640, 200)).setTo(kFloor + cv::Scalar(0, 100, 100));
  const cv::Mat weight = compositeOf(frame, {"sampleThresh", "weight", "ratenonzero"});
  const cv::Mat bottomW = weight.rowRange(182, 364);
  // A pixel that passes in B alone is shown pure blue, and one that passes in all three channels
  // is white.
  EXPECT_GT(pixelsOfColour(bottomW, {255, 0, 0}), 320 * 50);
  EXPECT_GT(pixelsOfColour(bottomW, cv::Scalar::all(255)), 320 * 50);

  const cv::Mat intersection = compositeOf(frame, {"sampleThresh", "intersection", "ratenonzero"});
  const cv::Mat bottomI = intersection.rowRange(182, 364);
  // The intersection needs all three channels, so the same upper part turns black, and only 0 and
  // 255 may occur.
  EXPECT_EQ(
      pixelsOfColour(bottomI, cv::Scalar::all(255)) + pixelsOfColour(bottomI, cv::Scalar::all(0)),
      320 * 182);
  EXPECT_GT(pixelsOfColour(bottomI, cv::Scalar::all(0)), 320 * 50);
}

}  // namespace
}  // namespace floorseg
