#include "floorseg/image_steps.hpp"

#include "platform/scripted_platform.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace floorseg {
namespace {

struct SmoothingTest : ::testing::Test {
  platform::ScriptedPlatform platform;
  RunContext ctx{platform, 0, {}};
};

TEST(Closing, AnchorAtTheTopLeftCellShiftsTheResultUpAndLeft) {
  // Each iteration of dilation and of erosion moves the shape 4 pixels up-left.
  for (const auto& [iterations, corner] : {std::pair{1, 36}, {2, 32}, {3, 28}}) {
    cv::Mat image = cv::Mat::zeros(100, 100, CV_8UC1);
    image(cv::Rect(40, 40, 20, 20)).setTo(255);
    closeInPlace(image, iterations);
    EXPECT_EQ(cv::boundingRect(image), cv::Rect(corner, corner, 20, 20)) << iterations;
    EXPECT_EQ(cv::countNonZero(image), 400) << iterations;
  }
}

TEST(Closing, FillsSmallHoles) {
  cv::Mat image(50, 70, CV_8UC1, cv::Scalar(255));
  image(cv::Rect(30, 20, 3, 3)).setTo(0);
  closeInPlace(image, 3);
  EXPECT_EQ(cv::countNonZero(image), 50 * 70);
}

TEST(Closing, EmptyMaskStaysEmptyUpToItsCorners) {
  // Near the bottom-right corner the shifted element lies wholly outside the
  // image; the border must come from the image, not from an infinite value.
  cv::Mat image = cv::Mat::zeros(40, 60, CV_8UC1);
  closeInPlace(image, 3);
  EXPECT_EQ(cv::countNonZero(image), 0);
}

TEST_F(SmoothingTest, SeesOnlyTheWorkingArea) {
  // Bright rows above the working area must not bleed into its top rows.
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
  frame.rowRange(0, 50).setTo(cv::Scalar(255, 0, 255));
  const cv::Mat img = smoothWorkingArea(ctx, frame(cv::Rect(0, 50, 640, 430)));
  ASSERT_EQ(img.size(), cv::Size(640, 430));
  cv::Mat differs;
  cv::compare(img, cv::Scalar(90, 90, 90), differs, cv::CMP_NE);
  EXPECT_EQ(cv::countNonZero(differs.reshape(1)), 0);
}

TEST_F(SmoothingTest, ReplicatesTheBorder) {
  // Column 0 black, the rest 200: with a replicated border column 0 only gets
  // the taps right of the centre.
  cv::Mat area(40, 40, CV_8UC3, cv::Scalar::all(200));
  area.col(0).setTo(cv::Scalar::all(0));
  const cv::Mat img = smoothWorkingArea(ctx, area);
  const cv::Mat kernel = cv::getGaussianKernel(9, 0, CV_64F);
  double rightTaps = 0.0;
  for (int i = 5; i < 9; ++i) rightTaps += kernel.at<double>(i);
  EXPECT_NEAR(img.at<cv::Vec3b>(20, 0)[0], 200.0 * rightTaps, 1.0);
}

}  // namespace
}  // namespace floorseg
