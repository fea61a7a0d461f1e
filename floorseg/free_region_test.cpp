#include "floorseg/free_region.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace floorseg {
namespace {

struct HalfCase {
  cv::Size size;
  int markedColumn;  // -1: every pixel is 255
  double left;
  double right;
};

class CountHalfNonZero : public ::testing::TestWithParam<HalfCase> {};

TEST_P(CountHalfNonZero, SplitsAtColumnHalfWidthMinusOne) {
  const HalfCase c = GetParam();
  cv::Mat image(c.size, CV_8UC1, cv::Scalar(c.markedColumn < 0 ? 255 : 0));
  if (c.markedColumn >= 0) image.col(c.markedColumn).setTo(7);
  double right = -1.0, left = -1.0;
  countHalfNonZero(image, &right, &left);
  EXPECT_EQ(left, c.left);
  EXPECT_EQ(right, c.right);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CountHalfNonZero,
    ::testing::Values(HalfCase{{640, 430}, -1, 137170, 138030},  // columns 0-318 | 319-639
                      HalfCase{{640, 430}, 318, 430, 0}, HalfCase{{640, 430}, 319, 0, 430},
                      HalfCase{{640, 430}, 639, 0, 430}, HalfCase{{641, 10}, -1, 3190, 3220},
                      HalfCase{{2, 3}, -1, 0, 6}));

// Three masks of 640 x 430 for the combinations.
struct Masks {
  cv::Mat b{430, 640, CV_8UC1, cv::Scalar(255)};
  cv::Mat g{430, 640, CV_8UC1, cv::Scalar(255)};
  cv::Mat r{430, 640, CV_8UC1, cv::Scalar(255)};
  ChannelMasks channelMasks() const { return {b, g, r}; }
};

TEST(CombineByWeight, WeighsEachChannelsCountsAndKeepsTheMaskEmpty) {
  Masks masks;
  masks.g.setTo(0);
  masks.r.colRange(0, 319).setTo(0);  // R floor only in the right part
  const FreeRegion region = combineByWeight(masks.channelMasks());
  EXPECT_DOUBLE_EQ(region.leftNum, 1.4 * 137170);
  EXPECT_DOUBLE_EQ(region.rightNum, 1.4 * 138030 + 0.9 * 138030);
  EXPECT_DOUBLE_EQ(region.normNum, 454080.0);
  ASSERT_EQ(region.segmentedImg.size(), cv::Size(640, 430));
  EXPECT_EQ(cv::countNonZero(region.segmentedImg), 0);
  ASSERT_EQ(region.segmented3Img.type(), CV_8UC3);
  EXPECT_EQ(region.segmented3Img.at<cv::Vec3b>(10, 10), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(region.segmented3Img.at<cv::Vec3b>(10, 500), cv::Vec3b(255, 0, 255));
}

TEST(CombineByIntersection, FreeOnlyWhereAllThreeChannelsAgree) {
  Masks masks;
  masks.r(cv::Rect(300, 200, 40, 40)).setTo(0);  // B and G floor-coloured, R not
  masks.b(cv::Rect(100, 100, 3, 3)).setTo(0);    // a speck the closing fills
  const FreeRegion region = combineByIntersection(masks.channelMasks());
  EXPECT_EQ(region.segmentedImg.at<unsigned char>(220, 320), 0);
  EXPECT_EQ(region.segmentedImg.at<unsigned char>(101, 101), 255);
  EXPECT_EQ(region.segmentedImg.at<unsigned char>(400, 600), 255);
  EXPECT_DOUBLE_EQ(region.normNum, 137600.0);
  double right = 0.0, left = 0.0;
  countHalfNonZero(region.segmentedImg, &right, &left);
  EXPECT_EQ(region.leftNum, left);
  EXPECT_EQ(region.rightNum, right);
  EXPECT_LT(region.leftNum + region.rightNum, 640.0 * 430);
}

// A floor of the seed's colour in the bottom half and, above it, a floor that
// differs by `difference` in one channel.
struct FloodCase {
  int channel;
  int difference;
  bool joins;
};

class FloodFillRange : public ::testing::TestWithParam<FloodCase> {};

TEST_P(FloodFillRange, RangeAroundTheSeedIsInclusive) {
  const FloodCase c = GetParam();
  cv::Mat img(430, 640, CV_8UC3, cv::Scalar(100, 100, 100));
  cv::Scalar upper(100, 100, 100);
  upper[c.channel] += c.difference;
  img.rowRange(0, 215).setTo(upper);
  const cv::Mat before = img.clone();

  const FreeRegion region = segmentByFloodFill(img);
  EXPECT_EQ(region.segmentedImg.at<unsigned char>(429, 320), 255);
  EXPECT_EQ(region.segmentedImg.at<unsigned char>(10, 320), c.joins ? 255 : 0);
  EXPECT_EQ(cv::countNonZero(region.segmentedImg), c.joins ? 640 * 430 : 640 * 215);
  EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0) << "the image must stay unpainted";
  EXPECT_DOUBLE_EQ(region.normNum, 137600.0);
}

INSTANTIATE_TEST_SUITE_P(Channels, FloodFillRange,
                         ::testing::Values(FloodCase{0, 55, true}, FloodCase{0, 56, false},
                                           FloodCase{1, -55, true}, FloodCase{1, -56, false},
                                           FloodCase{2, 55, true}, FloodCase{2, 56, false}));

TEST(FloodFill, MaskLinesUpWithTheImage) {
  // Free floor from column 100 rightwards; the left part is a wall. The mask
  // must mark exactly those pixels, not shifted by the fill's border.
  cv::Mat img(430, 640, CV_8UC3, cv::Scalar(120, 120, 120));
  img.colRange(0, 100).setTo(cv::Scalar(0, 0, 0));
  img.row(0).setTo(cv::Scalar(250, 250, 250));
  const FreeRegion region = segmentByFloodFill(img);
  cv::Mat expected = cv::Mat::zeros(430, 640, CV_8UC1);
  expected(cv::Rect(100, 1, 540, 429)).setTo(255);
  EXPECT_EQ(cv::norm(region.segmentedImg, expected, cv::NORM_INF), 0.0);
  EXPECT_EQ(region.leftNum, 219.0 * 429);   // columns 100-318
  EXPECT_EQ(region.rightNum, 321.0 * 429);  // columns 319-639
}

TEST(FloodFill, GrowsFromTheSeedOverNoiseAndComparesWithTheSeedNotNeighbours) {
  // A slow ramp: each row 2 levels brighter upwards; only the rows within 55
  // of the seed row's colour join.
  cv::Mat img(430, 640, CV_8UC3);
  for (int row = 0; row < 430; ++row)
    img.row(row).setTo(cv::Scalar::all(std::min(255, (429 - row) * 2)));
  const FreeRegion region = segmentByFloodFill(img);
  EXPECT_EQ(region.segmentedImg.at<unsigned char>(429 - 27, 0), 255);  // 54 above the seed
  EXPECT_EQ(region.segmentedImg.at<unsigned char>(429 - 28, 0), 0);    // 56 above it
}

TEST(FloodFill, GrowsThroughDiagonalNeighbours) {
  // Floor pixels that touch each other only at their corners: a staircase up
  // and to the left of the seed (5, 7), and a lone pixel beside its top end
  // that it touches by an edge. Everything else is a wall.
  cv::Mat img(8, 10, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::Mat expected = cv::Mat::zeros(8, 10, CV_8UC1);
  for (int i = 0; i < 6; ++i) {
    img.at<cv::Vec3b>(7 - i, 5 - i) = cv::Vec3b(120, 120, 120);
    expected.at<unsigned char>(7 - i, 5 - i) = 255;
  }
  img.at<cv::Vec3b>(2, 1) = cv::Vec3b(120, 120, 120);
  expected.at<unsigned char>(2, 1) = 255;
  const FreeRegion region = segmentByFloodFill(img);
  EXPECT_EQ(cv::norm(region.segmentedImg, expected, cv::NORM_INF), 0.0) << "region:\n"
                                                                        << region.segmentedImg;
  EXPECT_EQ(region.leftNum, 5.0);   // columns 0-3
  EXPECT_EQ(region.rightNum, 2.0);  // columns 4-9
}

TEST(FloodFill, EqualsTheLibraryFillOnRandomScenes) {
  // Blotchy random scenes: smoothed noise gives regions of every shape, with
  // holes, fingers and diagonal necks; some seeds sit near 0 or 255.
  cv::RNG rng(17);
  for (const cv::Size size : {cv::Size(640, 430), cv::Size(97, 61), cv::Size(1, 40),
                              cv::Size(40, 1), cv::Size(2, 2), cv::Size(129, 300)}) {
    for (int scene = 0; scene < 4; ++scene) {
      cv::Mat img(size, CV_8UC3);
      rng.fill(img, cv::RNG::UNIFORM, 0, 256);
      cv::GaussianBlur(img, img, cv::Size(0, 0), 1.0 + scene * 2.0);
      cv::normalize(img, img, 0, 255, cv::NORM_MINMAX);
      if (scene == 3) img.setTo(cv::Scalar(250, 3, 128), img > 200);
      cv::Mat expected = cv::Mat::zeros(size.height + 2, size.width + 2, CV_8UC1);
      cv::Mat copy = img.clone();
      cv::floodFill(copy, expected, cv::Point(size.width / 2, size.height - 1), cv::Scalar(),
                    nullptr, cv::Scalar::all(kFloodFillRange), cv::Scalar::all(kFloodFillRange),
                    8 | (255 << 8) | cv::FLOODFILL_FIXED_RANGE | cv::FLOODFILL_MASK_ONLY);
      const cv::Mat inner = expected(cv::Rect(1, 1, size.width, size.height));
      const FreeRegion region = segmentByFloodFill(img);
      EXPECT_EQ(cv::norm(region.segmentedImg, inner, cv::NORM_INF), 0.0)
          << size << " scene " << scene;
    }
  }
}

}  // namespace
}  // namespace floorseg
