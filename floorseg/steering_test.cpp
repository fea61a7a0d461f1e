#include "floorseg/steering.hpp"

#include "floorseg/image_steps.hpp"
#include "platform/scripted_platform.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace floorseg {
namespace {

struct SteeringTest : ::testing::Test {
  platform::ScriptedPlatform platform;
  RunContext ctx{platform, 0, {640, 430}};
};

TEST(RateNonZero, TurnAndTextFollowTheBalanceOfFreePixels) {
  EXPECT_NEAR(rateNonZeroTurn(30000, 50000, 137600.0), 13.081, 0.001);
  EXPECT_EQ(truncateTurn(rateNonZeroTurn(30000, 50000, 137600.0)), 13);
  EXPECT_EQ(turnText(13), "TURN: +13 RIGHT");
  EXPECT_EQ(truncateTurn(rateNonZeroTurn(50000, 30000, 137600.0)), -13);
  EXPECT_EQ(turnText(-13), "TURN: -13 LEFT");
  // All free pixels on one side: about 90 degrees.
  EXPECT_EQ(truncateTurn(rateNonZeroTurn(0, 137600, 137600.0)), 90);
  // A one-pixel working area has a normaliser of 0.
  EXPECT_EQ(truncateTurn(rateNonZeroTurn(0, 0, 0.0)), 0);
  EXPECT_EQ(truncateTurn(rateNonZeroTurn(0, 1, 0.0)), 180);
}

TEST(TurnText, FormatsSignDirectionAndTwoDigits) {
  for (const auto& [turn, text] : {std::pair{13, "TURN: +13 RIGHT"},
                                   {-5, "TURN: -05 LEFT"},
                                   {0, "TURN: +00"},
                                   {7, "TURN: +07 RIGHT"},
                                   {-90, "TURN: -90 LEFT"},
                                   {-180, "TURN: -180 LEFT"}})
    EXPECT_EQ(turnText(turn), text) << turn;
}

struct LineCase {
  cv::Point point2;
  double dir;
  int turn;
};

TEST(LineDirection, TurnIsTheAngleToTheVertical) {
  const cv::Point point1(320, 429);
  for (const LineCase& c :
       {LineCase{{420, 0}, 4.29, 13}, LineCase{{220, 0}, -4.29, -13}, LineCase{{320, 0}, 9999, 0},
        LineCase{{639, 0}, 429.0 / 319, 36}, LineCase{{0, 0}, -429.0 / 320, -36},
        LineCase{{330, 200}, 22.9, 2}, LineCase{{100, 300}, -129.0 / 220, -59}}) {
    const double dir = lineDirection(point1, c.point2);
    EXPECT_NEAR(dir, c.dir, 1e-9) << c.point2;
    EXPECT_EQ(turnFromDirection(dir), c.turn) << c.point2;
  }
}

TEST(CorridorWidth, HalfWidthsGrowTowardTheRobot) {
  for (const auto& [row, half] : {std::pair{429, 142}, {300, 110}, {100, 49}, {10, 9}, {1, 1}})
    EXPECT_EQ(static_cast<int>(corridorWidth(64, row) / 2.0), half) << row;
  EXPECT_EQ(corridorWidth(64, 0), 0.0);
}

TEST(FreeRuns, RunsCloseAtTheFirstBlockedColumnOrAtTheLastColumn) {
  cv::Mat mask = cv::Mat::zeros(3, 640, CV_8UC1);
  mask.row(0).setTo(255);
  mask(cv::Rect(100, 1, 100, 1)).setTo(255);  // 100..199, blocked at 200
  mask.at<unsigned char>(1, 639) = 255;       // opens and closes at the last column
  const std::vector<FreeRun> all = freeRunsOfRow(mask, 0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].centre, cv::Point(319, 0));
  EXPECT_EQ(all[0].length, 639);
  const std::vector<FreeRun> two = freeRunsOfRow(mask, 1);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].centre, cv::Point(150, 1));
  EXPECT_EQ(two[0].length, 100);
  EXPECT_EQ(two[1].centre, cv::Point(639, 1));
  EXPECT_EQ(two[1].length, 0);
  EXPECT_TRUE(freeRunsOfRow(mask, 2).empty());
}

TEST(FreeRuns, KeepsTheFirstTwentyRunsOfACrowdedRow) {
  cv::Mat mask = cv::Mat::zeros(1, 640, CV_8UC1);
  for (int run = 0; run < 25; ++run) mask(cv::Rect(run * 20, 0, 10, 1)).setTo(255);
  const std::vector<FreeRun> runs = freeRunsOfRow(mask, 0);
  ASSERT_EQ(runs.size(), 20u);
  EXPECT_EQ(runs.back().centre.x, (19 * 20 + 19 * 20 + 10) / 2);
}

// A walk straight up the middle column of a free 640 x 430 mask with one
// obstacle pixel: the corridor at the bottom row spans columns 178 to 461.
class CorridorEdges : public SteeringTest,
                      public ::testing::WithParamInterface<std::pair<int, bool>> {};

TEST_P(CorridorEdges, RightEndIsExcluded) {
  const auto [column, blocks] = GetParam();
  cv::Mat mask(430, 640, CV_8UC1, cv::Scalar(255));
  mask.at<unsigned char>(429, column) = 0;
  const cv::Mat before = mask.clone();
  int y = 0;
  const int result = traceCorridor(ctx, &y, {320, 429}, {320, 0}, 64, mask);
  EXPECT_EQ(result, blocks ? 0 : 1);
  EXPECT_EQ(y, blocks ? 429 : 0);
  if (blocks) {
    EXPECT_EQ(cv::norm(mask, before, cv::NORM_INF), 0.0) << "a blocked walk leaves the mask";
  } else {
    EXPECT_EQ(mask.at<unsigned char>(429, 178), kCorridorMark);
    EXPECT_EQ(mask.at<unsigned char>(429, 461), kCorridorMark);
    EXPECT_EQ(mask.at<unsigned char>(429, column), 0) << "outside the corridor";
    EXPECT_EQ(mask.at<unsigned char>(0, 320), 255) << "the target row is not walked";
  }
}

INSTANTIATE_TEST_SUITE_P(Columns, CorridorEdges,
                         ::testing::Values(std::pair{177, false}, std::pair{178, true},
                                           std::pair{461, true}, std::pair{462, false}));

TEST(TraceView, BlockedWalkShowsTheMarkUpToTheBlockingPixel) {
  // A mask of the debug view's own size, so the view shows it pixel for pixel.
  platform::ScriptedPlatform platform;
  RunContext ctx{platform, 3, {640, 360}};
  cv::Mat mask(360, 640, CV_8UC1, cv::Scalar(255));
  mask.at<unsigned char>(200, 300) = 0;
  const cv::Mat before = mask.clone();
  int y = 0;
  ASSERT_EQ(traceCorridor(ctx, &y, {320, 359}, {320, 0}, 64, mask), 0);
  EXPECT_EQ(y, 200);
  EXPECT_EQ(cv::norm(mask, before, cv::NORM_INF), 0.0);
  const std::vector<cv::Mat> shown = platform.shown(kImageTraceTitle);
  ASSERT_EQ(shown.size(), 1u);
  const cv::Mat& view = shown[0];
  const int half200 = static_cast<int>(corridorWidth(64, 200) / 2.0);
  const int half201 = static_cast<int>(corridorWidth(64, 201) / 2.0);
  EXPECT_EQ(cv::countNonZero(view.row(200) == kCorridorMark), 300 - (320 - half200) + 1);
  EXPECT_EQ(view.at<unsigned char>(200, 300), kCorridorMark) << "the blocking pixel is marked";
  EXPECT_EQ(view.at<unsigned char>(200, 301), 255);
  EXPECT_EQ(cv::countNonZero(view.row(201) == kCorridorMark), 2 * half201);
  EXPECT_EQ(cv::countNonZero(view.rowRange(0, 200) == kCorridorMark), 0);

  // Free: the same corridor marked into the mask, which the view shows.
  mask.at<unsigned char>(200, 300) = 255;
  ASSERT_EQ(traceCorridor(ctx, &y, {320, 359}, {320, 0}, 64, mask), 1);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(cv::countNonZero(mask.row(201) == kCorridorMark), 2 * half201);
  EXPECT_EQ(cv::countNonZero(mask.row(0) == kCorridorMark), 0);
  ASSERT_EQ(platform.shown(kImageTraceTitle).size(), 2u);
  EXPECT_EQ(cv::norm(platform.shown(kImageTraceTitle)[1], mask, cv::NORM_INF), 0.0);
}

TEST_F(SteeringTest, CorridorRowsThatDoNotFitAreNotTested) {
  // Toward (0, 0) the corridor runs out of the image near the top; an obstacle
  // there does not block, the same obstacle lower down does.
  cv::Mat mask(430, 640, CV_8UC1, cv::Scalar(255));
  mask.at<unsigned char>(5, 2) = 0;
  int y = 0;
  EXPECT_EQ(traceCorridor(ctx, &y, {320, 429}, {0, 0}, 64, mask), 1);

  cv::Mat blocked(430, 640, CV_8UC1, cv::Scalar(255));
  blocked.at<unsigned char>(300, 225) = 0;  // on the line at row 300 (column 223)
  EXPECT_EQ(traceCorridor(ctx, &y, {320, 429}, {0, 0}, 64, blocked), 0);
  EXPECT_EQ(y, 300);
}

TEST_F(SteeringTest, AllFreeMaskGoesStraightInOnePass) {
  cv::Mat mask(430, 640, CV_8UC1, cv::Scalar(255));
  const TraceResult result = imageTrace(ctx, mask);
  EXPECT_EQ(result.passes, 1);
  EXPECT_TRUE(result.free);
  EXPECT_EQ(result.point1, cv::Point(320, 429));
  EXPECT_EQ(result.point2, cv::Point(319, 0));
  EXPECT_EQ(result.turn, 0);
  EXPECT_GT(cv::countNonZero(mask == kCorridorMark), 0);
}

TEST_F(SteeringTest, AllZeroMaskStopsWhenTheRowComesBack) {
  cv::Mat mask = cv::Mat::zeros(430, 640, CV_8UC1);
  const TraceResult result = imageTrace(ctx, mask);
  EXPECT_EQ(result.passes, 2);
  EXPECT_FALSE(result.free);
  EXPECT_EQ(result.point2, cv::Point(320, 0));
  EXPECT_EQ(result.turn, 0);
  EXPECT_EQ(cv::countNonZero(mask), 0) << "no corridor mark after a blocked walk";
}

TEST_F(SteeringTest, EqualRunsTargetTheLeftOne) {
  // A wall across the top rows with two gaps of equal width; the closing keeps
  // them (they are wide), so the target is the centre of the left one.
  cv::Mat mask(430, 640, CV_8UC1, cv::Scalar(255));
  mask(cv::Rect(0, 0, 640, 60)).setTo(0);
  mask(cv::Rect(60, 0, 160, 60)).setTo(255);
  mask(cv::Rect(420, 0, 160, 60)).setTo(255);
  cv::Mat closed = mask.clone();
  closeInPlace(closed, 5);
  const std::vector<FreeRun> runs = freeRunsOfRow(closed, 0);
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_EQ(runs[0].length, runs[1].length);

  const TraceResult result = imageTrace(ctx, mask);
  EXPECT_EQ(result.passes, 1);
  EXPECT_TRUE(result.free);
  EXPECT_EQ(result.point2, runs[0].centre);
  EXPECT_LT(result.turn, 0);
}

TEST_F(SteeringTest, NextPassScansThreeRowsAboveTheBlockingRow) {
  // A wall across the middle with a wide gap on the right. The first walk,
  // toward the middle of the free top row, hits the wall's bottom row; the
  // second pass scans the row three above it, inside the wall, where the only
  // run is the gap, and the corridor through the gap is free.
  cv::Mat mask(430, 640, CV_8UC1, cv::Scalar(255));
  mask(cv::Rect(0, 150, 400, 100)).setTo(0);
  cv::Mat closed = mask.clone();
  closeInPlace(closed, 5);
  int wallBottom = 429;
  while (closed.at<unsigned char>(wallBottom, 320) != 0) --wallBottom;
  const std::vector<FreeRun> gap = freeRunsOfRow(closed, wallBottom - 3);
  ASSERT_EQ(gap.size(), 1u);

  const TraceResult result = imageTrace(ctx, mask);
  EXPECT_EQ(result.passes, 2);
  EXPECT_TRUE(result.free);
  EXPECT_EQ(result.point2, gap[0].centre);
  EXPECT_GT(result.turn, 0);
}

}  // namespace
}  // namespace floorseg
