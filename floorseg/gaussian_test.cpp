/*
 * Checks gaussianBlur9 against OpenCV's own 9 x 9 blur, demanding a maximum pixel difference of
 * zero. The tests are parameterised by GaussianPath, so the portable, AVX2 and automatic paths
 * face the same inputs. The random generators have fixed seeds, so a failure repeats.
 */
#include "floorseg/gaussian.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace floorseg {
namespace {

class GaussianPaths : public ::testing::TestWithParam<GaussianPath> {
 protected:
  void SetUp() override {
    // Skipping here keeps the body from running, where gaussianBlur9 would fail its assertion on
    // an unavailable path.
    if (!gaussianPathAvailable(GetParam())) GTEST_SKIP() << "the processor lacks this path";
  }
};

cv::Mat libraryBlur(const cv::Mat& src) {
  cv::Mat blurred;
  // Zero sigmas make OpenCV derive them from the aperture: 0.3 * ((9 - 1) / 2 - 1) + 0.8 = 1.7.
  cv::GaussianBlur(src, blurred, cv::Size(9, 9), 0.0, 0.0,
                   cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  return blurred;
}

TEST_P(GaussianPaths, EqualsTheLibraryBlurBitForBit) {
  // Random pictures (every rounding case turns up), images narrower and
  // shorter than the aperture, row lengths around the 16-element blocks, one
  // and three channels, and a saturated and a black picture.
  cv::RNG rng(21);
  // Width 5 with three channels gives 15 elements, just under a block; widths 16 and 17 with one
  // channel give an exact block and one element over.
  const cv::Size sizes[] = {{640, 430}, {1, 1},  {1, 12}, {12, 1}, {2, 3},  {5, 16},
                            {7, 10},    {16, 9}, {17, 9}, {64, 1}, {21, 5}, {333, 77}};
  for (const cv::Size size : sizes) {
    for (const int type : {CV_8UC3, CV_8UC1}) {
      cv::Mat src(size, type);
      rng.fill(src, cv::RNG::UNIFORM, 0, 256);
      cv::Mat blurred;
      gaussianBlur9(src, blurred, GetParam());
      ASSERT_EQ(blurred.size(), size);
      ASSERT_EQ(blurred.type(), type);
      EXPECT_EQ(cv::norm(blurred, libraryBlur(src), cv::NORM_INF), 0.0) << size << " type " << type;
    }
  }
  // At 255 the column sum peaks at 255 * 256 = 65280, which still fits 16 unsigned bits.
  for (const double level : {255.0, 0.0}) {
    const cv::Mat flat(50, 70, CV_8UC3, cv::Scalar::all(level));
    cv::Mat blurred;
    gaussianBlur9(flat, blurred, GetParam());
    EXPECT_EQ(cv::norm(blurred, flat, cv::NORM_INF), 0.0) << level;
  }
}

TEST_P(GaussianPaths, RegionOfALargerImageUsesOnlyItsOwnPixels) {
  cv::RNG rng(8);
  cv::Mat frame(480, 640, CV_8UC3);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  const cv::Mat region = frame(cv::Rect(3, 50, 601, 430));
  cv::Mat blurred;
  gaussianBlur9(region, blurred, GetParam());
  // The clone has no surrounding frame, so reading beyond the region would show up as a
  // difference.
  EXPECT_EQ(cv::norm(blurred, libraryBlur(region.clone()), cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Paths, GaussianPaths,
                         ::testing::Values(GaussianPath::kPortable, GaussianPath::kAvx2,
                                           GaussianPath::kAutomatic),
                         [](const ::testing::TestParamInfo<GaussianPath>& info) {
                           return info.param == GaussianPath::kPortable ? "portable"
                                  : info.param == GaussianPath::kAvx2   ? "avx2"
                                                                        : "automatic";
                         });

}  // namespace
}  // namespace floorseg
