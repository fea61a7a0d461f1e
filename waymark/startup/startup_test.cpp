#include "waymark/startup/startup.hpp"

#include "platform/scripted_platform.hpp"
#include "testing/test_data.hpp"

#include <gtest/gtest.h>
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
  cv::Mat diff;
  cv::absdiff(before, after, diff);
  if (diff.channels() > 1) cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
  return diff > 0;
}

// --- overlay font ---------------------------------------------------------

TEST(OverlayFont, HasTheSlantedSimplexValues) {
  const OverlayFont font = makeOverlayFont();
  EXPECT_EQ(font.face, cv::FONT_HERSHEY_SIMPLEX);
  EXPECT_DOUBLE_EQ(font.hscale, 0.5);
  EXPECT_DOUBLE_EQ(font.vscale, 1.0);
  EXPECT_DOUBLE_EQ(font.shear, 2.0);
  EXPECT_EQ(font.thickness, 3);
  EXPECT_EQ(font.lineType, 8);
}

// A vertical stroke ("I") must lean right by `shear` pixels per pixel of height,
// start at the origin on the baseline and be painted only in the text colour.
TEST(OverlayFont, SlantsAVerticalStrokeByTheShear) {
  cv::Mat image(120, 200, CV_8UC3, cv::Scalar(10, 20, 30));
  const cv::Mat before = image.clone();
  const cv::Point org(40, 90);
  drawOverlayText(image, "I", org, makeOverlayFont(), kBlue);

  const cv::Mat changed = changedPixels(before, image);
  ASSERT_GT(cv::countNonZero(changed), 0);
  // Every changed pixel has exactly the text colour.
  cv::Mat blueMask;
  cv::inRange(image, kBlue, kBlue, blueMask);
  EXPECT_EQ(cv::countNonZero(changed & ~blueMask), 0);

  // Mean column of the painted pixels per row; fit the slope over the rows.
  std::vector<cv::Point2d> centres;
  int top = image.rows, bottom = -1;
  for (int row = 0; row < changed.rows; ++row) {
    std::vector<cv::Point> points;
    cv::findNonZero(changed.row(row), points);
    if (points.empty()) continue;
    double sum = 0;
    for (const cv::Point& p : points) sum += p.x;
    centres.emplace_back(row, sum / points.size());
    top = std::min(top, row);
    bottom = std::max(bottom, row);
  }
  ASSERT_GE(centres.size(), 10u);
  const cv::Point2d first = centres.front(), last = centres.back();
  const double slope = (first.y - last.y) / (last.x - first.x);  // columns per row upwards
  EXPECT_NEAR(slope, 2.0, 0.2);
  // The glyph stands on the baseline: the bottom of the stroke is at the
  // origin's row (within the stroke half-width) and near the origin's column.
  EXPECT_NEAR(bottom, org.y, 2);
  EXPECT_NEAR(last.y, org.x + 2, 4);
  // About 21 pixels tall at vscale 1.0, as the simplex capitals are.
  EXPECT_NEAR(bottom - top, 22, 3);
}

TEST(OverlayFont, SqueezesTheWidthAndKeepsTheStrokeThickness) {
  const OverlayFont font = makeOverlayFont();
  cv::Mat image(100, 600, CV_8UC1, cv::Scalar(0));
  const std::string text = "----------";
  drawOverlayText(image, text, cv::Point(20, 60), font, cv::Scalar(255));
  const cv::Rect painted = cv::boundingRect(image);
  // A dash lies at about 8 px above the baseline, so the whole row of dashes
  // is shifted by about 16 px and is half as wide as cv::putText draws it.
  int base = 0;
  const int uprightWidth = cv::getTextSize(text, font.face, 1.0, 1, &base).width;
  EXPECT_NEAR(painted.width, uprightWidth * 0.5, 8);
  // A horizontal stroke keeps the 3-pixel thickness.
  EXPECT_EQ(painted.height, 3);
  EXPECT_NEAR(painted.x, 20 + 2 * (60 - painted.y - 1), 6);
}

TEST(OverlayFont, ClipsAtTheImageBorder) {
  const OverlayFont font = makeOverlayFont();
  cv::Mat image(40, 60, CV_8UC3, cv::Scalar(0, 0, 0));
  // Mostly outside on the right and below: only the part inside is painted.
  drawOverlayText(image, "TURN: 10 SEGMENT: 1/2", cv::Point(30, 50), font, kBlue);
  EXPECT_GT(cv::countNonZero(changedPixels(cv::Mat::zeros(40, 60, CV_8UC3), image)), 0);

  // Wholly outside: nothing changes.
  cv::Mat untouched(40, 60, CV_8UC3, cv::Scalar(0, 0, 0));
  drawOverlayText(untouched, "INIT: 0", cv::Point(-500, 20), font, kBlue);
  drawOverlayText(untouched, "INIT: 0", cv::Point(10, 200), font, kBlue);
  EXPECT_EQ(cv::countNonZero(changedPixels(cv::Mat::zeros(40, 60, CV_8UC3), untouched)), 0);
}

TEST(OverlayFont, DifferentTextsDrawDifferentPixels) {
  const OverlayFont font = makeOverlayFont();
  cv::Mat a(60, 300, CV_8UC3, cv::Scalar(0, 0, 0)), b = a.clone();
  drawOverlayText(a, "INIT: 990", cv::Point(20, 30), font, kBlue);
  drawOverlayText(b, "INIT: 1000", cv::Point(20, 30), font, kBlue);
  EXPECT_GT(cv::countNonZero(changedPixels(a, b)), 0);
}

// --- frame source ---------------------------------------------------------

TEST(OpenFrameSource, OpensOnlyTheKnownSources) {
  for (const std::string name : {"IP", "OTHER"}) {
    ScriptedPlatform platform;
    EXPECT_NE(openFrameSource(platform, name), nullptr) << name;
    ASSERT_EQ(platform.eventsOf(Kind::OpenSource).size(), 1u);
    EXPECT_EQ(platform.eventsOf(Kind::OpenSource)[0].text, name);
  }
  ScriptedPlatform platform;
  EXPECT_EQ(openFrameSource(platform, "USB"), nullptr);
  EXPECT_TRUE(platform.eventsOf(Kind::OpenSource).empty()) << "an unknown name opens nothing";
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
    platform.setFrames(std::vector<cv::Mat>(200, frame_));
    auto source = openFrameSource(platform, c.source);
    cv::Mat last;
    ASSERT_TRUE(runWarmUp(platform, source.get(), 300, 7, makeOverlayFont(), last));
    EXPECT_EQ(platform.framesRead(), c.frames);

    // Window, then per frame: show, 5 ms key wait, tone; then the window goes.
    const auto& events = platform.events();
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
  for (int k : {1, 2, 57, 101}) {
    SCOPED_TRACE(k);
    ScriptedPlatform platform;
    platform.setFrames(std::vector<cv::Mat>(static_cast<std::size_t>(k - 1), frame_));
    auto source = openFrameSource(platform, "IP");
    cv::Mat last;
    EXPECT_FALSE(runWarmUp(platform, source.get(), 300, 0, makeOverlayFont(), last));
    EXPECT_EQ(platform.shown("INIT").size(), static_cast<std::size_t>(k - 1));
    const auto boxes = platform.eventsOf(Kind::Box);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Image can't be loaded.");
    EXPECT_EQ(boxes[0].title, "Image load error");
    EXPECT_EQ(platform.events().back().kind, Kind::Box) << "nothing runs after the box";
    EXPECT_TRUE(platform.eventsOf(Kind::Destroy).empty());
  }
}

TEST_F(WarmUp, WithoutASourceFailsAtOnce) {
  ScriptedPlatform platform(platform::RunSettings{"USB", "127.0.0.1:1"});
  platform.setFrames({frame_});
  auto source = openFrameSource(platform, platform.settings().captureSource);
  cv::Mat last;
  EXPECT_FALSE(runWarmUp(platform, source.get(), 300, 0, makeOverlayFont(), last));
  EXPECT_EQ(platform.framesRead(), 0);
  EXPECT_EQ(platform.eventsOf(Kind::Box).size(), 1u);
}

TEST_F(WarmUp, IgnoresKeysEscapeIncluded) {
  ScriptedPlatform platform(platform::RunSettings{"OTHER", "127.0.0.1:1"});
  platform.setFrames(std::vector<cv::Mat>(20, frame_));
  platform.pressKeyAtWait(0, platform::kEscapeKey);
  platform.pressKeyAtWait(3, 'q');
  auto source = openFrameSource(platform, "OTHER");
  cv::Mat last;
  EXPECT_TRUE(runWarmUp(platform, source.get(), 0, 0, makeOverlayFont(), last));
  EXPECT_EQ(platform.framesRead(), 11);
}

}  // namespace
}  // namespace waymark
