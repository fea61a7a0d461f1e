#include "waymark/navigate/navigation_display.hpp"

#include "platform/scripted_platform.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace waymark {
namespace {

const cv::Scalar kBlue(255, 0, 0);
const cv::Scalar kRed(0, 0, 255);
const cv::Scalar kGrey(90, 90, 90);

cv::Vec3b bgr(const cv::Scalar& s) {
  return cv::Vec3b(static_cast<uchar>(s[0]), static_cast<uchar>(s[1]), static_cast<uchar>(s[2]));
}

struct TurnCase {
  int finalTurn;
  cv::Point target;
  cv::Scalar color;
};

// The turns listed for a 640 x 480 frame, with the border ends and colours.
const TurnCase kTurnCases[] = {
    {0, {319, 0}, {0, 255, 0}},    {10, {404, 0}, {0, 127, 127}}, {-10, {235, 0}, {0, 127, 127}},
    {31, {608, 0}, {0, 0, 255}},   {-31, {31, 0}, {0, 0, 255}},   {-90, {0, 480}, {0, 0, 255}},
    {80, {640, 423}, {0, 0, 255}}, {-80, {0, 423}, {0, 0, 255}},  {-3, {294, 0}, {0, 216, 38}},
    {20, {494, 0}, {0, 0, 255}},
};

TEST(TurnLine, EndPointsAndColoursAt640x480) {
  for (const TurnCase& c : kTurnCases) {
    SCOPED_TRACE(c.finalTurn);
    const TurnLine line = turnLineGeometry(c.finalTurn, 640, 480);
    EXPECT_EQ(line.startPoint, cv::Point(320, 480));
    EXPECT_EQ(line.targetPoint, c.target);
    EXPECT_EQ(line.color, c.color);
  }
}

TEST(TurnLine, LeansTheWayOfTheTurnAtOtherSizes) {
  for (int turn = -89; turn <= 89; ++turn) {
    const TurnLine line = turnLineGeometry(turn, 320, 240);
    EXPECT_EQ(line.startPoint, cv::Point(160, 240));
    if (turn > 0) {
      EXPECT_GT(line.targetPoint.x, 160) << turn;
    } else if (turn < 0) {
      EXPECT_LT(line.targetPoint.x, 160) << turn;
    }
    // Always on the border of the image (or one past the right column).
    const cv::Point p = line.targetPoint;
    EXPECT_TRUE(p.y == 0 || p.x == 0 || p.x == 320) << turn;
    EXPECT_TRUE(p.x >= 0 && p.x <= 320 && p.y >= 0 && p.y <= 240) << turn;
  }
}

struct BarCase {
  double sum;
  int threshold;
  bool visible;
  cv::Rect fill;
  cv::Scalar fillColor;
};

TEST(ArrivalBar, RectanglesAndColoursAt640x480) {
  const BarCase cases[] = {
      {200.0, 100, true, {560, 12, 64, 230}, {0, 127, 127}},
      {50.0, 100, true, {560, 12, 64, 460}, {0, 255, 0}},    // arrival: capped at 1
      {0.0, 100, false, {560, 12, 64, 0}, {0, 0, 255}},      // no correspondence
      {300.0, 0, false, {560, 12, 64, 0}, {0, 0, 255}},      // tolerance 0
      {100000.0, 100, true, {560, 12, 64, 0}, {0, 0, 254}},  // q * 460 below 1
  };
  for (const BarCase& c : cases) {
    SCOPED_TRACE(c.sum);
    const ArrivalBar bar = arrivalBarGeometry(c.sum, c.threshold, 640, 480);
    EXPECT_EQ(bar.visible, c.visible);
    EXPECT_EQ(bar.background, cv::Rect(560, 12, 64, 460));
    EXPECT_EQ(bar.fill, c.fill);
    EXPECT_EQ(bar.fillColor, c.fillColor);
  }
}

// A grey frame, a darker milestone and a few pairs; the fixture draws one view.
class Display : public ::testing::Test {
 protected:
  Display()
      : frame_(480, 640, CV_8UC3, kGrey),
        milestone_(480, 640, CV_8UC3, cv::Scalar(40, 40, 40)),
        correspond_(960, 640, CV_8UC3),
        navImg_(480, 640, CV_8UC3),
        font_(makeOverlayFont()) {
    live_ = {point(100, 300), point(200.4f, 350.6f)};
    recorded_ = {point(500, 100), point(90, 310)};
    view_.frame = &frame_;
    view_.milestone = &milestone_;
    view_.ptpairs = &pairs_;
    view_.replImgKeypoints = &live_;
    view_.mileStoneKeypoints = &recorded_;
    view_.font = &font_;
    view_.segIndex = 1;
    view_.segmentNum = 3;
  }
  static SurfPoint point(float x, float y) { return SurfPoint{{x, y}, 1, 20, 0.0f, 1000.0f}; }
  void draw() { drawNavigationFrame(view_, correspond_, navImg_); }
  // navImg_ with the text areas only: what the texts alone add to a frame.
  cv::Mat textsOnly(const std::string& turnText, bool notCorrespond, const cv::Scalar& color) {
    cv::Mat image(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    drawOverlayText(image, turnText, cv::Point(5, 30), font_, color);
    if (notCorrespond) drawOverlayText(image, "NOT CORRESPONDENCE", {20, 430}, font_, color);
    cv::Mat mask;
    cv::cvtColor(image, mask, cv::COLOR_BGR2GRAY);
    return mask > 0;
  }

  cv::Mat frame_, milestone_, correspond_, navImg_;
  OverlayFont font_;
  std::vector<SurfPoint> live_, recorded_;
  PairList pairs_;
  NavigationView view_;
};

// The shown NAVIGATION image carries each listed turn line in its colour: a
// point a quarter of the way from the border end back to the start.
TEST_F(Display, ShowsTheTurnLinesOfTheListedTurns) {
  for (const TurnCase& c : kTurnCases) {
    SCOPED_TRACE(c.finalTurn);
    platform::ScriptedPlatform platform;
    view_.finalTurn = c.finalTurn;
    showNavigationFrame(platform, view_, correspond_, navImg_);
    const cv::Mat shown = platform.shown("NAVIGATION").at(0);
    const cv::Point2d start(320, 480), target(c.target);
    const cv::Point2d p = target + (start - target) * 0.25;
    const cv::Point pixel(std::min(cvRound(p.x), 639), std::min(cvRound(p.y), 479));
    EXPECT_EQ(shown.at<cv::Vec3b>(pixel), bgr(c.color)) << pixel;
    EXPECT_EQ(shown.at<cv::Vec3b>(479, 320), bgr(c.color)) << "from the bottom centre";
  }
}

TEST_F(Display, CompositeHoldsBothImagesAndThePairLines) {
  pairs_ = {{0, 0}, {1, 1}};
  draw();
  EXPECT_EQ(correspond_.at<cv::Vec3b>(10, 10), bgr(kGrey));
  EXPECT_EQ(correspond_.at<cv::Vec3b>(950, 630), cv::Vec3b(40, 40, 40));
  const cv::Vec3b yellow(0, 255, 255);
  // Line 0 from (100, 300) to (500, 100 + 480): its end points and middle.
  EXPECT_EQ(correspond_.at<cv::Vec3b>(300, 100), yellow);
  EXPECT_EQ(correspond_.at<cv::Vec3b>(580, 500), yellow);
  EXPECT_EQ(correspond_.at<cv::Vec3b>(440, 300), yellow);
  // Line 1 rounds its ends: (200, 351) to (90, 790).
  EXPECT_EQ(correspond_.at<cv::Vec3b>(351, 200), yellow);
  EXPECT_EQ(correspond_.at<cv::Vec3b>(790, 90), yellow);

  // Without pairs nothing yellow is drawn.
  pairs_.clear();
  draw();
  cv::Mat yellowMask;
  cv::inRange(correspond_, cv::Scalar(0, 255, 255), cv::Scalar(0, 255, 255), yellowMask);
  EXPECT_EQ(cv::countNonZero(yellowMask), 0);
}

TEST_F(Display, NoCorrespondenceShowsAStraightLineNoBarAndBothTexts) {
  view_.notCorrespond = true;
  draw();
  // Green vertical line from the bottom centre, 4 pixels wide.
  EXPECT_EQ(navImg_.at<cv::Vec3b>(240, 319), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(navImg_.at<cv::Vec3b>(479, 320), cv::Vec3b(0, 255, 0));
  // No bar: the right strip is untouched frame.
  EXPECT_EQ(navImg_.at<cv::Vec3b>(200, 590), bgr(kGrey));
  // The texts, blue, exactly where the overlay font puts them.
  const cv::Mat expected = textsOnly("TURN:   0 SEGMENT: 2/3", true, kBlue);
  cv::Mat blue;
  cv::inRange(navImg_, kBlue, kBlue, blue);
  EXPECT_EQ(cv::countNonZero(blue != expected), 0);
  EXPECT_GT(cv::countNonZero(blue(cv::Rect(0, 380, 640, 100))), 0) << "NOT CORRESPONDENCE";
}

TEST_F(Display, BarHalfFullAndBlackBelowTheFill) {
  view_.finalTurn = 10;
  view_.matchDistanceSum = 200.0;
  view_.arrivalThreshold = 100;
  draw();
  EXPECT_EQ(navImg_.at<cv::Vec3b>(12, 560), cv::Vec3b(0, 127, 127));
  EXPECT_EQ(navImg_.at<cv::Vec3b>(241, 623), cv::Vec3b(0, 127, 127));
  EXPECT_EQ(navImg_.at<cv::Vec3b>(242, 560), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(navImg_.at<cv::Vec3b>(471, 623), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(navImg_.at<cv::Vec3b>(472, 600), bgr(kGrey));
  EXPECT_EQ(navImg_.at<cv::Vec3b>(100, 624), bgr(kGrey));
  EXPECT_EQ(navImg_.at<cv::Vec3b>(11, 600), bgr(kGrey));
  // Turn 10: the line leans right, to (404, 0), in (0, 127, 127).
  EXPECT_EQ(navImg_.at<cv::Vec3b>(240, 362), cv::Vec3b(0, 127, 127));
  cv::Mat noText;
  cv::inRange(navImg_, kBlue, kBlue, noText);
  EXPECT_EQ(cv::countNonZero(noText(cv::Rect(0, 380, 640, 100))), 0)
      << "no NOT CORRESPONDENCE on a frame with pairs";
}

TEST_F(Display, ArrivalFrameHasAFullGreenBarOverTheLineAndRedText) {
  view_.finalTurn = 80;  // the line runs through the bar towards (640, 423)
  view_.matchDistanceSum = 50.0;
  view_.arrivalThreshold = 100;
  view_.printTextColor = kRed;
  draw();
  // The bar is painted after the turn line: where they cross, the bar wins.
  const TurnLine line = turnLineGeometry(80, 640, 480);
  const int y =
      line.startPoint.y + (line.targetPoint.y - line.startPoint.y) * (600 - 320) / (640 - 320);
  EXPECT_EQ(navImg_.at<cv::Vec3b>(y, 600), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(navImg_.at<cv::Vec3b>(471, 560), cv::Vec3b(0, 255, 0));
  // The line itself, left of the bar, is red.
  EXPECT_EQ(navImg_.at<cv::Vec3b>(
                line.startPoint.y + (line.targetPoint.y - line.startPoint.y) * 100 / 320, 420),
            cv::Vec3b(0, 0, 255));
  const cv::Mat expected = textsOnly("TURN:  80 SEGMENT: 2/3", false, kRed);
  cv::Mat red;
  cv::inRange(navImg_(cv::Rect(0, 0, 300, 60)), kRed, kRed, red);
  EXPECT_EQ(cv::countNonZero(red != expected(cv::Rect(0, 0, 300, 60))), 0);
}

TEST_F(Display, TextIsDrawnOverTheBar) {
  // A narrow frame puts the bar under the turn text.
  cv::Mat frame(120, 160, CV_8UC3, kGrey), milestone = frame.clone();
  cv::Mat correspond(240, 160, CV_8UC3), navImg(120, 160, CV_8UC3);
  view_.frame = &frame;
  view_.milestone = &milestone;
  view_.matchDistanceSum = 10.0;
  view_.arrivalThreshold = 20;
  view_.segmentNum = 10;
  view_.segIndex = 9;
  drawNavigationFrame(view_, correspond, navImg);
  cv::Mat blue;
  cv::inRange(navImg(arrivalBarGeometry(10.0, 20, 160, 120).fill), kBlue, kBlue, blue);
  EXPECT_GT(cv::countNonZero(blue), 0);
}

// Drawing on several threads paints the same pixels as on one: a textured
// frame and milestone, many crossing pair lines, the bar and both texts.
TEST_F(Display, SamePixelsOnEveryThreadCount) {
  cv::RNG rng(7);
  rng.fill(frame_, cv::RNG::UNIFORM, 0, 256);
  rng.fill(milestone_, cv::RNG::UNIFORM, 0, 256);
  live_.clear();
  recorded_.clear();
  pairs_.clear();
  for (int k = 0; k < 300; ++k) {
    live_.push_back(point(rng.uniform(0.0f, 639.4f), rng.uniform(0.0f, 479.4f)));
    recorded_.push_back(point(rng.uniform(0.0f, 639.4f), rng.uniform(0.0f, 479.4f)));
    pairs_.push_back({k, 299 - k});
  }
  view_.finalTurn = -12;
  view_.matchDistanceSum = 300.0;
  view_.arrivalThreshold = 100;
  view_.notCorrespond = true;
  draw();
  const cv::Mat correspond = correspond_.clone(), navImg = navImg_.clone();
  for (const int threads : {2, 3, 0}) {
    correspond_.setTo(0);
    navImg_.setTo(0);
    view_.threads = threads;
    draw();
    EXPECT_EQ(cv::norm(correspond_, correspond, cv::NORM_INF), 0.0) << threads << " threads";
    EXPECT_EQ(cv::norm(navImg_, navImg, cv::NORM_INF), 0.0) << threads << " threads";
  }
}

// A composite too small for both halves is refused on every thread count;
// the pair lines, which wait for both halves, do not wait for ever.
TEST_F(Display, CompositeWithoutRoomForTheMilestoneIsAnErrorNotAHang) {
  pairs_ = {{0, 0}, {1, 1}};
  cv::Mat small(480, 640, CV_8UC3);
  for (const int threads : {1, 2}) {
    view_.threads = threads;
    EXPECT_THROW(drawNavigationFrame(view_, small, navImg_), cv::Exception) << threads;
  }
}

TEST_F(Display, ShowsNavigationFirstThenTheComposite) {
  platform::ScriptedPlatform platform;
  pairs_ = {{0, 0}};
  showNavigationFrame(platform, view_, correspond_, navImg_);
  EXPECT_EQ(platform.shownTitles(), (std::vector<std::string>{"NAVIGATION", "FEATURE CORESPOND"}));
  EXPECT_EQ(platform.shown("NAVIGATION")[0].size(), cv::Size(640, 480));
  EXPECT_EQ(platform.shown("FEATURE CORESPOND")[0].size(), cv::Size(640, 960));
  EXPECT_TRUE(platform.eventsOf(platform::ScriptedPlatform::EventKind::WaitKey).empty());
}

}  // namespace
}  // namespace waymark
