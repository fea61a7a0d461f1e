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

// The closing as the image library computes it with the same element, anchor
// and border.
cv::Mat libraryClosing(const cv::Mat& image, int iterations) {
  cv::Mat closed;
  cv::morphologyEx(image, closed, cv::MORPH_CLOSE, closingElement(), cv::Point(0, 0), iterations,
                   cv::BORDER_REPLICATE);
  return closed;
}

class ClosingPaths : public ::testing::TestWithParam<ClosingPath> {
 protected:
  void SetUp() override {
    if (!closingPathAvailable(GetParam())) GTEST_SKIP() << "the processor lacks this path";
  }
};

TEST_P(ClosingPaths, EqualsTheLibraryClosingOnRandomMasks) {
  // Widths around the 64-pixel words, single rows and columns, sparse and
  // dense masks, and a region of a larger image.
  cv::RNG rng(11);
  const cv::Size sizes[] = {{1, 1},   {1, 9},   {9, 1},   {2, 3},   {7, 10},   {63, 20},
                            {64, 21}, {65, 19}, {127, 8}, {128, 5}, {129, 33}, {640, 430}};
  for (const cv::Size size : sizes) {
    for (const double density : {0.1, 0.5, 0.9}) {
      for (int iterations = 1; iterations <= 6; ++iterations) {
        cv::Mat noise(size, CV_32F);
        rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
        cv::Mat mask = cv::Mat(noise < density);  // 0 or 255
        const cv::Mat expected = libraryClosing(mask, iterations);
        closeInPlace(mask, iterations, GetParam());
        ASSERT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0)
            << size << " density " << density << " iterations " << iterations;
      }
    }
  }
  cv::Mat whole(50, 200, CV_8UC1, cv::Scalar(0));
  cv::Mat noise(whole.size(), CV_32F);
  rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
  whole.setTo(255, noise < 0.6);
  const cv::Mat before = whole.clone();
  cv::Mat region = whole(cv::Rect(30, 5, 101, 40));
  const cv::Mat expected = libraryClosing(region, 3);
  closeInPlace(region, 3, GetParam());
  EXPECT_EQ(cv::norm(region, expected, cv::NORM_INF), 0.0);
  cv::Mat outside = whole != before;
  outside(cv::Rect(30, 5, 101, 40)).setTo(0);
  EXPECT_EQ(cv::countNonZero(outside), 0) << "only the region may change";
}

TEST_P(ClosingPaths, OneOddPixelInAMaskOfOneValue) {
  // All free or all blocked but for one pixel, in the whole words or in the
  // last, partly used word of a row; and masks of one value throughout.
  for (const int width : {64, 70, 640}) {
    for (const unsigned char value : {0, 255}) {
      for (const int column : {-1, 3, width - 1}) {
        cv::Mat mask(12, width, CV_8UC1, cv::Scalar(value));
        if (column >= 0) mask.at<unsigned char>(6, column) = 255 - value;
        const cv::Mat expected = libraryClosing(mask, 3);
        closeInPlace(mask, 3, GetParam());
        EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0)
            << width << " value " << int{value} << " column " << column;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ClosingPaths,
                         ::testing::Values(ClosingPath::kPortable, ClosingPath::kAvx2),
                         [](const ::testing::TestParamInfo<ClosingPath>& info) {
                           return info.param == ClosingPath::kPortable ? "portable" : "avx2";
                         });

TEST(Closing, MaskWithOtherValuesIsClosedAsGreyLevels) {
  // Many levels, or a single one that is neither 0 nor 255 anywhere in a
  // 0/255 mask: the closing is that of grey levels.
  cv::RNG rng(5);
  cv::Mat levels(37, 70, CV_8UC1);
  rng.fill(levels, cv::RNG::UNIFORM, 0, 256);
  const cv::Mat levelsExpected = libraryClosing(levels, 3);
  closeInPlace(levels, 3);
  EXPECT_EQ(cv::norm(levels, levelsExpected, cv::NORM_INF), 0.0);

  for (const int width : {64, 70, 640}) {
    for (const cv::Point odd : {cv::Point(3, 5), cv::Point(width - 1, 20)}) {
      // Sparse, so that nothing of 255 reaches the odd pixel.
      cv::Mat noise(30, width, CV_32F);
      rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
      cv::Mat mask = cv::Mat(noise < 0.002);
      mask.at<unsigned char>(odd) = 200;
      const cv::Mat expected = libraryClosing(mask, 3);
      closeInPlace(mask, 3);
      EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0) << width << " " << odd;
    }
  }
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
