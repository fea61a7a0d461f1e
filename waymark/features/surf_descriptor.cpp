// 64-float descriptor: the rotated window of 21 s pixels around the keypoint
// is resampled (bilinear), area-averaged down to a 21 x 21 patch, and the
// Gaussian-weighted 2 x 2 gradients of that patch are pooled over 4 x 4 cells.

#include "waymark/features/surf_internal.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

namespace waymark::surf {
namespace {

constexpr int kPatch = 20;  // gradients per side; the patch has kPatch + 1 pixels

// Gaussian weights of the 20 x 20 gradients, sigma 3.3 (as a float) in patch
// pixels. OpenCV's even-sized kernel has two equal central taps.
const std::vector<float>& gradientWeights() {
  static const std::vector<float> weights = [] {
    cv::Mat g = cv::getGaussianKernel(kPatch, static_cast<double>(3.3f), CV_32F);
    std::vector<float> w(kPatch * kPatch);
    for (int i = 0; i < kPatch; ++i)
      for (int j = 0; j < kPatch; ++j)
        w[static_cast<std::size_t>(i * kPatch + j)] = g.at<float>(i) * g.at<float>(j);
    return w;
  }();
  return weights;
}

struct DescriptorWorkspace {
  std::vector<std::uint8_t> window;
  cv::Mat patch = cv::Mat(kPatch + 1, kPatch + 1, CV_8U);
};

DescriptorWorkspace& workspace() {
  thread_local DescriptorWorkspace ws;
  return ws;
}

inline int clampInt(int v, int lo, int hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// Resamples the rotated window. The coordinates advance incrementally, rows
// in float and columns in double, exactly as in OpenCV: a direct evaluation
// moves many samples across rounding boundaries of the 8-bit result.
void sampleWindow(const cv::Mat& grey, float x, float y, float cs, float sn, int n,
                  std::uint8_t* window) {
  const int width = grey.cols, height = grey.rows;
  const float offset = -static_cast<float>(n - 1) / 2.0f;
  float startX = x + offset * cs + offset * sn;
  float startY = y - offset * sn + offset * cs;
  const auto stepX = static_cast<double>(cs);
  const auto stepY = static_cast<double>(sn);
  for (int i = 0; i < n; ++i) {
    double px = startX, py = startY;
    std::uint8_t* out = window + static_cast<std::ptrdiff_t>(i) * n;
    for (int j = 0; j < n; ++j) {
      const int x0 = static_cast<int>(std::floor(px));
      const int y0 = static_cast<int>(std::floor(py));
      if (x0 >= 0 && x0 <= width - 2 && y0 >= 0 && y0 <= height - 2) {
        const auto fx = static_cast<float>(px - x0);
        const auto fy = static_cast<float>(py - y0);
        const std::uint8_t* r0 = grey.ptr<std::uint8_t>(y0) + x0;
        const std::uint8_t* r1 = grey.ptr<std::uint8_t>(y0 + 1) + x0;
        const float v = static_cast<float>(r0[0]) * (1.0f - fx) * (1.0f - fy) +
                        static_cast<float>(r0[1]) * fx * (1.0f - fy) +
                        static_cast<float>(r1[0]) * (1.0f - fx) * fy +
                        static_cast<float>(r1[1]) * fx * fy;
        out[j] = cv::saturate_cast<std::uint8_t>(v);
      } else {
        const int xi = clampInt(cvRound(px), 0, width - 1);
        const int yi = clampInt(cvRound(py), 0, height - 1);
        out[j] = grey.at<std::uint8_t>(yi, xi);
      }
      px += stepX;
      py -= stepY;
    }
    startX += sn;
    startY += cs;
  }
}

}  // namespace

void computeDescriptor(const cv::Mat& grey, const Candidate& kp, float dir, float* desc) {
  DescriptorWorkspace& ws = workspace();
  const float s = static_cast<float>(kp.size) * 1.2f / 9.0f;
  const int n = static_cast<int>(static_cast<float>(kPatch + 1) * s);
  const float theta = dir * static_cast<float>(CV_PI / 180.0);
  const float cs = std::cos(theta);
  const float sn = -std::sin(theta);

  ws.window.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  sampleWindow(grey, kp.x, kp.y, cs, sn, n, ws.window.data());
  const cv::Mat window(n, n, CV_8U, ws.window.data());
  cv::resize(window, ws.patch, ws.patch.size(), 0, 0, cv::INTER_AREA);

  const std::vector<float>& weights = gradientWeights();
  for (int k = 0; k < kDescriptorLength; ++k) desc[k] = 0.0f;
  for (int i = 0; i < kPatch; ++i) {
    const std::uint8_t* p0 = ws.patch.ptr<std::uint8_t>(i);
    const std::uint8_t* p1 = ws.patch.ptr<std::uint8_t>(i + 1);
    float* rowCells = desc + 16 * (i / 5);
    for (int j = 0; j < kPatch; ++j) {
      const float w = weights[static_cast<std::size_t>(i * kPatch + j)];
      const float dx = static_cast<float>(p0[j + 1] - p0[j] + p1[j + 1] - p1[j]) * w;
      const float dy = static_cast<float>(p1[j] - p0[j] + p1[j + 1] - p0[j + 1]) * w;
      float* cell = rowCells + 4 * (j / 5);
      cell[0] += dx;
      cell[1] += dy;
      cell[2] += std::fabs(dx);
      cell[3] += std::fabs(dy);
    }
  }

  double sumSquares = 0.0;
  for (int k = 0; k < kDescriptorLength; ++k) sumSquares += static_cast<double>(desc[k] * desc[k]);
  const auto scale = static_cast<float>(1.0 / (std::sqrt(sumSquares) + FLT_EPSILON));
  for (int k = 0; k < kDescriptorLength; ++k) desc[k] *= scale;
}

}  // namespace waymark::surf
