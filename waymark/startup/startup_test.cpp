/*
 * Checks the overlay drawing and the warm-up against exact expectations. The drawing tests compare
 * pixels with a direct cv::putText call or with a reference drawing, so a single differing mask
 * pixel fails them. The warm-up tests queue copies of one photo in a scripted platform, open a
 * source from it, run the warm-up and then inspect the recorded events, the shown images and the
 * number of frames read. Frames must be queued and keys or stops scripted before the run, because
 * runWarmUp returns only when it has ended.
 */
#include "waymark/startup/startup.hpp"

#include "platform/scripted_platform.hpp"
#include "testing/test_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

namespace waymark {
namespace {

using platform::ScriptedPlatform;
using Kind = ScriptedPlatform::EventKind;

const cv::Scalar kBlue(255, 0, 0);

// Pixels where `after` differs from `before`, as a mask.
cv::Mat changedPixels(const cv::Mat& before, const cv::Mat& after) {
  // Both images must have the same size and type, as absdiff requires. Colour differences are
  // reduced to one channel because countNonZero, which the callers apply to the mask, accepts
  // single-channel input only.
  cv::Mat diff;
  cv::absdiff(before, after, diff);
  if (diff.channels() > 1) cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
  return diff > 0;
}

// --- overlay font ---------------------------------------------------------

TEST(OverlayFont, HasTheRecordsValues) {
  const OverlayFont font = makeOverlayFont();
  EXPECT_EQ(font.face, cv::FONT_HERSHEY_SIMPLEX);
  EXPECT_DOUBLE_EQ(font.hscale, 0.5);
  EXPECT_DOUBLE_EQ(font.vscale, 1.0);
  EXPECT_DOUBLE_EQ(font.shear, 2.0);
  EXPECT_EQ(font.thickness, 3);
  EXPECT_EQ(font.lineType, 8);
}

// The texts of both phases, where they are drawn, come out exactly as upright
// Hershey simplex at scale 0.75 (the mean of 0.5 and 1.0), thickness 3, line
// type 8: what the old C text call drew with this record.
TEST(OverlayFont, DrawsUprightAtTheMeanScaleWithTheRecordsStroke) {
  struct Case {
    const char* text;
    cv::Point org;
    cv::Size size;
    int type;
  };
  // The single-channel case takes just the first component of each scalar: background 10 and text
  // 255. In the 60x40 case the baseline at y = 50 lies below the last row, 39, so only the upper
  // part of the glyphs can appear.
  const Case cases[] = {
      {"INIT: 0", {20, 30}, {640, 480}, CV_8UC3},
      {"INIT: 1000", {20, 30}, {640, 480}, CV_8UC3},
      {"TURN:  -7 SEGMENT: 2/5", {5, 30}, {640, 480}, CV_8UC3},
      {"NOT CORRESPONDENCE", {20, 430}, {640, 480}, CV_8UC3},
      {"NO FEATURE POINTS", {20, 50}, {640, 960}, CV_8UC1},
      // Partly outside on the right and below.
      {"TURN: 10 SEGMENT: 1/2", {30, 50}, {60, 40}, CV_8UC3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const cv::Mat background(c.size, c.type, cv::Scalar(10, 20, 30));
    cv::Mat drawn = background.clone();
    drawOverlayText(drawn, c.text, c.org, makeOverlayFont(), kBlue);
    cv::Mat expected = background.clone();
    cv::putText(expected, c.text, c.org, cv::FONT_HERSHEY_SIMPLEX, 0.75, kBlue, 3, cv::LINE_8);
    // Guards against an empty comparison: if the reference text fell wholly outside the image, the
    // equality below would hold without testing anything.
    ASSERT_GT(cv::countNonZero(changedPixels(background, expected)), 0);
    EXPECT_EQ(cv::countNonZero(changedPixels(expected, drawn)), 0);
  }
}

TEST(OverlayFont, OnlyTheMeanOfTheScalesCountsAndTheShearNot) {
  // Every call starts from a fresh black image, so two results differ only through the font passed
  // in.
  const auto draw = [](const OverlayFont& font) {
    cv::Mat image(60, 400, CV_8UC3, cv::Scalar(0, 0, 0));
    drawOverlayText(image, "TURN:  12 SEGMENT: 3/4", cv::Point(5, 40), font, kBlue);
    return image;
  };
  const cv::Mat reference = draw(makeOverlayFont());
  struct Variant {
    double hscale, vscale, shear;
  };
  // Each pair averages to 0.75, for example (0.25 + 1.25) / 2, while the shear takes zero,
  // positive and negative values. All must therefore match the reference pixel for pixel.
  for (const Variant v : {Variant{0.5, 1.0, 0.0}, Variant{1.0, 0.5, 2.0}, Variant{0.75, 0.75, -1.0},
                          Variant{0.25, 1.25, 5.0}}) {
    SCOPED_TRACE(::testing::Message() << v.hscale << " / " << v.vscale << " / " << v.shear);
    OverlayFont font = makeOverlayFont();
    font.hscale = v.hscale;
    font.vscale = v.vscale;
    font.shear = v.shear;
    EXPECT_DOUBLE_EQ(overlayTextScale(font), 0.75);
    EXPECT_EQ(cv::countNonZero(changedPixels(reference, draw(font))), 0);
  }
  // A different mean draws a different text.
  OverlayFont larger = makeOverlayFont();
  // Raises the mean to (0.5 + 1.5) / 2 = 1.0, which shows that the comparison does notice a change
  // of scale.
  larger.vscale = 1.5;
  EXPECT_GT(cv::countNonZero(changedPixels(reference, draw(larger))), 0);
}

// --- warm-up --------------------------------------------------------------

class WarmUp : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TESTDATA(path, testdata::sharedDataDir() / "office-route/rgb/rgb1.jpg");
    frame_ = cv::imread(path.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(frame_.empty());
  }
  cv::Mat frame_;
};

// Expected outcome for one source name. With n frames the last index is n - 1, so lastNumber is 10
// * (n - 1) and lastTone is 500 + 10 * (n - 1): 11 frames give 100 and 600.
struct WarmUpCase {
  std::string source;
  int frames;
  int lastNumber;
  int lastTone;
};

TEST_F(WarmUp, ShowsCountsAndRisingTonesPerSource) {
  for (const WarmUpCase& c :
       {WarmUpCase{"IP", 101, 1000, 1500}, WarmUpCase{"OTHER", 11, 100, 600}}) {
    SCOPED_TRACE(c.source);
    ScriptedPlatform platform(platform::RunSettings{c.source, "127.0.0.1:1"});
    // More frames than either case needs, so the loop's own limit has to end the run. Copying a
    // cv::Mat copies only its header, hence all 200 entries share the pixels of frame_.
    platform.setFrames(std::vector<cv::Mat>(200, frame_));
    auto source = platform.openFrameSource(c.source);
    cv::Mat last;
    ASSERT_EQ(runWarmUp(platform, source.get(), 300, 7, makeOverlayFont(), last), WarmUpEnd::Done);
    EXPECT_EQ(platform.framesRead(), c.frames);

    // Window, then per frame: show, 5 ms key wait, tone; then the window goes.
    const auto& events = platform.events();
    // One event precedes the two window events, so frame i starts at index 3 + 3 * i. For 11
    // frames that makes 1 + 2 + 33 + 1 = 37 events, the last being the window's destruction at
    // index 36.
    ASSERT_EQ(events.size(), 1u + 2u + 3u * c.frames + 1u);
    EXPECT_EQ(events[1].kind, Kind::NamedWindow);
    EXPECT_EQ(events[1].title, "INIT");
    EXPECT_EQ(events[2].kind, Kind::MoveWindow);
    EXPECT_EQ(events[2].a, 300);
    EXPECT_EQ(events[2].b, 7);
    for (int i = 0; i < c.frames; ++i) {
      const auto& show = events[3 + 3 * i];
      const auto& wait = events[4 + 3 * i];
      const auto& tone = events[5 + 3 * i];
      ASSERT_EQ(show.kind, Kind::Show);
      EXPECT_EQ(show.title, "INIT");
      ASSERT_EQ(wait.kind, Kind::WaitKey);
      EXPECT_EQ(wait.a, 5);
      ASSERT_EQ(tone.kind, Kind::Beep);
      EXPECT_EQ(tone.a, 500 + 10 * i);
      EXPECT_EQ(tone.b, 5);
    }
    EXPECT_EQ(events.back().kind, Kind::Destroy);
    EXPECT_EQ(events.back().title, "INIT");
    EXPECT_EQ(platform.eventsOf(Kind::Beep).back().a, c.lastTone);

    // The shown frames carry "INIT: i*10" at (20, 30) in blue.
    const auto shown = platform.shown("INIT");
    // The last frame's number comes from the case table instead of the i * 10 formula, so an error
    // in the frame count cannot cancel itself out here.
    for (int i : {0, 1, c.frames - 1}) {
      const int number = i == c.frames - 1 ? c.lastNumber : i * 10;
      cv::Mat expected = frame_.clone();
      drawOverlayText(expected, "INIT: " + std::to_string(number), cv::Point(20, 30),
                      makeOverlayFont(), kBlue);
      EXPECT_EQ(cv::countNonZero(changedPixels(expected, shown[static_cast<std::size_t>(i)])), 0)
          << "frame " << i;
    }
    EXPECT_GT(cv::countNonZero(changedPixels(frame_, shown.front())), 0);
    // The last frame is handed back (with its text) in a buffer of its own.
    EXPECT_EQ(cv::countNonZero(changedPixels(shown.back(), last)), 0);
    EXPECT_TRUE(platform.eventsOf(Kind::Box).empty());
  }
}

TEST_F(WarmUp, FailsWithTheBoxOnTheMissingFrame) {
  // k counts from 1 and names the read that fails, as only k - 1 frames are queued. With k = 1
  // nothing is shown; with k = 101 the failure hits the very last warm-up frame, which requires
  // the default settings to select the 101-frame run.
  for (int k : {1, 2, 57, 101}) {
    SCOPED_TRACE(k);
    ScriptedPlatform platform;
    platform.setFrames(std::vector<cv::Mat>(static_cast<std::size_t>(k - 1), frame_));
    auto source = platform.openFrameSource("IP");
    cv::Mat last;
    EXPECT_EQ(runWarmUp(platform, source.get(), 300, 0, makeOverlayFont(), last),
              WarmUpEnd::NoFrame);
    EXPECT_EQ(platform.shown("INIT").size(), static_cast<std::size_t>(k - 1));
    const auto boxes = platform.eventsOf(Kind::Box);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Image can't be loaded.");
    EXPECT_EQ(boxes[0].title, "Image load error");
    EXPECT_EQ(platform.events().back().kind, Kind::Box) << "nothing runs after the box";
    // The window stays open on this path, unlike on the other two endings.
    EXPECT_TRUE(platform.eventsOf(Kind::Destroy).empty());
  }
}

TEST_F(WarmUp, WithoutASourceFailsAtOnce) {
  ScriptedPlatform platform(platform::RunSettings{"USB", "127.0.0.1:1"});
  // A frame is available, so the failure must come from the source and not from an empty queue;
  // framesRead() staying 0 confirms it.
  platform.setFrames({frame_});
  auto source = platform.openFrameSource(platform.settings().captureSource);
  cv::Mat last;
  EXPECT_EQ(runWarmUp(platform, source.get(), 300, 0, makeOverlayFont(), last), WarmUpEnd::NoFrame);
  EXPECT_EQ(platform.framesRead(), 0);
  EXPECT_EQ(platform.eventsOf(Kind::Box).size(), 1u);
}

TEST_F(WarmUp, IgnoresKeysEscapeIncluded) {
  ScriptedPlatform platform(platform::RunSettings{"OTHER", "127.0.0.1:1"});
  platform.setFrames(std::vector<cv::Mat>(20, frame_));
  // Both keys fall within the 11 waits of this short run, so reading all 11 frames shows that
  // neither cut it short.
  platform.pressKeyAtWait(0, platform::kEscapeKey);
  platform.pressKeyAtWait(3, 'q');
  auto source = platform.openFrameSource("OTHER");
  cv::Mat last;
  EXPECT_EQ(runWarmUp(platform, source.get(), 0, 0, makeOverlayFont(), last), WarmUpEnd::Done);
  EXPECT_EQ(platform.framesRead(), 11);
}

// ESC is ignored, but a stop request of the operating system ends the
// warm-up after the frame in progress, wherever it arrives.
TEST_F(WarmUp, AStopRequestEndsItAfterTheFrameInProgress) {
  // Frame 100 is the last warm-up frame; 101 is the first one after it.
  for (int stopAfter : {0, 5, 100, 101}) {
    SCOPED_TRACE(stopAfter);
    ScriptedPlatform platform;
    platform.setFrames(std::vector<cv::Mat>(200, frame_));
    platform.requestStopAfterFrame(stopAfter);
    auto source = platform.openFrameSource("IP");
    cv::Mat last;
    // stopAfter is a frame index from 0, so a stop after frame 5 means 6 frames read. At 100 the
    // run has read all 101 frames yet still reports Stopped; at 101 the warm-up is over before the
    // request can arise, and min() caps the count at 101.
    EXPECT_EQ(runWarmUp(platform, source.get(), 0, 0, makeOverlayFont(), last),
              stopAfter == 101 ? WarmUpEnd::Done : WarmUpEnd::Stopped);
    EXPECT_EQ(platform.framesRead(), std::min(stopAfter + 1, 101));
    EXPECT_EQ(platform.events().back().kind, Kind::Destroy);
    EXPECT_TRUE(platform.eventsOf(Kind::Box).empty());
  }
}

}  // namespace
}  // namespace waymark
