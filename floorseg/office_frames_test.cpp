// The frame cycle on real frames of a robot driving through an office, against
// the chain of image-library operations that each step stands for: smoothing,
// floor sample, channel masks, their combination or the flood fill, and the
// counts, for every segmentation, with the turn of both steering laws.
#include "floorseg/free_region.hpp"
#include "floorseg/image_steps.hpp"
#include "floorseg/navigate_by_segmentation.hpp"
#include "floorseg/steering.hpp"
#include "platform/scripted_platform.hpp"
#include "testing/test_data.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace floorseg {
namespace {

// Expected result for one working area, compared field by field with the FreeRegion of the tested
// steps. An empty colour tells the test that there is no colour picture to compare.
struct LibraryRegion {
  cv::Mat mask;    // the free-region mask (all 0 after "weight")
  cv::Mat colour;  // "weight": the three channel masks as B, G, R
  double leftNum = 0.0;
  double rightNum = 0.0;
  double normNum = 0.0;
};

// The image header is passed by value but shares its pixels, so the closing also changes the
// caller's image. The anchor is the kernel's corner, not its centre, and both the dilations and
// the erosions use it.
cv::Mat libraryClose(cv::Mat image, int iterations) {
  cv::morphologyEx(image, image, cv::MORPH_CLOSE,
                   cv::getStructuringElement(cv::MORPH_ELLIPSE, {5, 5}, {0, 0}), {0, 0}, iterations,
                   cv::BORDER_REPLICATE);
  return image;
}

// The split lies one column left of the middle: for a width of 640, left counts columns 0 to 318
// and right counts 319 to 639.
void libraryHalves(const cv::Mat& mask, double* left, double* right) {
  const int w = mask.cols;
  *left = cv::countNonZero(mask.colRange(0, w / 2 - 1));
  *right = cv::countNonZero(mask.colRange(w / 2 - 1, w));
}

LibraryRegion libraryRegion(const cv::Mat& workingArea, const Modes& modes) {
  cv::Mat img;
  // The working area is a view into the full frame. BORDER_ISOLATED keeps the blur from reading
  // the cut-off rows above it and replicates the edge row instead.
  cv::GaussianBlur(workingArea, img, {9, 9}, 0.0, 0.0, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  const int w = img.cols;
  const int h = img.rows;
  LibraryRegion region;
  region.normNum = static_cast<double>(w * h / 2);
  if (modes.segmentationMode == "floodfill") {
    // floodFill needs a mask one pixel larger on each side, hence the crop at (1, 1) afterwards.
    cv::Mat floodMask = cv::Mat::zeros(h + 2, w + 2, CV_8UC1);
    // With the fixed range, each pixel is compared with the seed and not with its neighbour, so
    // slow shading cannot carry the region away. Mask-only leaves img unchanged and writes 255
    // into the mask.
    cv::floodFill(img, floodMask, {w / 2, h - 1}, {}, nullptr, cv::Scalar::all(55),
                  cv::Scalar::all(55),
                  8 | (255 << 8) | cv::FLOODFILL_FIXED_RANGE | cv::FLOODFILL_MASK_ONLY);
    region.mask = floodMask(cv::Rect(1, 1, w, h)).clone();
    libraryHalves(region.mask, &region.leftNum, &region.rightNum);
    return region;
  }
  // For 640 x 430 the corners are (214, 430), (249, 380), (391, 380) and (426, 430). Row h lies
  // just below the image, so the fill is clipped there.
  const cv::Point trapeze[] = {{w / 2 - (w / 3) / 2, h},
                               {w / 2 - (w / 3) / 3, h - 50},
                               {w / 2 + (w / 3) / 3, h - 50},
                               {w / 2 + (w / 3) / 2, h}};
  cv::Mat sampleMask = cv::Mat::zeros(h, w, CV_8UC1);
  cv::fillConvexPoly(sampleMask, trapeze, 4, cv::Scalar(255), cv::LINE_8, 0);
  const cv::Scalar mean = cv::mean(img, sampleMask);
  cv::Mat planes[3];
  cv::split(img, planes);
  const double thresholds[] = {25.0, 20.0, 30.0};
  for (int c = 0; c < 3; ++c) {
    cv::absdiff(planes[c], cv::Scalar(mean[c]), planes[c]);
    // The inverse threshold keeps differences up to and including the limit: in the blue plane 25
    // gives 255 and 26 gives 0.
    cv::threshold(planes[c], planes[c], thresholds[c], 255.0, cv::THRESH_BINARY_INV);
    planes[c] = libraryClose(planes[c], 3);
  }
  if (modes.combinationMode == "weight") {
    const double weights[] = {1.4, 1.0, 0.9};
    for (int c = 0; c < 3; ++c) {
      double left = 0.0, right = 0.0;
      libraryHalves(planes[c], &left, &right);
      region.leftNum += weights[c] * left;
      region.rightNum += weights[c] * right;
    }
    // 3.3 is the sum of the three weights, so the normaliser grows in step with the weighted
    // counts.
    region.normNum *= 3.3;
    region.mask = cv::Mat::zeros(h, w, CV_8UC1);
    cv::merge(planes, 3, region.colour);
    return region;
  }
  cv::Mat both;
  cv::bitwise_and(planes[0], planes[1], both);
  cv::bitwise_and(both, planes[2], both);
  // The planes were closed one by one, but their intersection can open new gaps, so it is closed
  // again before counting.
  region.mask = libraryClose(both, 3);
  libraryHalves(region.mask, &region.leftNum, &region.rightNum);
  return region;
}

TEST(OfficeFrames, SegmentationAndTurnsEqualTheLibraryChain) {
  REQUIRE_TESTDATA(dir, testdata::sharedDataDir() / "office-route/rgb");
  const Modes segmentations[] = {{"floodfill", "weight", "ratenonzero"},
                                 {"sampleThresh", "weight", "ratenonzero"},
                                 {"sampleThresh", "intersection", "ratenonzero"}};
  platform::ScriptedPlatform platform;
  // One context serves all frames and modes, so its working images are reused across
  // segmentations. Debug level 0 shows no views.
  RunContext ctx{platform, 0, {}};
  for (int n = 1; n <= 60; n += 5) {
    const cv::Mat original = cv::imread((dir / ("rgb" + std::to_string(n) + ".jpg")).string());
    ASSERT_FALSE(original.empty()) << n;
    // Shares its pixels with original; a frame 480 rows high leaves 430.
    const cv::Mat workingArea = original(cv::Rect(0, 50, original.cols, original.rows - 50));
    for (const Modes& modes : segmentations) {
      const LibraryRegion expected = libraryRegion(workingArea, modes);
      const cv::Mat img = smoothWorkingArea(ctx, workingArea);
      FreeRegion region;
      if (modes.segmentationMode == "floodfill")
        region = segmentByFloodFill(img);
      else if (modes.combinationMode == "weight")
        region = combineByWeight(thresholdChannels(ctx, img, floorSample(ctx, img)));
      else
        region = combineByIntersection(thresholdChannels(ctx, img, floorSample(ctx, img)));
      const std::string what =
          "frame " + std::to_string(n) + " " + modes.segmentationMode + "+" + modes.combinationMode;
      // These comparisons come before processFrame, which runs on the same context and may
      // overwrite images that region still refers to.
      ASSERT_EQ(cv::norm(region.segmentedImg, expected.mask, cv::NORM_INF), 0.0) << what;
      EXPECT_EQ(region.leftNum, expected.leftNum) << what;
      EXPECT_EQ(region.rightNum, expected.rightNum) << what;
      EXPECT_EQ(region.normNum, expected.normNum) << what;
      if (!expected.colour.empty()) {
        EXPECT_EQ(cv::norm(region.segmented3Img, expected.colour, cv::NORM_INF), 0.0) << what;
      }

      // The whole frame cycle gives the turns of these counts and masks.
      for (const std::string steering : {"ratenonzero", "imagetrace"}) {
        cv::Mat frame = original.clone();
        // No turn can be -1000, since both laws stay within -180 to 180, so a turn left unwritten
        // fails the comparison.
        int turn = -1000;
        const Modes run{modes.segmentationMode, modes.combinationMode, steering};
        ASSERT_EQ(processFrame(ctx, frame, parseModes(run), &turn).status, kEndedByEscape);
        int expectedTurn = 0;
        // The expected turn uses the steering functions themselves, fed with the library's counts
        // or mask, so this checks what reaches them and not their formulas.
        if (steering == "ratenonzero") {
          expectedTurn =
              truncateTurn(rateNonZeroTurn(expected.leftNum, expected.rightNum, expected.normNum));
        } else {
          // imageTrace closes and marks its mask in place, so it gets a copy.
          cv::Mat mask = expected.mask.clone();
          expectedTurn = imageTrace(ctx, mask).turn;
        }
        EXPECT_EQ(turn, expectedTurn) << what << " " << steering;
      }
    }
  }
}

}  // namespace
}  // namespace floorseg
