/*
 * Checks that a value-initialised SurfParams matches the result of makeSurfParams, field by field
 * and then by running detectAndDescribe with each on the same drawn image and requiring equal
 * output.
 */
#include "waymark/features/surf.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstring>

namespace waymark {
namespace {

// Dark and bright discs of several sizes on a mid-grey ground.
cv::Mat blobs() {
  cv::Mat grey(240, 320, CV_8UC1, cv::Scalar(128));
  for (int i = 0; i < 12; ++i) {
    // Centres span x = 30 to 294 and y = 60 to 180, so discs of radius 3 to 7 stay whole.
    const cv::Point centre(30 + 24 * i, 60 + 40 * (i % 4));
    cv::circle(grey, centre, 3 + i % 5, cv::Scalar(i % 2 ? 30 : 230), cv::FILLED);
  }
  return grey;
}

// A value-initialised SurfParams is a usable set: the one both phases use.
TEST(SurfParams, DefaultsAreThePhasesParameters) {
  const SurfParams defaults{};
  const SurfParams phases = makeSurfParams();
  EXPECT_EQ(defaults.hessianThreshold, phases.hessianThreshold);
  EXPECT_EQ(defaults.extended, phases.extended);
  EXPECT_EQ(defaults.nOctaves, phases.nOctaves);
  EXPECT_EQ(defaults.nOctaveLayers, phases.nOctaveLayers);
  EXPECT_EQ(defaults.threads, phases.threads);
  EXPECT_EQ(defaults.upright, phases.upright);

  FeatureSet fromDefaults, fromPhases;
  ASSERT_NO_THROW(detectAndDescribe(blobs(), defaults, fromDefaults));
  detectAndDescribe(blobs(), phases, fromPhases);
  // Two empty sets would compare equal and prove nothing.
  ASSERT_GT(fromDefaults.size(), 5u);
  ASSERT_EQ(fromDefaults.size(), fromPhases.size());
  // The byte count comes from fromDefaults alone, so the sizes must already be asserted equal.
  EXPECT_EQ(std::memcmp(fromDefaults.keypoints.data(), fromPhases.keypoints.data(),
                        fromDefaults.size() * sizeof(SurfPoint)),
            0);
  // NORM_INF is the largest absolute difference, so one differing element fails this.
  EXPECT_EQ(cv::norm(fromDefaults.descriptors, fromPhases.descriptors, cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace waymark
