// One-pixel lines of the overlays (the match lines of "TEACH PHASE" and
// "FEATURE CORESPOND"), drawn by a plain Bresenham loop over the pixels: the
// same pixels in the same colour as cv::line(image, a, b, color, 1,
// cv::LINE_8), which spends more per line on its general set-up than on the
// pixels of a short line (thin_line_test.cpp compares the two).
#pragma once

#include <opencv2/core.hpp>

namespace waymark {

// cv::line(image, a, b, color, 1, cv::LINE_8, 0) on an 8-bit image of 1 or 3
// channels. A line with an end outside the image is handed to cv::line.
void drawThinLine(cv::Mat& image, cv::Point a, cv::Point b, const cv::Scalar& color);

}  // namespace waymark
