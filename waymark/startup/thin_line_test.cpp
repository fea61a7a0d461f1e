#include "waymark/startup/thin_line.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace waymark {
namespace {

// Draws the lines both ways on copies of `background` and compares every byte.
::testing::AssertionResult sameAsLibrary(const cv::Mat& background,
                                         const std::vector<std::pair<cv::Point, cv::Point>>& lines,
                                         const cv::Scalar& color) {
  cv::Mat own = background.clone();
  cv::Mat library = background.clone();
  for (const auto& [a, b] : lines) {
    drawThinLine(own, a, b, color);
    cv::line(library, a, b, color, 1, cv::LINE_8, 0);
  }
  cv::Mat difference;
  cv::compare(own.reshape(1), library.reshape(1), difference, cv::CMP_NE);
  const int differing = cv::countNonZero(difference);
  if (differing == 0) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << differing << " bytes differ on " << background.cols << " x " << background.rows
          << " with " << background.channels() << " channels, for the lines";
  for (const auto& [a, b] : lines)
    failure << " (" << a.x << ", " << a.y << ") - (" << b.x << ", " << b.y << ")";
  return failure;
}

::testing::AssertionResult sameAsLibrary(const cv::Mat& background, cv::Point a, cv::Point b,
                                         const cv::Scalar& color) {
  return sameAsLibrary(background, {{a, b}}, color);
}

cv::Mat noise(int rows, int cols, int type) {
  cv::Mat image(rows, cols, type);
  cv::randu(image, 0, 256);
  return image;
}

// Every line between two pixels of a 17 x 13 image: all directions, slopes
// and lengths up to the image, both end orders, each tie of the decision.
TEST(ThinLine, EveryLineOfASmallImageHasTheLibrarysPixels) {
  for (const int type : {CV_8UC3, CV_8UC1}) {
    const cv::Mat background = noise(13, 17, type);
    for (int y0 = 0; y0 < background.rows; ++y0)
      for (int x0 = 0; x0 < background.cols; ++x0)
        for (int y1 = 0; y1 < background.rows; ++y1)
          for (int x1 = 0; x1 < background.cols; ++x1)
            ASSERT_TRUE(sameAsLibrary(background, {x0, y0}, {x1, y1}, {0, 255, 255}));
  }
}

// Long lines on the composite of the teach window (640 x 960), ends on the
// border and beyond it (those go to the library), and colours out of the
// byte range, which saturate.
TEST(ThinLine, LongLinesBorderEndsAndColoursAreTheLibrarys) {
  const cv::Mat background = noise(960, 640, CV_8UC3);
  std::mt19937 random(13);
  std::uniform_int_distribution<int> x(-3, 642), y(-3, 962);
  for (int batch = 0; batch < 40; ++batch) {
    std::vector<std::pair<cv::Point, cv::Point>> lines;
    for (int k = 0; k < 50; ++k) lines.push_back({{x(random), y(random)}, {x(random), y(random)}});
    ASSERT_TRUE(sameAsLibrary(background, lines, {0, 255, 255}));
  }
  const cv::Point corners[] = {{0, 0}, {639, 0}, {0, 959}, {639, 959}, {640, 480}, {320, 960}};
  for (const cv::Point& a : corners)
    for (const cv::Point& b : corners) EXPECT_TRUE(sameAsLibrary(background, a, b, {255, 0, 0}));
  const cv::Scalar colours[] = {{-20, 300, 127.6}, {255.5, 0.4, 1e9}, {12, 34, 56, 78}};
  for (const cv::Scalar& colour : colours) {
    EXPECT_TRUE(sameAsLibrary(background, {5, 7}, {600, 900}, colour));
    EXPECT_TRUE(sameAsLibrary(noise(480, 640, CV_8UC1), {600, 3}, {2, 470}, colour));
  }
}

// Images the loop does not handle are drawn by the library all the same.
TEST(ThinLine, OtherImageTypesAreDrawnByTheLibrary) {
  for (const int type : {CV_16UC3, CV_8UC4, CV_32FC1}) {
    cv::Mat own(50, 60, type, cv::Scalar::all(3));
    cv::Mat library = own.clone();
    drawThinLine(own, {1, 2}, {55, 40}, {9, 8, 7, 6});
    cv::line(library, {1, 2}, {55, 40}, {9, 8, 7, 6}, 1, cv::LINE_8, 0);
    cv::Mat difference;
    cv::compare(own.reshape(1), library.reshape(1), difference, cv::CMP_NE);
    EXPECT_EQ(cv::countNonZero(difference), 0) << "type " << type;
  }
}

}  // namespace
}  // namespace waymark
