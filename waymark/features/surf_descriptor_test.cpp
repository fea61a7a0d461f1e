// The vector descriptor path (fused resampling and area shrink) against the
// plain one (whole window, then cv::resize INTER_AREA), bit for bit.

#include "waymark/features/surf_internal.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>

namespace waymark::surf {
namespace {

TEST(SurfDescriptorPaths, VectorPathMatchesWindowThenResize) {
  if (!vectorSamplingAvailable()) GTEST_SKIP() << "this CPU has no AVX2";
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
    computeDescriptor(quads, kp, dir, vector, WindowSampling::kVector);
    EXPECT_EQ(std::memcmp(scalar, vector, sizeof scalar), 0)
        << "size " << size << " at (" << kp.x << ", " << kp.y << ") dir " << dir;
  }
}

}  // namespace
}  // namespace waymark::surf
