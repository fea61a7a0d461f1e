// Behaviour of the SURF extraction on synthetic frames: blobs, orientation
// conventions, featureless and tiny frames, threading, buffer reuse and the
// public entry points' contracts.

#include "waymark/features/surf.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace waymark {
namespace {

// A Gaussian blob of `amplitude` grey levels (negative = dark) on `base`,
// plus a linear ramp of (rampX, rampY) grey levels per pixel through the
// blob's centre.
cv::Mat blobFrame(cv::Size size, cv::Point2f centre, float sigma, float amplitude,
                  float base = 128.0f, float rampX = 0.0f, float rampY = 0.0f) {
  cv::Mat frame(size, CV_8U);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      const float dx = static_cast<float>(x) - centre.x, dy = static_cast<float>(y) - centre.y;
      // The ramp is zero at the centre, so the pixel there is base + amplitude: 128 - 100 = 28 for
      // the dark blob.
      const float v = base + amplitude * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma)) +
                      rampX * dx + rampY * dy;
      // Rounds and clamps to 0..255 instead of wrapping, which would add false edges. The ramps
      // used here stay inside the range: 1.5 levels per pixel over 64 pixels is 96, so 128 goes
      // down to 32 at the darkest border.
      frame.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(v);
    }
  return frame;
}

// Smoothed noise: plenty of keypoints of many sizes, also near the borders.
cv::Mat texturedFrame(cv::Size size, int seed) {
  cv::Mat noise(size, CV_8U);
  // The generator starts from the seed alone, so the same size and seed give the same frame on
  // each call; tests rely on this when they compare two extractions.
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat fine, coarse, frame;
  // A zero kernel size makes OpenCV derive it from sigma.
  cv::GaussianBlur(noise, fine, cv::Size(0, 0), 1.5);
  cv::GaussianBlur(noise, coarse, cv::Size(0, 0), 6.0);
  // The wide blur pulls the noise close to its mean. Without stretching it back to the full range,
  // the coarse structure would hardly show beside the fine one.
  cv::normalize(coarse, coarse, 0, 255, cv::NORM_MINMAX);
  // Weights that sum to 1 keep the mix within 0..255, so nothing is clipped.
  cv::addWeighted(fine, 0.5, coarse, 0.5, 0.0, frame);
  return frame;
}

// The default parameters with a chosen thread count; 0 stands for all threads.
SurfParams params(int threads = 0) {
  SurfParams p = makeSurfParams();
  p.threads = threads;
  return p;
}

// Compares bits, not values: 0.0f and -0.0f count as different. The thread and reuse tests promise
// exactly this much, so a tolerance here would weaken them all.
bool identical(const FeatureSet& a, const FeatureSet& b) {
  if (a.keypoints.size() != b.keypoints.size()) return false;
  // An empty vector may return a null data(), which memcmp must not be given even for a length of
  // zero.
  if (!a.keypoints.empty() &&
      std::memcmp(a.keypoints.data(), b.keypoints.data(), a.keypoints.size() * sizeof(SurfPoint)))
    return false;
  if (a.descriptors.size() != b.descriptors.size()) return false;
  // One memcmp over all rows assumes that both matrices are stored without gaps between rows. The
  // sizes were found equal above, so the length taken from `a` holds for `b` too.
  return a.descriptors.empty() ||
         std::memcmp(a.descriptors.data, b.descriptors.data,
                     a.descriptors.total() * a.descriptors.elemSize()) == 0;
}

// Invariants every extraction must keep.
void expectWellFormed(const FeatureSet& set, cv::Size frame) {
  // A failed ASSERT leaves only this helper, not the test that called it. It comes first because
  // the loop below reads one descriptor row per keypoint.
  ASSERT_EQ(set.descriptors.rows, static_cast<int>(set.keypoints.size()));
  // Without keypoints the matrix may have no columns or type worth checking.
  if (set.keypoints.empty()) return;
  ASSERT_EQ(set.descriptors.cols, kDescriptorLength);
  ASSERT_EQ(set.descriptors.type(), CV_32F);
  for (std::size_t i = 0; i < set.keypoints.size(); ++i) {
    const SurfPoint& p = set.keypoints[i];
    // Half-open ranges: x = 640 is already outside a frame 640 wide. A NaN coordinate fails too,
    // since each comparison with it is false.
    EXPECT_TRUE(p.pt.x >= 0 && p.pt.x < frame.width && p.pt.y >= 0 && p.pt.y < frame.height)
        << "keypoint " << i << " at " << p.pt;
    EXPECT_TRUE(p.laplacian == 1 || p.laplacian == -1) << i;
    EXPECT_TRUE(p.dir >= 0.0f && p.dir < 360.0f) << i;
    // 500 is the default threshold and is written out here, so this helper only suits extractions
    // that keep that default.
    EXPECT_GT(p.hessian, 500.0f) << i;
    if (i > 0) {
      // Strongest first; equal responses are allowed to follow each other.
      EXPECT_GE(set.keypoints[i - 1].hessian, p.hessian) << "order at " << i;
    }
    EXPECT_NEAR(cv::norm(set.descriptors.row(static_cast<int>(i))), 1.0, 1e-5) << i;
  }
}

TEST(SurfParams, AreTheLegacyDefaultsOnAllThreads) {
  const SurfParams p = makeSurfParams();
  EXPECT_EQ(p.hessianThreshold, 500.0);
  EXPECT_EQ(p.extended, 0);
  EXPECT_EQ(p.nOctaves, 4);
  EXPECT_EQ(p.nOctaveLayers, 2);
  EXPECT_EQ(p.threads, 0);
  EXPECT_FALSE(p.upright);
}

struct BlobCase {
  const char* name;
  float amplitude;
  // Expected sign: 1 for a dark blob on a brighter ground, -1 for a bright one.
  int laplacian;
};

class SurfBlob : public ::testing::TestWithParam<BlobCase> {};

TEST_P(SurfBlob, GivesOneKeypointAtItsCentreWithTheLaplacianSign) {
  const cv::Point2f centre(70.0f, 58.0f);
  FeatureSet set;
  detectAndDescribe(blobFrame({140, 120}, centre, 4.0f, GetParam().amplitude), params(), set);
  // Must be an ASSERT: with no keypoint, the index below would read past the end.
  ASSERT_EQ(set.keypoints.size(), 1u);
  const SurfPoint& p = set.keypoints[0];
  EXPECT_NEAR(p.pt.x, centre.x, 0.25);
  EXPECT_NEAR(p.pt.y, centre.y, 0.25);
  EXPECT_EQ(p.laplacian, GetParam().laplacian);
  // A sigma-4 blob answers best to filters around 2.8 sigma on a side.
  EXPECT_GE(p.size, 15);
  EXPECT_LE(p.size, 30);
  expectWellFormed(set, {140, 120});
}

INSTANTIATE_TEST_SUITE_P(Contrast, SurfBlob,
                         ::testing::Values(BlobCase{"dark", -100.0f, 1},
                                           BlobCase{"bright", 100.0f, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SurfBlob, HalvingTheContrastQuartersTheHessian) {
  FeatureSet strong, weak;
  detectAndDescribe(blobFrame({128, 128}, {64, 64}, 5.0f, -120.0f), params(), strong);
  detectAndDescribe(blobFrame({128, 128}, {64, 64}, 5.0f, -60.0f), params(), weak);
  ASSERT_EQ(strong.keypoints.size(), 1u);
  ASSERT_EQ(weak.keypoints.size(), 1u);
  // The Hessian determinant is a product of two second derivatives, each proportional to the
  // contrast. Contrast 120 against 60 is a factor of 2, hence 2 * 2 = 4; the tolerance leaves room
  // for rounding to whole grey levels.
  EXPECT_NEAR(strong.keypoints[0].hessian / weak.keypoints[0].hessian, 4.0, 0.2);
}

struct RampCase {
  const char* name;
  float rampX, rampY;
  float dir;  // expected, degrees: 0 = brighter to the right, 90 = brighter downwards
};

class SurfOrientation : public ::testing::TestWithParam<RampCase> {};

TEST_P(SurfOrientation, PointsTowardsTheBrighterSideWithYDown) {
  const RampCase& c = GetParam();
  FeatureSet set;
  // A round blob alone has no preferred direction. The ramp supplies the gradient that the
  // orientation has to follow, while the blob supplies the keypoint.
  detectAndDescribe(blobFrame({128, 128}, {64, 64}, 5.0f, -50.0f, 128.0f, c.rampX, c.rampY),
                    params(), set);
  ASSERT_EQ(set.keypoints.size(), 1u);
  // Wraps the difference into -180..180, so that 359 and 0 are one degree apart: 359 - 0 + 540 =
  // 899, modulo 360 is 179, minus 180 is -1. Adding 540 rather than 180 keeps the argument
  // positive, because fmod keeps the sign of its first operand.
  const float diff = std::fmod(set.keypoints[0].dir - c.dir + 540.0f, 360.0f) - 180.0f;
  EXPECT_LE(std::fabs(diff), 15.0f) << "dir " << set.keypoints[0].dir;
}

INSTANTIATE_TEST_SUITE_P(Ramps, SurfOrientation,
                         ::testing::Values(RampCase{"right", 1.5f, 0.0f, 0.0f},
                                           RampCase{"down", 0.0f, 1.5f, 90.0f},
                                           RampCase{"left", -1.5f, 0.0f, 180.0f},
                                           RampCase{"up", 0.0f, -1.5f, 270.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SurfOrientation, RotatingTheContentRotatesTheDescriptorFrameWithIt) {
  // The same blob-on-ramp rotated by 90 degrees (clockwise on screen) must
  // give dir + 90 and the same descriptor up to resampling noise.
  const cv::Mat frame = blobFrame({129, 129}, {64, 64}, 5.0f, -50.0f, 128.0f, 1.2f, 0.5f);
  cv::Mat rotated;
  // With an odd side of 129 the centre (64, 64) is the middle pixel and maps onto itself, so the
  // rotation does not move the blob by a fraction of a pixel.
  cv::rotate(frame, rotated, cv::ROTATE_90_CLOCKWISE);
  FeatureSet a, b;
  detectAndDescribe(frame, params(), a);
  detectAndDescribe(rotated, params(), b);
  ASSERT_EQ(a.keypoints.size(), 1u);
  ASSERT_EQ(b.keypoints.size(), 1u);
  // Same wrapping as for the ramps, with the expected quarter turn taken off: from 350 to 80
  // degrees gives 80 - 350 - 90 + 540 = 180, and 180 - 180 = 0.
  const float diff =
      std::fmod(b.keypoints[0].dir - a.keypoints[0].dir - 90.0f + 540.0f, 360.0f) - 180.0f;
  EXPECT_LE(std::fabs(diff), 3.0f);
  EXPECT_LT(cv::norm(a.descriptors, b.descriptors), 0.1);
}

TEST(SurfUpright, SameKeypointsWithDirectionZeroAndAxisAlignedDescriptors) {
  const cv::Mat frame = texturedFrame({160, 120}, 3);
  SurfParams upright = params();
  upright.upright = true;
  FeatureSet turned, fixed;
  detectAndDescribe(frame, params(), turned);
  detectAndDescribe(frame, upright, fixed);
  ASSERT_GT(turned.size(), 10u);
  // Equal counts make the index k valid in both sets. The loop then pairs keypoints by index, so
  // upright mode must change neither the detection nor the order.
  ASSERT_EQ(fixed.size(), turned.size());
  int differing = 0;
  for (std::size_t k = 0; k < turned.size(); ++k) {
    EXPECT_EQ(fixed.keypoints[k].pt, turned.keypoints[k].pt);
    EXPECT_EQ(fixed.keypoints[k].size, turned.keypoints[k].size);
    EXPECT_EQ(fixed.keypoints[k].dir, 0.0f);
    if (cv::norm(fixed.descriptors.row(static_cast<int>(k)),
                 turned.descriptors.row(static_cast<int>(k))) > 1e-3)
      ++differing;
  }
  // Only a majority is required: a keypoint whose direction is already close to 0 has nearly the
  // same descriptor in both modes.
  EXPECT_GT(differing, static_cast<int>(turned.size()) / 2) << "descriptors along the axes";
  // A rotated view is not the same to an upright descriptor: the blob on a
  // ramp turned by 90 degrees no longer matches.
  const cv::Mat blob = blobFrame({129, 129}, {64, 64}, 5.0f, -50.0f, 128.0f, 1.2f, 0.5f);
  cv::Mat rotated;
  cv::rotate(blob, rotated, cv::ROTATE_90_CLOCKWISE);
  FeatureSet a, b;
  detectAndDescribe(blob, upright, a);
  detectAndDescribe(rotated, upright, b);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // The counterpart of the rotation test above, where descriptors that turn with the content stay
  // within 0.1 of each other.
  EXPECT_GT(cv::norm(a.descriptors, b.descriptors), 0.3);
}

// Describing given keypoints upright is the upright extraction without its
// detection: the same bits for the keypoints of either extraction, at any
// thread count, and a frame whose keypoints leave the image is refused.
TEST(SurfUpright, DescribingTheKeypointsOfAnExtractionGivesTheUprightExtraction) {
  for (const cv::Size size : {cv::Size(160, 120), cv::Size(333, 201)}) {
    const cv::Mat frame = texturedFrame(size, size.width);
    SurfParams upright = params();
    upright.upright = true;
    FeatureSet turned, expected;
    detectAndDescribe(frame, params(), turned);
    detectAndDescribe(frame, upright, expected);
    ASSERT_GT(turned.size(), 10u);
    // The points in `turned` carry their own directions, yet the result must equal the upright set
    // bit for bit. So the directions have to come out as 0 and not be copied from the input.
    for (const FeatureSet* source : {&turned, &expected}) {
      for (const int threads : {1, 3}) {
        FeatureSet described;
        // params() leaves the upright flag false: describing upright does not depend on it.
        describeUpright(frame, source->keypoints, params(threads), described);
        EXPECT_TRUE(identical(described, expected)) << size << " threads " << threads;
      }
    }
  }
  // An empty keypoint list is valid input and gives an empty result, not an exception.
  FeatureSet none;
  describeUpright(texturedFrame({64, 48}, 1), {}, params(), none);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.descriptors.rows, 0);
}

TEST(SurfUpright, DescribingRefusesKeypointsOutsideTheImageAndOtherImages) {
  const cv::Mat frame = texturedFrame({64, 48}, 2);
  FeatureSet out;
  const SurfPoint inside{{10.0f, 10.0f}, 1, 15, 0.0f, 900.0f};
  // The control case: this point is accepted, so each refusal below comes from the one field that
  // differs from it.
  describeUpright(frame, {inside}, params(), out);
  EXPECT_EQ(out.descriptors.rows, 1);
  // In order: x on the first column past a 64-wide frame, y above the top row, y not a number,
  // then sizes 0 and 65 at a position that is itself fine.
  for (const SurfPoint bad :
       {SurfPoint{{64.0f, 10.0f}, 1, 15, 0.0f, 900.0f},
        SurfPoint{{10.0f, -0.5f}, 1, 15, 0.0f, 900.0f},
        SurfPoint{{10.0f, NAN}, 1, 15, 0.0f, 900.0f}, SurfPoint{{10.0f, 10.0f}, 1, 0, 0.0f, 900.0f},
        SurfPoint{{10.0f, 10.0f}, 1, 65, 0.0f, 900.0f}})
    EXPECT_THROW(describeUpright(frame, {bad}, params(), out), cv::Exception);
  // Same content in three channels. Describing refuses it instead of converting, unlike
  // extractFeatures.
  cv::Mat colour;
  cv::cvtColor(frame, colour, cv::COLOR_GRAY2BGR);
  EXPECT_THROW(describeUpright(colour, {inside}, params(), out), cv::Exception);
}

struct EmptyCase {
  const char* name;
  cv::Size size;
  bool uniform;  // else random noise
};

class SurfFeatureless : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(SurfFeatureless, GivesNoFeatures) {
  const EmptyCase& c = GetParam();
  cv::Mat frame(c.size, CV_8U, cv::Scalar(137));
  if (!c.uniform) cv::randu(frame, 0, 256);
  FeatureSet set;
  // An early return for a frame without features must still clear the output, or the caller would
  // take these three points for results.
  set.keypoints.resize(3);  // stale content must go
  set.descriptors = cv::Mat::ones(3, kDescriptorLength, CV_32F);
  detectAndDescribe(frame, params(), set);
  EXPECT_TRUE(set.keypoints.empty());
  EXPECT_TRUE(set.descriptors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SurfFeatureless,
    ::testing::Values(
        EmptyCase{"uniform_640x480", {640, 480}, true}, EmptyCase{"uniform_1x1", {1, 1}, true},
        // Smaller than the smallest filter (9) along one side.
        EmptyCase{"noise_1x1", {1, 1}, false}, EmptyCase{"noise_8x8", {8, 8}, false},
        EmptyCase{"noise_8x300", {8, 300}, false}, EmptyCase{"noise_300x8", {300, 8}, false},
        EmptyCase{"noise_4096x1", {4096, 1}, false}, EmptyCase{"noise_1x4096", {1, 4096}, false},
        // Too small for the detection margins of the first octave.
        EmptyCase{"noise_20x20", {20, 20}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SurfFrames, AnySizeFromTinyToLargeIsHandled) {
  for (const cv::Size size :
       {cv::Size(21, 21), cv::Size(23, 40), cv::Size(31, 31), cv::Size(33, 200), cv::Size(200, 33),
        cv::Size(217, 217), cv::Size(433, 61), cv::Size(1, 500), cv::Size(2, 2)}) {
    // Adds the frame size to failures reported from inside the helper, which does not know which
    // iteration called it.
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    FeatureSet set;
    detectAndDescribe(texturedFrame(size, size.area()), params(), set);
    // No minimum count is asked for, since the tiniest frames may well have no keypoints; only the
    // invariants must hold.
    expectWellFormed(set, size);
  }
}

TEST(SurfFrames, BoxSumsStayExactOnTheLargestFrames) {
  // A bright 4096 x 4096 frame sums to nearly 2^32; a blob near its far
  // corner must look exactly as in a small frame (same octave alignment).
  const cv::Mat small = blobFrame({128, 128}, {64, 64}, 5.0f, -120.0f, 250.0f);
  // 4096 * 4096 * 250 = 4,194,304,000: below 2^32 = 4,294,967,296 but far above the signed 32-bit
  // limit.
  cv::Mat large(4096, 4096, CV_8U, cv::Scalar(250));
  // 3968 = 31 * 128, a multiple of a large power of two, so sampling steps that are powers of two
  // hit the blob at the same relative pixels in both frames.
  const cv::Point offset(4096 - 128, 4096 - 128);
  small.copyTo(large(cv::Rect(offset, small.size())));
  FeatureSet a, b;
  detectAndDescribe(small, params(), a);
  detectAndDescribe(large, params(), b);
  ASSERT_EQ(a.keypoints.size(), 1u);
  ASSERT_EQ(b.keypoints.size(), 1u);
  // Exact equality is intended: the pixels around the blob are the same, so a sum that lost even
  // one unit in the large frame would show here.
  EXPECT_EQ(b.keypoints[0].hessian, a.keypoints[0].hessian);
  EXPECT_EQ(b.keypoints[0].size, a.keypoints[0].size);
  EXPECT_EQ(b.keypoints[0].laplacian, a.keypoints[0].laplacian);
  // Positions get a tolerance because floats near 4032 are about 0.00024 apart, much coarser than
  // those near 64.
  EXPECT_NEAR(b.keypoints[0].pt.x, a.keypoints[0].pt.x + offset.x, 1e-3);
  EXPECT_NEAR(b.keypoints[0].pt.y, a.keypoints[0].pt.y + offset.y, 1e-3);
}

TEST(SurfThreads, ResultsAreIdenticalForEveryThreadCount) {
  // Keypoints all over the frame (each thread takes those of its own band of
  // rows), and a few in one corner (too few per thread for bands: all
  // threads share one list).
  struct Case {
    const char* name;
    cv::Mat frame;
    // Bounds on the reference count. They keep each case in the situation it is meant for, and the
    // lower one also prevents a comparison of two empty sets.
    std::size_t leastKeypoints, mostKeypoints;
  };
  cv::Mat corner(480, 640, CV_8U, cv::Scalar(128));
  // The patch ends at x = 620 and y = 460, leaving 20 flat pixels to the right and bottom borders;
  // the rest of the frame is uniform.
  texturedFrame({120, 90}, 3).copyTo(corner(cv::Rect(500, 370, 120, 90)));
  const std::vector<Case> cases = {
      {"textured", texturedFrame({640, 480}, 7), 100, 100000},
      {"corner", corner, 5, 63},
  };
  for (const Case& c : cases) {
    FeatureSet reference;
    detectAndDescribe(c.frame, params(1), reference);
    ASSERT_GE(reference.keypoints.size(), c.leastKeypoints) << c.name;
    ASSERT_LE(reference.keypoints.size(), c.mostKeypoints) << c.name;
    expectWellFormed(reference, c.frame.size());
    // Includes counts outside the usable range: negative ones and ones far above the hardware must
    // change the result no more than 2 or 3 do.
    for (int threads : {2, 3, 7, 0, -1, 1000}) {
      FeatureSet set;
      detectAndDescribe(c.frame, params(threads), set);
      EXPECT_TRUE(identical(set, reference)) << c.name << ", " << threads << " threads";
    }
  }
}

TEST(SurfThreads, ConcurrentCallersDoNotDisturbEachOther) {
  const cv::Mat a = texturedFrame({320, 240}, 1), b = texturedFrame({400, 300}, 2);
  FeatureSet refA, refB;
  detectAndDescribe(a, params(1), refA);
  detectAndDescribe(b, params(1), refB);
  // Sized before any thread starts: each caller writes only its own element, and the vector must
  // not reallocate while they hold references into it.
  std::vector<FeatureSet> results(8);
  std::vector<std::thread> callers;
  for (int k = 0; k < 8; ++k)
    callers.emplace_back([&, k] {
      // Over k = 0..7, k % 2 and k % 3 meet in all six pairings of frame and thread setting: k = 0
      // takes `a` on all threads, k = 5 takes `b` on two. Later rounds also write into an output
      // that is already filled.
      for (int round = 0; round < 3; ++round)
        detectAndDescribe(k % 2 ? b : a, params(k % 3), results[static_cast<std::size_t>(k)]);
    });
  for (std::thread& t : callers) t.join();
  for (int k = 0; k < 8; ++k)
    EXPECT_TRUE(identical(results[static_cast<std::size_t>(k)], k % 2 ? refB : refA)) << k;
}

TEST(SurfReuse, EarlierCallsLeaveNoTrace) {
  const cv::Mat small = texturedFrame({200, 150}, 3), large = texturedFrame({700, 500}, 4);
  FeatureSet first, out;
  detectAndDescribe(small, params(), first);
  // The larger frame comes in between so that any buffer kept between calls, and `out` itself,
  // holds more old data than the small frame overwrites.
  detectAndDescribe(large, params(), out);
  detectAndDescribe(small, params(), out);
  EXPECT_TRUE(identical(out, first));
}

TEST(SurfReuse, OutputBuffersAreReusedButNeverOneTheCallerKept) {
  const cv::Mat large = texturedFrame({640, 480}, 12), small = texturedFrame({320, 240}, 13);
  FeatureSet out;
  detectAndDescribe(large, params(), out);
  ASSERT_GT(out.keypoints.size(), 100u);
  const void* keypointBuffer = out.keypoints.data();
  const std::uint8_t* descriptorBuffer = out.descriptors.data;
  FeatureSet expectedSmall;
  detectAndDescribe(small, params(), expectedSmall);
  // Precondition for the reuse checks: the smaller result has to fit into the buffers that the
  // larger one left.
  ASSERT_LT(expectedSmall.keypoints.size(), out.keypoints.size());

  detectAndDescribe(small, params(), out);
  EXPECT_TRUE(identical(out, expectedSmall));
  EXPECT_EQ(out.keypoints.data(), keypointBuffer);
  EXPECT_EQ(out.descriptors.data, descriptorBuffer);

  // A shallow copy kept by the caller (as a route store would) stays intact.
  const cv::Mat kept = out.descriptors;
  // `kept` only shares the buffer of `out`, so comparing it with itself later would prove nothing;
  // the clone holds the values independently.
  const cv::Mat keptValues = kept.clone();
  detectAndDescribe(large, params(), out);
  // The large extraction had to allocate new descriptors, because writing into the shared buffer
  // would have changed `kept` as well.
  EXPECT_EQ(cv::norm(kept, keptValues, cv::NORM_INF), 0.0);
  EXPECT_NE(out.descriptors.data, kept.data);
}

TEST(SurfParams, FewerOctavesGiveASubsequence) {
  // Octaves are independent, so dropping the coarsest one only removes its
  // keypoints, without touching or reordering the others.
  const cv::Mat frame = texturedFrame({480, 360}, 5);
  FeatureSet all, fewer;
  detectAndDescribe(frame, params(), all);
  SurfParams p = params();
  p.nOctaves = 3;
  detectAndDescribe(frame, p, fewer);
  // Strictly fewer: if the fourth octave had contributed nothing, the search below would pass
  // without testing anything.
  ASSERT_LT(fewer.keypoints.size(), all.keypoints.size());
  // `j` only moves forward through the full set, so a keypoint that is present but out of order is
  // not found and fails the test.
  std::size_t j = 0;
  for (const SurfPoint& k : fewer.keypoints) {
    while (j < all.keypoints.size() && std::memcmp(&all.keypoints[j], &k, sizeof k) != 0) ++j;
    ASSERT_LT(j, all.keypoints.size()) << "keypoint at " << k.pt << " not in the 4-octave set";
  }
}

TEST(SurfParams, OtherOctaveAndLayerCountsWork) {
  const cv::Mat frame = texturedFrame({400, 300}, 14);
  // Eight octaves is the largest count accepted; nine is refused in the next test.
  for (const auto& [octaves, layers] : {std::pair{1, 2}, {6, 2}, {8, 1}, {4, 3}, {2, 8}}) {
    SCOPED_TRACE(std::to_string(octaves) + " octaves, " + std::to_string(layers) + " layers");
    SurfParams p = params();
    p.nOctaves = octaves;
    p.nOctaveLayers = layers;
    FeatureSet set;
    detectAndDescribe(frame, p, set);
    EXPECT_FALSE(set.empty());
    expectWellFormed(set, frame.size());
  }
}

TEST(SurfParams, UnsupportedValuesAreRejected) {
  const cv::Mat frame = texturedFrame({64, 64}, 6);
  FeatureSet set;
  for (auto change : std::vector<void (*)(SurfParams&)>{
           [](SurfParams& p) { p.extended = 1; }, [](SurfParams& p) { p.nOctaves = 0; },
           [](SurfParams& p) { p.nOctaves = 9; }, [](SurfParams& p) { p.nOctaveLayers = 0; }}) {
    // Fresh parameters for each change, so exactly one value is unsupported at a time.
    SurfParams p = params();
    change(p);
    EXPECT_THROW(detectAndDescribe(frame, p, set), cv::Exception);
  }
}

TEST(SurfExtract, ConvertsBgrToGreyAndReusesTheGreyImage) {
  cv::Mat bgr(240, 320, CV_8UC3);
  // Three different textures: with equal channels, mixing up blue and red would give the same grey
  // image and go unnoticed.
  cv::Mat channels[3] = {texturedFrame({320, 240}, 8), texturedFrame({320, 240}, 9),
                         texturedFrame({320, 240}, 10)};
  cv::merge(channels, 3, bgr);
  cv::Mat expectedGrey;
  cv::cvtColor(bgr, expectedGrey, cv::COLOR_BGR2GRAY);
  FeatureSet expected;
  detectAndDescribe(expectedGrey, params(), expected);
  ASSERT_FALSE(expected.empty());

  cv::Mat grey;
  FeatureSet set;
  extractFeatures(bgr, grey, params(), set);
  EXPECT_EQ(cv::norm(grey, expectedGrey, cv::NORM_INF), 0.0);
  EXPECT_TRUE(identical(set, expected));
  // The first call had to allocate the grey image. The second has the same frame size, so it must
  // write into that same memory.
  const std::uint8_t* buffer = grey.data;
  extractFeatures(bgr, grey, params(), set);
  EXPECT_EQ(grey.data, buffer) << "grey image reallocated";
  EXPECT_TRUE(identical(set, expected));
}

TEST(SurfExtract, AcceptsGreyFramesAndViews) {
  const cv::Mat big = texturedFrame({400, 300}, 11);
  // Rows of the view are 320 pixels long but start 400 bytes apart, so code that walks the pixels
  // as one block would read the neighbouring columns of `big`.
  const cv::Mat view = big(cv::Rect(13, 7, 320, 240));  // not continuous
  FeatureSet expected, set;
  // The clone has the same pixels packed without gaps and serves as the reference for the view.
  detectAndDescribe(view.clone(), params(), expected);
  cv::Mat grey;
  extractFeatures(view, grey, params(), set);
  EXPECT_EQ(cv::norm(grey, view, cv::NORM_INF), 0.0);
  EXPECT_TRUE(identical(set, expected));
  // Also without the grey copy in between, so the detection itself has to respect the row step.
  detectAndDescribe(view, params(), set);
  EXPECT_TRUE(identical(set, expected));
}

TEST(SurfExtract, RejectsOtherImageTypes) {
  cv::Mat grey;
  FeatureSet set;
  // Wrong depth and wrong channel count are both covered. Four channels are refused even though a
  // conversion to grey would exist.
  for (int type : {CV_16UC1, CV_32FC1, CV_8UC4, CV_8UC2}) {
    const cv::Mat frame(32, 32, type, cv::Scalar::all(0));
    EXPECT_THROW(extractFeatures(frame, grey, params(), set), cv::Exception) << type;
    EXPECT_THROW(detectAndDescribe(frame, params(), set), cv::Exception) << type;
  }
}

}  // namespace
}  // namespace waymark
