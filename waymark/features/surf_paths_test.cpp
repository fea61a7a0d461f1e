// Each fast path against a plain one, bit for bit: the fused descriptor
// sampling (scalar, AVX2, AVX-512) against the whole window shrunk by
// cv::resize INTER_AREA, the vector orientation window sums against the
// portable ones, the vector detector responses and maxima against the
// scalar ones, and the tables built by bands of rows on several threads
// against the ones built row after row.

#include "waymark/features/surf_internal.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace waymark::surf {
namespace {

class SurfDescriptorPaths : public ::testing::TestWithParam<WindowSampling> {};

// The vector paths' unrounded window samples against OpenCV's running sums:
// a coordinate one ulp off changes these, but only rarely a rounded pixel.
// (The scalar path samples with those running sums itself.)
::testing::AssertionResult sameWindowSamples(const QuadImage& quads, const Candidate& kp, float dir,
                                             WindowSampling sampling) {
  if (sampling == WindowSampling::kScalar) return ::testing::AssertionSuccess();
  std::vector<float> reference, fused;
  windowSamples(quads, kp, dir, WindowSampling::kReference, reference);
  windowSamples(quads, kp, dir, sampling, fused);
  if (reference.size() != fused.size())
    return ::testing::AssertionFailure() << fused.size() << " samples, not " << reference.size();
  for (std::size_t k = 0; k < reference.size(); ++k)
    if (std::memcmp(&reference[k], &fused[k], sizeof(float)) != 0)
      return ::testing::AssertionFailure()
             << "sample " << k << " is " << fused[k] << ", not " << reference[k];
  return ::testing::AssertionSuccess();
}

// Uniform noise blurred by a Gaussian of `sigma`: texture at every scale
// the windows sample.
cv::Mat blurredNoise(cv::Size size, double sigma, cv::RNG& rng) {
  cv::Mat noise(size, CV_8U), grey;
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(noise, grey, cv::Size(0, 0), sigma);
  return grey;
}

TEST_P(SurfDescriptorPaths, MatchesTheWholeWindowThenResize) {
  if (!windowSamplingAvailable(GetParam())) GTEST_SKIP() << "this CPU lacks the instructions";
  cv::RNG rng(42);
  const cv::Mat grey = blurredNoise(cv::Size(400, 300), 1.2, rng);
  QuadImage quads;
  makeQuads(grey, quads);

  // Every size up to 216 once (window sides 25..576, including the exact
  // multiples of 21 that cv::resize treats apart), at places inside, across
  // and beyond the borders, at any angle.
  for (int size = 9; size <= 216; ++size) {
    Candidate kp{};
    kp.size = size;
    kp.x = rng.uniform(-30.0f, 430.0f);
    kp.y = rng.uniform(-30.0f, 330.0f);
    const float dir = rng.uniform(0.0f, 360.0f);
    float reference[kDescriptorLength], fused[kDescriptorLength];
    computeDescriptor(quads, kp, dir, reference, WindowSampling::kReference);
    computeDescriptor(quads, kp, dir, fused, GetParam());
    EXPECT_EQ(std::memcmp(reference, fused, sizeof reference), 0)
        << "size " << size << " at (" << kp.x << ", " << kp.y << ") dir " << dir;
    EXPECT_TRUE(sameWindowSamples(quads, kp, dir, GetParam()))
        << "size " << size << " at (" << kp.x << ", " << kp.y << ") dir " << dir;
  }
}

// The vector paths sample the columns inside the image from float parts of
// the coordinates (steps above and below 1/2, exact and rounded column
// fractions), read two runs of quads where a block's lanes lie on two image
// rows (near 90 and 270 degrees), and fall back to the
// doubles where the steps are not exact (a sine or cosine of about 1e-8 at
// 90, 180 and 270 degrees) or a row start lies in (-1/2, 0). Each
// direction at keypoints inside, across the borders and just left of or
// above the image, in a wide image and in one narrower than two blocks.
TEST_P(SurfDescriptorPaths, MatchesTheWholeWindowAtSpecialDirectionsAndPlaces) {
  if (!windowSamplingAvailable(GetParam())) GTEST_SKIP() << "this CPU lacks the instructions";
  const float dirs[] = {0.0f,   0.4f,   1.5f,   30.0f,  45.0f,  59.9f,  88.5f,
                        89.97f, 90.0f,  91.5f,  135.0f, 178.0f, 180.0f, 182.5f,
                        268.5f, 270.0f, 271.5f, 300.0f, 333.3f, 359.6f};
  struct Place {
    float x, y;
  };
  const Place places[] = {
      {150.3f, 140.6f}, {8.2f, 20.7f}, {-0.2f, 77.1f}, {61.4f, -0.3f}, {290.0f, 120.5f}};
  cv::RNG rng(5);
  for (const cv::Size size : {cv::Size(300, 240), cv::Size(23, 240)}) {
    const cv::Mat grey = blurredNoise(size, 1.5, rng);
    QuadImage quads;
    makeQuads(grey, quads);
    for (const int kpSize : {12, 27, 50, 95})
      for (const float dir : dirs)
        for (const Place place : places) {
          Candidate kp{};
          kp.size = kpSize;
          kp.x = std::min(place.x, static_cast<float>(size.width) - 3.7f);
          kp.y = place.y;
          float reference[kDescriptorLength], fused[kDescriptorLength];
          computeDescriptor(quads, kp, dir, reference, WindowSampling::kReference);
          computeDescriptor(quads, kp, dir, fused, GetParam());
          const std::string where = std::to_string(size.width) + " x " +
                                    std::to_string(size.height) + ": size " +
                                    std::to_string(kpSize) + " at (" + std::to_string(kp.x) + ", " +
                                    std::to_string(kp.y) + ") dir " + std::to_string(dir);
          EXPECT_EQ(std::memcmp(reference, fused, sizeof reference), 0) << where;
          EXPECT_TRUE(sameWindowSamples(quads, kp, dir, GetParam())) << where;
        }
  }
}

// A thread builds only the quad rows that windowRows names for its
// keypoints. Every path must then give the same descriptor as from the
// whole image, with every other row garbage: windows of any size, at any
// direction, inside, across and beyond the borders.
TEST_P(SurfDescriptorPaths, ReadsNoQuadOutsideTheWindowRows) {
  if (!windowSamplingAvailable(GetParam())) GTEST_SKIP() << "this CPU lacks the instructions";
  cv::RNG rng(8);
  const cv::Mat grey = blurredNoise(cv::Size(300, 240), 1.5, rng);
  QuadImage whole;
  makeQuads(grey, whole);
  for (const int size : {9, 20, 51, 95, 150, 216})
    for (const float dir : {0.0f, 30.0f, 45.0f, 90.0f, 135.0f, 200.0f, 315.0f, 359.6f})
      for (const float y : {-20.0f, 4.5f, 120.3f, 236.0f, 259.0f}) {
        Candidate kp{};
        kp.size = size;
        kp.x = 150.7f;
        kp.y = y;
        int rowBegin = 0, rowEnd = 0;
        windowRows(kp, grey.rows, rowBegin, rowEnd);
        QuadImage part = whole;
        const std::size_t width = static_cast<std::size_t>(grey.cols);
        std::fill(part.quads.begin(),
                  part.quads.begin() + static_cast<std::ptrdiff_t>(rowBegin * width), 0xA5C3E1F0u);
        std::fill(part.quads.begin() + static_cast<std::ptrdiff_t>(rowEnd * width),
                  part.quads.end(), 0xA5C3E1F0u);
        float fromWhole[kDescriptorLength], fromPart[kDescriptorLength];
        computeDescriptor(whole, kp, dir, fromWhole, GetParam());
        computeDescriptor(part, kp, dir, fromPart, GetParam());
        EXPECT_EQ(std::memcmp(fromWhole, fromPart, sizeof fromWhole), 0)
            << "size " << size << " at y " << y << " dir " << dir << ": rows " << rowBegin << " .. "
            << rowEnd;
      }
}

// The vector paths sample inside the image a first time in float and
// again exactly where that value lies near a rounding tie k + 1/2. Windows
// along the axes at a half-pixel centre in y and x = 30.5 + m 2^-19 put a
// quarter of an unfiltered image's samples on ties (m = 0) or within m 2^-20
// times a sum of pixel differences of one (m > 0): with pixels of 100 to
// 103, mostly within the float roundings of the products themselves, where
// a first try trusted too near a tie rounds some samples the other way.
// Turned by 90 and 180 degrees, the float sine or cosine of about 1e-8
// moves them by less still.
TEST_P(SurfDescriptorPaths, MatchesTheWholeWindowAtAndNearRoundingTies) {
  if (!windowSamplingAvailable(GetParam())) GTEST_SKIP() << "this CPU lacks the instructions";
  cv::RNG rng(11);
  for (const int range : {256, 4}) {
    cv::Mat noise(100, 100, CV_8U);
    rng.fill(noise, cv::RNG::UNIFORM, 0, range);
    const cv::Mat grey = noise + (256 - range) / 2;
    QuadImage quads;
    makeQuads(grey, quads);
    for (const int size : {12, 13, 20})  // window sides 33, 36 and 56
      for (const float dir : {0.0f, 90.0f, 180.0f, 270.0f})
        for (const int m : {0, 1, 2, 3, 17, 200}) {
          Candidate kp{};
          kp.size = size;
          kp.x = 30.5f + std::ldexp(static_cast<float>(m), -19);
          kp.y = 50.5f;
          float reference[kDescriptorLength], fused[kDescriptorLength];
          computeDescriptor(quads, kp, dir, reference, WindowSampling::kReference);
          computeDescriptor(quads, kp, dir, fused, GetParam());
          EXPECT_EQ(std::memcmp(reference, fused, sizeof reference), 0)
              << "pixels " << (256 - range) / 2 << " + [0, " << range << "), size " << size
              << " dir " << dir << " x = 30.5 + " << m << " * 2^-19";
        }
  }
}

// Every pixel's quad holds its 2 x 2 neighbourhood, zeros beyond the last
// column and row, for widths around the 16 pixels the fast build takes at a
// time and for a view into a wider image (rows not contiguous).
TEST(SurfQuadImage, HoldsEachPixelsNeighbourhood) {
  cv::RNG rng(3);
  for (const int width : {1, 2, 15, 16, 17, 33, 47}) {
    cv::Mat wide(6, width + 9, CV_8U);
    rng.fill(wide, cv::RNG::UNIFORM, 0, 256);
    for (const cv::Mat& grey : {wide.colRange(0, width).clone(), wide.colRange(3, 3 + width)}) {
      QuadImage quads;
      makeQuads(grey, quads);
      ASSERT_EQ(quads.quads.size(), static_cast<std::size_t>(width) * 6);
      auto at = [&grey](int x, int y) -> std::uint32_t {
        return x < grey.cols && y < grey.rows ? grey.at<std::uint8_t>(y, x) : 0u;
      };
      for (int y = 0; y < grey.rows; ++y)
        for (int x = 0; x < grey.cols; ++x)
          EXPECT_EQ(quads.quad(x, y),
                    at(x, y) | at(x + 1, y) << 8 | at(x, y + 1) << 16 | at(x + 1, y + 1) << 24)
              << "width " << width << " (" << x << ", " << y << ")";
    }
  }
}

TEST(SurfOrientationPaths, VectorWindowSumsMatchThePortableOnes) {
  cv::RNG rng(7);
  const cv::Mat grey = blurredNoise(cv::Size(320, 240), 2.0, rng);
  IntegralImage integral;
  computeIntegral(grey, integral);
  // A flat image (every window sums to zero: no window is picked), a
  // straight edge and a bar (windows of equal length: the first is picked),
  // with the disc wholly inside and cut by the border.
  for (const int pattern : {0, 1, 2}) {
    cv::Mat plain(240, 320, CV_8U, cv::Scalar(90));
    if (pattern == 1) plain.colRange(160, 320).setTo(200);
    if (pattern == 2) plain.rowRange(118, 122).setTo(200);
    IntegralImage plainIntegral;
    computeIntegral(plain, plainIntegral);
    for (const float x : {5.0f, 160.0f, 161.5f, 315.0f})
      for (const float y : {119.5f, 120.0f, 120.5f})
        for (const int size : {9, 27, 75}) {
          Candidate kp{};
          kp.size = size;
          kp.x = x;
          kp.y = y;
          float portable = -1.0f, vector = -1.0f;
          const bool keptPortable = computeOrientation(plainIntegral, kp, portable, false);
          ASSERT_EQ(computeOrientation(plainIntegral, kp, vector, true), keptPortable);
          if (keptPortable) {
            EXPECT_EQ(std::memcmp(&vector, &portable, sizeof vector), 0)
                << "pattern " << pattern << " size " << size << " at (" << x << ", " << y << ")";
          }
        }
  }
  for (int k = 0; k < 500; ++k) {
    Candidate kp{};
    kp.size = rng.uniform(9, 217);
    kp.x = rng.uniform(-10.0f, 330.0f);
    kp.y = rng.uniform(-10.0f, 250.0f);
    float portable = -1.0f, vector = -1.0f;
    const bool keptPortable = computeOrientation(integral, kp, portable, false);
    const bool keptVector = computeOrientation(integral, kp, vector, true);
    ASSERT_EQ(keptVector, keptPortable) << k;
    if (keptPortable) {
      EXPECT_EQ(std::memcmp(&vector, &portable, sizeof vector), 0)
          << "size " << kp.size << " at (" << kp.x << ", " << kp.y << ")";
    }
  }
}

bool sameCandidates(const std::vector<Candidate>& a, const std::vector<Candidate>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Candidate)) == 0);
}

TEST(SurfTablePaths, BandsOnSeveralThreadsGiveTheSerialTables) {
  // Heights around the band boundaries (16 rows at the least), one row or
  // column, and a bright frame whose lower rows carry large column sums
  // from the bands above. The detection that builds the tables itself (its
  // second pass overlapping the detector's first stages) must give the
  // same tables, responses and candidates as the serial tables detected on
  // one thread, also right after another image has left its planes and
  // responses in the buffers.
  const cv::Size sizes[] = {{1, 1},  {37, 1},  {1, 70},    {5, 15},    {5, 16},
                            {5, 17}, {33, 47}, {640, 480}, {300, 1001}};
  const SurfParams params = makeSurfParams();
  cv::RNG rng(3);
  for (const cv::Size size : sizes)
    for (const bool bright : {false, true}) {
      cv::Mat grey;
      cv::normalize(blurredNoise(size, 2.0, rng), grey, bright ? 100 : 0, 255, cv::NORM_MINMAX);
      IntegralImage serial;
      QuadImage serialQuads;
      std::vector<Candidate> serialFound;
      computeIntegral(grey, serial);
      makeQuads(grey, serialQuads);
      detectCandidates(serial, params, 1, serialFound);
      std::vector<std::vector<float>> serialResponses, responses;
      lastResponses(serialResponses);
      // Fills every plane and response with another image's values.
      IntegralImage other;
      computeIntegral(255 - grey, other);
      if (size.area() >= 640 * 480) {
        ASSERT_GT(serialFound.size(), 100u) << "the large frames must have candidates to compare";
      }
      for (const int threads : {1, 2, 3, 8, 0}) {
        const std::string where = std::to_string(size.width) + " x " + std::to_string(size.height) +
                                  " on " + std::to_string(threads) + " threads";
        IntegralImage banded, detected;
        QuadImage bandedQuads, detectedQuads;
        std::vector<Candidate> found;
        computeTables(grey, threads, banded, bandedQuads);
        detectCandidates(other, params, 1, found);
        detectCandidates(grey, params, threads, detected, detectedQuads, found);
        lastResponses(responses);
        ASSERT_EQ(banded.width, size.width) << where;
        ASSERT_EQ(banded.height, size.height) << where;
        EXPECT_EQ(banded.table, serial.table) << where;
        EXPECT_EQ(bandedQuads.quads, serialQuads.quads) << where;
        EXPECT_EQ(detected.table, serial.table) << where;
        EXPECT_EQ(detectedQuads.quads, serialQuads.quads) << where;
        EXPECT_TRUE(sameCandidates(found, serialFound)) << where;
        EXPECT_TRUE(responses == serialResponses) << where;
      }
    }
}

class SurfResponsePaths : public ::testing::TestWithParam<ResponsePath> {};

// Every computed response bit for bit against the scalar path, and the
// candidates; returns how many scalar candidates there were.
std::size_t expectScalarResponses(const cv::Mat& grey, const SurfParams& params, ResponsePath path,
                                  const std::string& where) {
  IntegralImage integral;
  computeIntegral(grey, integral);
  std::vector<Candidate> scalar, vector;
  std::vector<std::vector<float>> scalarResponses, vectorResponses;
  detectCandidates(integral, params, 1, scalar, ResponsePath::kScalar);
  lastResponses(scalarResponses);
  // The detector keeps its response buffer from call to call: fill it
  // with another image's responses first, so that a cell the vector path
  // fails to write cannot pass with the scalar path's value.
  IntegralImage other;
  computeIntegral(255 - grey, other);
  detectCandidates(other, params, 1, vector, ResponsePath::kScalar);
  detectCandidates(integral, params, 1, vector, path);
  lastResponses(vectorResponses);
  EXPECT_EQ(vectorResponses.size(), scalarResponses.size()) << where;
  const std::size_t layersPerOctave = static_cast<std::size_t>(params.nOctaveLayers) + 2;
  for (std::size_t k = 0; k < std::min(scalarResponses.size(), vectorResponses.size()); ++k) {
    const std::vector<float>& a = vectorResponses[k];
    const std::vector<float>& b = scalarResponses[k];
    // The AVX-512 path leaves out the lowest and highest layer of each
    // octave (it evaluates them around its maxima only, which the
    // candidates check); every other layer must be there.
    const bool outer = k % layersPerOctave == 0 || k % layersPerOctave == layersPerOctave - 1;
    if (path == ResponsePath::kAvx512 && outer) {
      EXPECT_TRUE(a.empty()) << where << ": responses of layer " << k;
      continue;
    }
    EXPECT_TRUE(a.size() == b.size() &&
                (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0))
        << where << ": responses of layer " << k;
  }
  EXPECT_TRUE(sameCandidates(vector, scalar))
      << where << ": " << vector.size() << " vs " << scalar.size() << " candidates";
  return scalar.size();
}

TEST_P(SurfResponsePaths, FindTheScalarCandidates) {
  if (!responsePathAvailable(GetParam())) GTEST_SKIP() << "this CPU lacks the instructions";
  // Widths whose computed columns leave many remainders modulo 8 and 16,
  // with a low threshold (many maxima) and the usual one.
  const cv::Size sizes[] = {{640, 480}, {333, 251}, {101, 77}, {47, 300}, {29, 29}};
  cv::RNG rng(11);
  for (const cv::Size size : sizes)
    for (const double threshold : {1.0, 500.0}) {
      const cv::Mat grey = blurredNoise(size, 1.5, rng);
      SurfParams params = makeSurfParams();
      params.hessianThreshold = threshold;
      const std::size_t found =
          expectScalarResponses(grey, params, GetParam(),
                                std::to_string(size.width) + " x " + std::to_string(size.height) +
                                    " threshold " + std::to_string(threshold));
      if (size == cv::Size(640, 480)) {
        EXPECT_GT(found, threshold < 10 ? 2000u : 100u) << "too few candidates to compare";
      }
    }
}

// Other filter geometries: many layers per octave (lobes of other sizes and
// quadrant shifts), one layer per octave (both its neighbours are the
// octave's outer layers, which the AVX-512 scan evaluates itself), and
// octaves up to filters of 1728 pixels, whose lobes are too large for the
// exact shared sums and take the per-cell sums.
TEST_P(SurfResponsePaths, FindTheScalarCandidatesWithOtherOctavesAndLayers) {
  if (!responsePathAvailable(GetParam())) GTEST_SKIP() << "this CPU lacks the instructions";
  struct Case {
    cv::Size size;
    int octaves, layers;
  };
  const Case cases[] = {{{331, 250}, 3, 8}, {{403, 290}, 4, 1}, {{1800, 1760}, 7, 2}};
  cv::RNG rng(12);
  for (const Case& c : cases) {
    SurfParams params = makeSurfParams();
    params.hessianThreshold = 50.0;
    params.nOctaves = c.octaves;
    params.nOctaveLayers = c.layers;
    const std::size_t found = expectScalarResponses(
        blurredNoise(c.size, 3.0, rng), params, GetParam(),
        std::to_string(c.octaves) + " octaves of " + std::to_string(c.layers) + " layers");
    EXPECT_GT(found, 50u) << "too few candidates to compare";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, SurfResponsePaths,
                         ::testing::Values(ResponsePath::kAvx2, ResponsePath::kAvx512),
                         [](const auto& info) {
                           return std::string(info.param == ResponsePath::kAvx2 ? "avx2"
                                                                                : "avx512");
                         });

INSTANTIATE_TEST_SUITE_P(Paths, SurfDescriptorPaths,
                         ::testing::Values(WindowSampling::kScalar, WindowSampling::kAvx2,
                                           WindowSampling::kAvx512),
                         [](const auto& info) {
                           return std::string(info.param == WindowSampling::kScalar ? "scalar"
                                              : info.param == WindowSampling::kAvx2 ? "avx2"
                                                                                    : "avx512");
                         });

}  // namespace
}  // namespace waymark::surf
