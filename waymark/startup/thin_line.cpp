#include "waymark/startup/thin_line.hpp"

#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <utility>

namespace waymark {
namespace {

// Paints the long-axis-stepped line of `length + 1` pixels from `first`: a
// step of `majorStep` bytes per pixel, and one of `minorStep` more whenever
// the decision value turns positive (rise: the short side over the long one).
template <int Channels>
void paint(uchar* first, std::ptrdiff_t majorStep, std::ptrdiff_t minorStep, int length, int rise,
           const uchar* colour) {
  uchar* p = first;
  int decision = 2 * rise - length;
  for (int k = 0; k <= length; ++k) {
    for (int c = 0; c < Channels; ++c) p[c] = colour[c];
    p += majorStep;
    if (decision > 0) {
      p += minorStep;
      decision -= 2 * length;
    }
    decision += 2 * rise;
  }
}

}  // namespace

void drawThinLine(cv::Mat& image, cv::Point a, cv::Point b, const cv::Scalar& color) {
  const cv::Rect inside(0, 0, image.cols, image.rows);
  const int channels = image.channels();
  if (image.depth() != CV_8U || (channels != 1 && channels != 3) || !inside.contains(a) ||
      !inside.contains(b)) {
    cv::line(image, a, b, color, 1, cv::LINE_8, 0);
    return;
  }
  // Drawn from left to right, as the library does.
  if (a.x > b.x) std::swap(a, b);
  const int dx = b.x - a.x;
  const int dy = std::abs(b.y - a.y);
  const std::ptrdiff_t pixel = channels;
  const std::ptrdiff_t row = (b.y >= a.y ? 1 : -1) * static_cast<std::ptrdiff_t>(image.step[0]);
  uchar colour[3];
  for (int c = 0; c < channels; ++c) colour[c] = cv::saturate_cast<uchar>(color[c]);
  uchar* first = image.ptr<uchar>(a.y) + a.x * pixel;
  const bool alongX = dx >= dy;
  const std::ptrdiff_t majorStep = alongX ? pixel : row;
  const std::ptrdiff_t minorStep = alongX ? row : pixel;
  const int length = alongX ? dx : dy;
  const int rise = alongX ? dy : dx;
  if (channels == 3)
    paint<3>(first, majorStep, minorStep, length, rise, colour);
  else
    paint<1>(first, majorStep, minorStep, length, rise, colour);
}

}  // namespace waymark
