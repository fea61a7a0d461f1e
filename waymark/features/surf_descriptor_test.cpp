// The vector descriptor path (fused resampling and area shrink) against the
// plain one (whole window, then cv::resize INTER_AREA), bit for bit.

#include "waymark/features/surf_internal.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <string>

namespace waymark::surf {
namespace {

class SurfDescriptorPaths : public ::testing::TestWithParam<WindowSampling> {};

TEST_P(SurfDescriptorPaths, VectorPathMatchesWindowThenResize) {
  if (!windowSamplingAvailable(GetParam())) GTEST_SKIP() << "this CPU lacks the instructions";
  cv::Mat noise(300, 400, CV_8U), grey;
  cv::RNG rng(42);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(noise, grey, cv::Size(0, 0), 1.2);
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
    float scalar[kDescriptorLength], vector[kDescriptorLength];
    computeDescriptor(quads, kp, dir, scalar, WindowSampling::kScalar);
    computeDescriptor(quads, kp, dir, vector, GetParam());
    EXPECT_EQ(std::memcmp(scalar, vector, sizeof scalar), 0)
        << "size " << size << " at (" << kp.x << ", " << kp.y << ") dir " << dir;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, SurfDescriptorPaths,
                         ::testing::Values(WindowSampling::kAvx2, WindowSampling::kAvx512),
                         [](const auto& info) {
                           return std::string(info.param == WindowSampling::kAvx2 ? "avx2"
                                                                                  : "avx512");
                         });

}  // namespace
}  // namespace waymark::surf
