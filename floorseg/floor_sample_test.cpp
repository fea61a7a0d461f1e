/*
 * Checks the two steps of colour sampling: the mean taken inside the trapezoid, and the three
 * masks thresholded around that mean. Hand-computed cases fix the geometry, the inclusive limits
 * and the rounding, while random pictures compare the optimised code with plain library calls over
 * whole images. The last tests chain both steps as a caller would, passing the result of
 * floorSample to thresholdChannels, and check which views appear at which debug level.
 */
#include "floorseg/floor_sample.hpp"

#include "floorseg/image_steps.hpp"
#include "platform/scripted_platform.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace floorseg {
namespace {

struct FloorSampleTest : ::testing::Test {
  // Must stay declared before ctx, which is initialised from it; members are built in declaration
  // order.
  platform::ScriptedPlatform platform;
  RunContext ctx{platform, 0, {}};
};

TEST(SampleTrapeze, VerticesForAWorkingAreaOf640By430) {
  const std::array<cv::Point, 4> trapeze = sampleTrapeze({640, 430});
  // With w = 640, w / 3 is 213, so the long base reaches 213 / 2 = 106 columns and the short edge
  // 213 / 3 = 71 columns to either side of 320.
  EXPECT_EQ(trapeze[0], cv::Point(214, 430));
  EXPECT_EQ(trapeze[1], cv::Point(249, 380));
  EXPECT_EQ(trapeze[2], cv::Point(391, 380));
  EXPECT_EQ(trapeze[3], cv::Point(426, 430));
}

TEST_F(FloorSampleTest, SampleIsTheMeanInsideTheTrapezeOnly) {
  // Floor colour inside the middle third of the bottom rows, something else
  // everywhere around it.
  cv::Mat img(430, 640, CV_8UC3, cv::Scalar(0, 0, 0));
  // The patch spans columns 200 to 439 and rows 370 to 429, a margin around the trapezoid's 214 to
  // 426 and 380 to 429. A sample that strayed past it would take in black and lower the mean.
  img(cv::Rect(200, 370, 240, 60)).setTo(cv::Scalar(10, 20, 30));
  const cv::Scalar avgSample = floorSample(ctx, img);
  EXPECT_DOUBLE_EQ(avgSample[0], 10.0);
  EXPECT_DOUBLE_EQ(avgSample[1], 20.0);
  EXPECT_DOUBLE_EQ(avgSample[2], 30.0);
  EXPECT_DOUBLE_EQ(avgSample[3], 0.0);
}

TEST_F(FloorSampleTest, SampleEqualsTheMeanOverAWholeImageMask) {
  // Random colours; working areas whose trapeze is clipped at the bottom only,
  // reaches above the top row, or is a sliver of a narrow image.
  cv::RNG rng(3);
  // Heights 30, 10 and 1 put the short edge above the image, at row -20 for height 30. Width 3
  // makes w / 3 = 1, whose half and third are both 0, so the trapezoid collapses to a single
  // column.
  for (const cv::Size size : {cv::Size(640, 430), cv::Size(641, 431), cv::Size(100, 30),
                              cv::Size(7, 10), cv::Size(64, 1), cv::Size(3, 60)}) {
    cv::Mat img(size, CV_8UC3);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    const std::array<cv::Point, 4> trapeze = sampleTrapeze(size);
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    cv::fillConvexPoly(mask, trapeze.data(), 4, cv::Scalar(255), cv::LINE_8, 0);
    const cv::Scalar expected = cv::mean(img, mask);
    const cv::Scalar avgSample = floorSample(ctx, img);
    // Exact equality is justified because both means sum the same 8-bit pixels, so one pixel more
    // or less in the mask would normally show.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(avgSample[c], expected[c]) << size << " channel " << c;
  }
}

// A uniform image whose channel value differs from the sample mean by
// `difference` in one channel only.
struct ThresholdCase {
  int channel;
  // Positive values put the mean above the pixels, negative ones below, so both ends of the band
  // are tried.
  double meanMinusValue;
  bool floor;
};

class ChannelThreshold : public FloorSampleTest,
                         public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(ChannelThreshold, LimitIsInclusive) {
  const ThresholdCase c = GetParam();
  const cv::Mat img(60, 80, CV_8UC3, cv::Scalar(100, 100, 100));
  cv::Scalar avgSample(100, 100, 100, 0);
  // With pixels at 100, a blue mean of 125 gives the band 100 to 150 and accepts them, while 126
  // gives 101 to 151 and rejects them.
  avgSample[c.channel] += c.meanMinusValue;
  const ChannelMasks masks = thresholdChannels(ctx, img, avgSample);
  const cv::Mat* planes[] = {&masks.origB, &masks.origG, &masks.origR};
  for (int channel = 0; channel < 3; ++channel) {
    // The other two channels keep a mean equal to their pixels, so they must stay fully accepted;
    // a mix-up of channel order or thresholds would show here.
    const bool expectFloor = channel == c.channel ? c.floor : true;
    EXPECT_EQ(cv::countNonZero(*planes[channel]), expectFloor ? 60 * 80 : 0)
        << "channel " << channel;
  }
}

INSTANTIATE_TEST_SUITE_P(
    BGR, ChannelThreshold,
    ::testing::Values(ThresholdCase{0, 25, true}, ThresholdCase{0, 26, false},
                      ThresholdCase{0, -25, true}, ThresholdCase{0, -26, false},
                      ThresholdCase{1, 20, true}, ThresholdCase{1, 21, false},
                      ThresholdCase{1, -20, true}, ThresholdCase{1, -21, false},
                      ThresholdCase{2, 30, true}, ThresholdCase{2, 31, false},
                      ThresholdCase{2, -30, true}, ThresholdCase{2, -31, false},
                      // The mean is rounded half to even before the difference:
                      // 125.5 -> 126 (difference 26), 124.5 -> 124 (24).
                      ThresholdCase{0, 25.5, false}, ThresholdCase{0, 24.5, true},
                      // A mean within 25 but a fraction beyond it rounds back in.
                      ThresholdCase{0, 25.4, true}));

TEST_F(FloorSampleTest, MasksEqualTheLibraryDifferenceThresholdAndClosing) {
  // Means near both ends of the range (the floor band is cut off at 0 and
  // 255) and halfway between two levels.
  cv::RNG rng(9);
  cv::Mat img(120, 150, CV_8UC3);
  rng.fill(img, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(img, img, cv::Size(9, 9), 0.0);
  // Blurring pulls the noise towards mid-range, so plain bands of 255 and 0 are put back
  // afterwards to exercise both ends of the level range.
  img.rowRange(0, 12).setTo(cv::Scalar::all(255));
  img.rowRange(12, 24).setTo(cv::Scalar::all(0));
  cv::Mat planes[3];
  cv::split(img, planes);
  // For example, blue mean 3.7 rounds to 4 and its band of 25 is cut to 0 to 29; green mean 250.2
  // rounds to 250 and its band of 20 is cut to 230 to 255.
  for (const cv::Scalar& avgSample : {cv::Scalar(3.7, 250.2, 128.5), cv::Scalar(127.5, 12.0, 20.4),
                                      cv::Scalar(240.6, 131.49, 231.0)}) {
    // These masks share their pixels with ctx.images.planes, so they have to be compared before
    // the next round's call overwrites them.
    const ChannelMasks masks = thresholdChannels(ctx, img, avgSample);
    const cv::Mat* got[] = {&masks.origB, &masks.origG, &masks.origR};
    const double thresholds[] = {kThresholdB, kThresholdG, kThresholdR};
    for (int c = 0; c < 3; ++c) {
      cv::Mat expected;
      cv::absdiff(planes[c], cv::Scalar(avgSample[c]), expected);
      cv::threshold(expected, expected, thresholds[c], 255.0, cv::THRESH_BINARY_INV);
      cv::morphologyEx(expected, expected, cv::MORPH_CLOSE, closingElement(), cv::Point(0, 0), 3,
                       cv::BORDER_REPLICATE);
      EXPECT_EQ(cv::norm(*got[c], expected, cv::NORM_INF), 0.0)
          << "channel " << c << " mean " << avgSample[c];
    }
  }
}

TEST_F(FloorSampleTest, UniformFrameIsFloorEverywhereInEveryChannel) {
  const cv::Mat img(430, 640, CV_8UC3, cv::Scalar(40, 150, 220));
  // The sample mean equals the uniform colour, so the difference is 0 in each channel and the
  // closing has no gaps to fill.
  const ChannelMasks masks = thresholdChannels(ctx, img, floorSample(ctx, img));
  for (const cv::Mat* plane : {&masks.origB, &masks.origG, &masks.origR}) {
    ASSERT_EQ(plane->size(), img.size());
    EXPECT_EQ(cv::countNonZero(*plane), 640 * 430);
  }
}

TEST_F(FloorSampleTest, ViewsAppearOnlyFromTheirLevels) {
  const cv::Mat img(100, 120, CV_8UC3, cv::Scalar(50, 60, 70));
  const std::vector<std::string> level3 = {kSampleTitle, kThresholdTitleB, kThresholdTitleG,
                                           kThresholdTitleR};
  const std::vector<std::string> level4 = {kSampleTitle,    kAbsDiffTitleB,   kThresholdTitleB,
                                           kAbsDiffTitleG,  kThresholdTitleG, kAbsDiffTitleR,
                                           kThresholdTitleR};
  for (const auto& [level, expected] :
       {std::pair{2, std::vector<std::string>{}}, std::pair{3, level3}, std::pair{4, level4}}) {
    platform::ScriptedPlatform recording;
    RunContext levelCtx{recording, level, {}};
    // The argument is evaluated before the call, which is why the sample view comes first; at
    // level 4 each channel then shows its difference before its mask.
    thresholdChannels(levelCtx, img, floorSample(levelCtx, img));
    EXPECT_EQ(recording.shownTitles(), expected) << "level " << level;
    for (const cv::Mat& shown : recording.shown(kThresholdTitleB))
      EXPECT_EQ(shown.size(), cv::Size(640, 360));
  }
}

}  // namespace
}  // namespace floorseg
