/*
 * Checks the overlay and the composite on synthetic pictures by counting pixels of exact colours
 * and probing single ones. The overlay tests draw on clones of one grey picture, so red or blue
 * can come from the drawing alone. The composite tests first use plain areas with known borders,
 * then compare random pictures with halves scaled independently through the library.
 */
#include "floorseg/display.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace floorseg {
namespace {

int pixelsOfColour(const cv::Mat& image, const cv::Scalar& colour) {
  cv::Mat same;
  // Equal lower and upper limits make this an exact match in all channels; it works for the
  // overlay because LINE_8 drawing blends no edge colours.
  cv::inRange(image, colour, colour, same);
  return cv::countNonZero(same);
}

TEST(Overlay, TraceLineOnlyWhenAskedAndTextInBlue) {
  const cv::Mat grey(430, 640, CV_8UC3, cv::Scalar::all(128));
  cv::Mat traced = grey.clone();
  drawOverlay(traced, true, {320, 429}, {420, 0}, "TURN: +13 RIGHT");
  // The line crosses 430 rows at about 4 pixels a row, roughly 1720 in total, so a bound of 1600
  // leaves room for its clipped ends.
  EXPECT_GT(pixelsOfColour(traced, {0, 0, 255}), 4 * 400);
  EXPECT_EQ(traced.at<cv::Vec3b>(429, 320), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(traced.at<cv::Vec3b>(2, 420), cv::Vec3b(0, 0, 255));

  cv::Mat textOnly = grey.clone();
  drawOverlay(textOnly, false, {320, 429}, {420, 0}, "TURN: +13 RIGHT");
  EXPECT_EQ(pixelsOfColour(textOnly, {0, 0, 255}), 0);
  const int blue = pixelsOfColour(textOnly, {255, 0, 0});
  EXPECT_GT(blue, 500);
  // The text sits on its baseline at (20, 30): nothing below row 30 + the
  // descent, nothing left of column 20 minus the stroke.
  EXPECT_EQ(pixelsOfColour(textOnly.rowRange(45, 430), {255, 0, 0}), 0);
  EXPECT_EQ(pixelsOfColour(textOnly.colRange(0, 16), {255, 0, 0}), 0);
  // Finding the full blue count in the top 45 rows also rules out stray blue elsewhere.
  EXPECT_EQ(pixelsOfColour(textOnly.rowRange(0, 45), {255, 0, 0}), blue);
}

TEST(Composite, WorkingAreaAboveAndTheMaskBelowInGrey) {
  // Working area: left half red, right half green. Mask: free in the lower
  // half, with a corridor mark in the middle.
  cv::Mat area(430, 640, CV_8UC3, cv::Scalar(0, 0, 255));
  area.colRange(320, 640).setTo(cv::Scalar(0, 255, 0));
  cv::Mat mask = cv::Mat::zeros(430, 640, CV_8UC1);
  mask.rowRange(215, 430).setTo(255);
  mask(cv::Rect(300, 215, 40, 215)).setTo(127);

  // The colour picture may be empty here because buildComposite reads it just when colourResult is
  // true.
  const cv::Mat composite = buildComposite(area, mask, cv::Mat(), false);
  ASSERT_EQ(composite.size(), cv::Size(320, 364));
  ASSERT_EQ(composite.type(), CV_8UC3);
  const cv::Mat top = composite.rowRange(0, 182);
  const cv::Mat bottom = composite.rowRange(182, 364);
  EXPECT_EQ(pixelsOfColour(top.colRange(0, 160), {0, 0, 255}), 160 * 182);
  EXPECT_EQ(pixelsOfColour(top.colRange(160, 320), {0, 255, 0}), 160 * 182);
  // Rows shrink by 430/182, about 2.36, so composite row 90 reads mask row 212, still above the
  // free part that starts at 215.
  EXPECT_EQ(pixelsOfColour(bottom.rowRange(0, 91), {0, 0, 0}), 320 * 91);
  EXPECT_EQ(bottom.at<cv::Vec3b>(150, 10), cv::Vec3b(255, 255, 255));
  // Column 160 reads mask column 320, inside the corridor mark at 300 to 339.
  EXPECT_EQ(bottom.at<cv::Vec3b>(150, 160), cv::Vec3b(127, 127, 127));
}

TEST(Composite, ColourResultShowsWhichChannelsAccepted) {
  const cv::Mat area(430, 640, CV_8UC3, cv::Scalar::all(50));
  cv::Mat colour(430, 640, CV_8UC3, cv::Scalar(255, 0, 0));  // B only
  colour.rowRange(300, 430).setTo(cv::Scalar::all(255));     // all three
  const cv::Mat empty = cv::Mat::zeros(430, 640, CV_8UC1);
  const cv::Mat composite = buildComposite(area, empty, colour, true);
  // Row 10 of the lower half reads source row 23, above the white band; row 181 reads 427, inside
  // it.
  EXPECT_EQ(composite.at<cv::Vec3b>(182 + 10, 100), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(composite.at<cv::Vec3b>(363, 100), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(composite.at<cv::Vec3b>(10, 100), cv::Vec3b(50, 50, 50));
}

TEST(Composite, HalvesAreTheNearestNeighbourScalingsOfTheWholeImages) {
  // Random pictures, so that any other choice of source pixels shows.
  cv::RNG rng(4);
  // The sizes cover shrinking, enlarging, a single source row and a scale close to 1.
  for (const cv::Size size : {cv::Size(640, 430), cv::Size(800, 550), cv::Size(7, 10),
                              cv::Size(64, 1), cv::Size(321, 183)}) {
    cv::Mat area(size, CV_8UC3), mask(size, CV_8UC1), colour(size, CV_8UC3);
    rng.fill(area, cv::RNG::UNIFORM, 0, 256);
    rng.fill(mask, cv::RNG::UNIFORM, 0, 256);
    rng.fill(colour, cv::RNG::UNIFORM, 0, 256);
    cv::Mat grey;
    const cv::Mat planes[] = {mask, mask, mask};
    cv::merge(planes, 3, grey);
    for (const bool colourResult : {false, true}) {
      cv::Mat expected(364, 320, CV_8UC3);
      cv::Mat half;
      cv::resize(area, half, {320, 182}, 0, 0, cv::INTER_NEAREST);
      half.copyTo(expected.rowRange(0, 182));
      // Grey is merged before scaling here but after it in buildComposite; both orders agree
      // because nearest neighbour copies pixels without mixing them.
      cv::resize(colourResult ? colour : grey, half, {320, 182}, 0, 0, cv::INTER_NEAREST);
      half.copyTo(expected.rowRange(182, 364));
      const cv::Mat composite = buildComposite(area, mask, colour, colourResult);
      EXPECT_EQ(cv::norm(composite, expected, cv::NORM_INF), 0.0) << size << " " << colourResult;
    }
  }
}

}  // namespace
}  // namespace floorseg
