// 64-float descriptor: the rotated window of 21 s pixels around the keypoint
// is resampled (bilinear), area-averaged down to a 21 x 21 patch, and the
// Gaussian-weighted 2 x 2 gradients of that patch are pooled over 4 x 4 cells.
//
// The plain way builds the whole window and shrinks it with
// cv::resize(INTER_AREA). The paths used fold every sample straight into the
// area sums instead, in the same order and with the same float roundings as
// cv::resize, so that the patch comes out bit-identical without storing the
// window: one row at a time (scalar), or 8 (AVX2) or 16 (AVX-512) rows at a
// time, one row per vector lane.

#include "waymark/features/surf_internal.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define WAYMARK_SURF_HAVE_AVX2_PATH 1
#endif

// Every product and sum must round on its own (the results are compared
// bit for bit with OpenCV's): no fused multiply-add, whatever the target.
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace waymark::surf {
namespace {

constexpr int kPatch = 20;              // gradients per side
constexpr int kPatchSide = kPatch + 1;  // patch pixels per side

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

// How an n-pixel side shrinks to 21 by area averaging. Source pixel k
// overlaps one or two destination cells; its share of each is its overlap
// divided by the cell width. An integer factor (n = 21 f) is summed exactly
// and rounded at the end instead.
struct AreaPlan {
  struct Share {
    int cell;
    float weight;
  };
  struct ColumnShares {
    Share first;
    Share second;  // cell -1: none
  };
  struct RowShare {
    int cell;
    int source;
    float weight;
  };
  int factor = 0;                     // n / 21 when that is an integer, else 0
  std::vector<ColumnShares> columns;  // per source column (and row)
  std::vector<RowShare> rows;         // every share in destination order
};

// Fills `plan` for side n, reusing its buffers. It costs about n steps, next
// to the n * n samples that use it.
void makeAreaPlan(int n, AreaPlan& plan) {
  plan.factor = 0;
  plan.rows.clear();
  plan.columns.assign(static_cast<std::size_t>(n), {{-1, 0.0f}, {-1, 0.0f}});
  auto add = [&](int cell, int source, float weight) {
    AreaPlan::ColumnShares& c = plan.columns[static_cast<std::size_t>(source)];
    (c.first.cell < 0 ? c.first : c.second) = {cell, weight};
    plan.rows.push_back({cell, source, weight});
  };
  if (n % kPatchSide == 0) {
    plan.factor = n / kPatchSide;
    for (int k = 0; k < n; ++k) add(k / plan.factor, k, 1.0f);
    return;
  }
  const double scale = static_cast<double>(n) / kPatchSide;
  for (int cell = 0; cell < kPatchSide; ++cell) {
    const double begin = cell * scale;
    const double end = begin + scale;
    const double width = std::min(scale, n - begin);
    const int last = std::min(static_cast<int>(std::floor(end)), n - 1);
    const int first = std::min(static_cast<int>(std::ceil(begin)), last);
    if (first - begin > 1e-3) add(cell, first - 1, static_cast<float>((first - begin) / width));
    for (int k = first; k < last; ++k) add(cell, k, static_cast<float>(1.0 / width));
    if (end - last > 1e-3)
      add(cell, last, static_cast<float>(std::min(std::min(end - last, 1.0), width) / width));
  }
}

struct DescriptorWorkspace {
  std::vector<std::uint8_t> window;
  cv::Mat patch = cv::Mat(kPatchSide, kPatchSide, CV_8U);
  std::vector<float> rowStartX, rowStartY;
  std::vector<float> rowSums;  // per window row: its 21 horizontal area sums
  AreaPlan areaPlan;
  int areaPlanSide = 0;  // the side areaPlan was made for

  const AreaPlan& plan(int n) {
    if (areaPlanSide != n) {
      makeAreaPlan(n, areaPlan);
      areaPlanSide = n;
    }
    return areaPlan;
  }
};

DescriptorWorkspace& workspace() {
  thread_local DescriptorWorkspace ws;
  return ws;
}

inline int clampInt(int v, int lo, int hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// The rotated window's geometry. Rows start from a float recurrence, and
// within a row the coordinates advance in double, exactly as in OpenCV: a
// direct evaluation moves many samples across rounding boundaries of the
// 8-bit result.
constexpr int kSpareRows = 16;  // the widest vector block

struct WindowGeometry {
  int n;
  float cs, sn;
  const float* rowStartX;
  const float* rowStartY;
};

WindowGeometry windowGeometry(DescriptorWorkspace& ws, float x, float y, float cs, float sn,
                              int n) {
  ws.rowStartX.resize(static_cast<std::size_t>(n) + kSpareRows);
  ws.rowStartY.resize(static_cast<std::size_t>(n) + kSpareRows);
  const float offset = -static_cast<float>(n - 1) / 2.0f;
  float startX = x + offset * cs + offset * sn;
  float startY = y - offset * sn + offset * cs;
  for (int i = 0; i < n; ++i) {
    ws.rowStartX[static_cast<std::size_t>(i)] = startX;
    ws.rowStartY[static_cast<std::size_t>(i)] = startY;
    startX += sn;
    startY += cs;
  }
  // Spare rows for the last block of the vector path: copies of the last row.
  for (int i = n; i < n + kSpareRows; ++i) {
    ws.rowStartX[static_cast<std::size_t>(i)] = ws.rowStartX[static_cast<std::size_t>(n - 1)];
    ws.rowStartY[static_cast<std::size_t>(i)] = ws.rowStartY[static_cast<std::size_t>(n - 1)];
  }
  return {n, cs, sn, ws.rowStartX.data(), ws.rowStartY.data()};
}

// One window pixel: bilinear where the 2 x 2 neighbourhood is inside the
// image (products with the pixel first, left to right, in float, rounded
// half to even), else the nearest pixel with replicated borders.
inline std::uint8_t samplePixel(const QuadImage& img, double px, double py) {
  const int x0 = static_cast<int>(std::floor(px));
  const int y0 = static_cast<int>(std::floor(py));
  if (x0 >= 0 && x0 <= img.width - 2 && y0 >= 0 && y0 <= img.height - 2) {
    const auto fx = static_cast<float>(px - x0);
    const auto fy = static_cast<float>(py - y0);
    const std::uint32_t q = img.quad(x0, y0);
    const float v = static_cast<float>(q & 0xFFu) * (1.0f - fx) * (1.0f - fy) +
                    static_cast<float>((q >> 8) & 0xFFu) * fx * (1.0f - fy) +
                    static_cast<float>((q >> 16) & 0xFFu) * (1.0f - fx) * fy +
                    static_cast<float>(q >> 24) * fx * fy;
    return cv::saturate_cast<std::uint8_t>(v);
  }
  const int xi = clampInt(cvRound(px), 0, img.width - 1);
  const int yi = clampInt(cvRound(py), 0, img.height - 1);
  return img.pixel(xi, yi);
}

// The whole window, then cv::resize: the plain statement of what the other
// paths compute (kept as their reference in the tests).
void referencePatch(const QuadImage& img, const WindowGeometry& g, DescriptorWorkspace& ws) {
  const int n = g.n;
  ws.window.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  const auto stepX = static_cast<double>(g.cs);
  const auto stepY = static_cast<double>(g.sn);
  for (int i = 0; i < n; ++i) {
    double px = g.rowStartX[i], py = g.rowStartY[i];
    std::uint8_t* out = ws.window.data() + static_cast<std::ptrdiff_t>(i) * n;
    for (int j = 0; j < n; ++j) {
      out[j] = samplePixel(img, px, py);
      px += stepX;
      py -= stepY;
    }
  }
  const cv::Mat window(n, n, CV_8U, ws.window.data());
  cv::resize(window, ws.patch, ws.patch.size(), 0, 0, cv::INTER_AREA);
}

void shrinkRows(const AreaPlan& plan, const float* rowSums, cv::Mat& patch);

// One window row at a time, each sample folded straight into the row's
// horizontal area sums (in the order cv::resize adds them).
void scalarPatch(const QuadImage& img, const WindowGeometry& g, DescriptorWorkspace& ws) {
  const AreaPlan& plan = ws.plan(g.n);
  ws.rowSums.resize(static_cast<std::size_t>(g.n) * kPatchSide);
  const auto stepX = static_cast<double>(g.cs);
  const auto stepY = static_cast<double>(g.sn);
  for (int i = 0; i < g.n; ++i) {
    float* sums = ws.rowSums.data() + static_cast<std::ptrdiff_t>(i) * kPatchSide;
    std::fill(sums, sums + kPatchSide, 0.0f);
    double px = g.rowStartX[i], py = g.rowStartY[i];
    for (int j = 0; j < g.n; ++j) {
      const auto sample = static_cast<float>(samplePixel(img, px, py));
      const AreaPlan::ColumnShares& c = plan.columns[static_cast<std::size_t>(j)];
      sums[c.first.cell] += sample * c.first.weight;
      if (c.second.cell >= 0) sums[c.second.cell] += sample * c.second.weight;
      px += stepX;
      py -= stepY;
    }
  }
  shrinkRows(plan, ws.rowSums.data(), ws.patch);
}

// Vertical pass of the area shrink over the rows' horizontal sums, in
// cv::resize's order: each destination row starts as weight * first row and
// adds weight * row for the others.
void shrinkRows(const AreaPlan& plan, const float* rowSums, cv::Mat& patch) {
  float sum[kPatchSide] = {};
  if (plan.factor > 0) {
    // Integer factor: exact integer sums (in float), rounded like cv::resize.
    int prev = 0;
    const float scale = 1.0f / static_cast<float>(plan.factor * plan.factor);
    auto emit = [&](int cell) {
      std::uint8_t* out = patch.ptr<std::uint8_t>(cell);
      for (int k = 0; k < kPatchSide; ++k) {
        const int s = static_cast<int>(sum[k]);
        out[k] = plan.factor == 2 ? static_cast<std::uint8_t>((s + 2) >> 2)
                                  : cv::saturate_cast<std::uint8_t>(static_cast<float>(s) * scale);
        sum[k] = 0.0f;
      }
    };
    for (const AreaPlan::RowShare& r : plan.rows) {
      if (r.cell != prev) {
        emit(prev);
        prev = r.cell;
      }
      const float* row = rowSums + static_cast<std::ptrdiff_t>(r.source) * kPatchSide;
      for (int k = 0; k < kPatchSide; ++k) sum[k] += row[k];
    }
    emit(prev);
    return;
  }
  int prev = plan.rows.front().cell;
  for (const AreaPlan::RowShare& r : plan.rows) {
    const float* row = rowSums + static_cast<std::ptrdiff_t>(r.source) * kPatchSide;
    if (r.cell != prev) {
      std::uint8_t* out = patch.ptr<std::uint8_t>(prev);
      for (int k = 0; k < kPatchSide; ++k) {
        out[k] = cv::saturate_cast<std::uint8_t>(sum[k]);
        sum[k] = r.weight * row[k];
      }
      prev = r.cell;
    } else {
      for (int k = 0; k < kPatchSide; ++k) sum[k] += r.weight * row[k];
    }
  }
  std::uint8_t* out = patch.ptr<std::uint8_t>(prev);
  for (int k = 0; k < kPatchSide; ++k) out[k] = cv::saturate_cast<std::uint8_t>(sum[k]);
}

#ifdef WAYMARK_SURF_HAVE_AVX2_PATH
bool cpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Samples window rows [row, row + 8) column by column, one row per lane, and
// adds each sample times its share to the rows' horizontal area sums. Lane
// arithmetic is exactly samplePixel's (no fused multiply-add: this target
// does not enable FMA).
__attribute__((target("avx2"))) void sampleRowBlock(const QuadImage& img, const AreaPlan& plan,
                                                    const WindowGeometry& g, int row,
                                                    float* rowSums) {
  __m256 sums[kPatchSide];
  for (__m256& s : sums) s = _mm256_setzero_ps();

  __m256d pxLo = _mm256_cvtps_pd(_mm_loadu_ps(g.rowStartX + row));
  __m256d pxHi = _mm256_cvtps_pd(_mm_loadu_ps(g.rowStartX + row + 4));
  __m256d pyLo = _mm256_cvtps_pd(_mm_loadu_ps(g.rowStartY + row));
  __m256d pyHi = _mm256_cvtps_pd(_mm_loadu_ps(g.rowStartY + row + 4));
  const __m256d stepX = _mm256_set1_pd(static_cast<double>(g.cs));
  const __m256d stepY = _mm256_set1_pd(static_cast<double>(g.sn));
  const __m256i maxX = _mm256_set1_epi32(img.width - 2);
  const __m256i maxY = _mm256_set1_epi32(img.height - 2);
  const __m256i lastX = _mm256_set1_epi32(img.width - 1);
  const __m256i lastY = _mm256_set1_epi32(img.height - 1);
  const __m256i minusOne = _mm256_set1_epi32(-1);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i width = _mm256_set1_epi32(img.width);
  const __m256i lowByte = _mm256_set1_epi32(0xFF);
  const __m256 one = _mm256_set1_ps(1.0f);
  const int* base = reinterpret_cast<const int*>(img.quads.data());

  int cell = 0;
  __m256 sum = _mm256_setzero_ps();
  for (int j = 0; j < g.n; ++j) {
    const __m256d flxLo = _mm256_floor_pd(pxLo), flxHi = _mm256_floor_pd(pxHi);
    const __m256d flyLo = _mm256_floor_pd(pyLo), flyHi = _mm256_floor_pd(pyHi);
    const __m256i x0 = _mm256_set_m128i(_mm256_cvttpd_epi32(flxHi), _mm256_cvttpd_epi32(flxLo));
    const __m256i y0 = _mm256_set_m128i(_mm256_cvttpd_epi32(flyHi), _mm256_cvttpd_epi32(flyLo));
    const __m256i outside = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpgt_epi32(zero, x0), _mm256_cmpgt_epi32(x0, maxX)),
        _mm256_or_si256(_mm256_cmpgt_epi32(zero, y0), _mm256_cmpgt_epi32(y0, maxY)));
    const __m256i inside = _mm256_xor_si256(outside, minusOne);

    const __m256 fx = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_sub_pd(pxHi, flxHi)),
                                      _mm256_cvtpd_ps(_mm256_sub_pd(pxLo, flxLo)));
    const __m256 fy = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_sub_pd(pyHi, flyHi)),
                                      _mm256_cvtpd_ps(_mm256_sub_pd(pyLo, flyLo)));
    // Scalar loads beat the gather instruction on the CPUs we run on; lanes
    // outside the bilinear range load index 0 and are replaced below.
    alignas(32) int index[8];
    _mm256_store_si256(
        reinterpret_cast<__m256i*>(index),
        _mm256_and_si256(_mm256_add_epi32(_mm256_mullo_epi32(y0, width), x0), inside));
    const __m256i q =
        _mm256_setr_epi32(base[index[0]], base[index[1]], base[index[2]], base[index[3]],
                          base[index[4]], base[index[5]], base[index[6]], base[index[7]]);
    const __m256 i00 = _mm256_cvtepi32_ps(_mm256_and_si256(q, lowByte));
    const __m256 i01 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(q, 8), lowByte));
    const __m256 i10 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(q, 16), lowByte));
    const __m256 i11 = _mm256_cvtepi32_ps(_mm256_srli_epi32(q, 24));
    const __m256 gx = _mm256_sub_ps(one, fx), gy = _mm256_sub_ps(one, fy);
    __m256 v = _mm256_mul_ps(_mm256_mul_ps(i00, gx), gy);
    v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_mul_ps(i01, fx), gy));
    v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_mul_ps(i10, gx), fy));
    v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_mul_ps(i11, fx), fy));
    __m256i value = _mm256_cvtps_epi32(v);  // round half to even, as cvRound

    if (!_mm256_testz_si256(outside, outside)) {
      // Nearest pixel, clamped, for the lanes near or beyond the border.
      const __m256i xi = _mm256_min_epi32(
          _mm256_max_epi32(_mm256_set_m128i(_mm256_cvtpd_epi32(pxHi), _mm256_cvtpd_epi32(pxLo)),
                           zero),
          lastX);
      const __m256i yi = _mm256_min_epi32(
          _mm256_max_epi32(_mm256_set_m128i(_mm256_cvtpd_epi32(pyHi), _mm256_cvtpd_epi32(pyLo)),
                           zero),
          lastY);
      const __m256i nearIndex = _mm256_add_epi32(_mm256_mullo_epi32(yi, width), xi);
      const __m256i nearest =
          _mm256_and_si256(_mm256_mask_i32gather_epi32(zero, base, nearIndex, outside, 4), lowByte);
      value = _mm256_blendv_epi8(value, nearest, outside);
    }
    const __m256 sample = _mm256_cvtepi32_ps(value);
    // The current cell's sum stays in a register (cells advance with j).
    const AreaPlan::ColumnShares& c = plan.columns[static_cast<std::size_t>(j)];
    if (c.first.cell != cell) {
      sums[cell] = sum;
      cell = c.first.cell;
      sum = _mm256_setzero_ps();
    }
    sum = _mm256_add_ps(sum, _mm256_mul_ps(sample, _mm256_set1_ps(c.first.weight)));
    if (c.second.cell >= 0) {
      sums[cell] = sum;
      cell = c.second.cell;
      sum = _mm256_mul_ps(sample, _mm256_set1_ps(c.second.weight));  // 0 + x is x
    }

    pxLo = _mm256_add_pd(pxLo, stepX);
    pxHi = _mm256_add_pd(pxHi, stepX);
    pyLo = _mm256_sub_pd(pyLo, stepY);
    pyHi = _mm256_sub_pd(pyHi, stepY);
  }

  sums[cell] = sum;

  // Transpose the lanes back into per-row sums.
  alignas(32) float lanes[8];
  for (int k = 0; k < kPatchSide; ++k) {
    _mm256_store_ps(lanes, sums[k]);
    for (int lane = 0; lane < 8; ++lane)
      rowSums[static_cast<std::ptrdiff_t>(lane) * kPatchSide + k] = lanes[lane];
  }
}

bool cpuHasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return has;
}

// sampleRowBlock with 16 rows per block. AVX-512 implies FMA, so
// contraction is switched off explicitly: every product must round on its own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
// GCC 12's own AVX-512 conversion intrinsics trip -Wuninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f,avx512dq"))) inline __m512i joinInt(__m256i lo, __m256i hi) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

__attribute__((target("avx512f,avx512dq"))) inline __m512 joinFloat(__m256 lo, __m256 hi) {
  return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
}

__attribute__((target("avx512f,avx512dq"))) void sampleRowBlock16(const QuadImage& img,
                                                                  const AreaPlan& plan,
                                                                  const WindowGeometry& g, int row,
                                                                  float* rowSums) {
  __m512 sums[kPatchSide];
  for (__m512& s : sums) s = _mm512_setzero_ps();

  __m512d px0 = _mm512_cvtps_pd(_mm256_loadu_ps(g.rowStartX + row));
  __m512d px1 = _mm512_cvtps_pd(_mm256_loadu_ps(g.rowStartX + row + 8));
  __m512d py0 = _mm512_cvtps_pd(_mm256_loadu_ps(g.rowStartY + row));
  __m512d py1 = _mm512_cvtps_pd(_mm256_loadu_ps(g.rowStartY + row + 8));
  const __m512d stepX = _mm512_set1_pd(static_cast<double>(g.cs));
  const __m512d stepY = _mm512_set1_pd(static_cast<double>(g.sn));
  const __m512i maxX = _mm512_set1_epi32(img.width - 2);
  const __m512i maxY = _mm512_set1_epi32(img.height - 2);
  const __m512i lastX = _mm512_set1_epi32(img.width - 1);
  const __m512i lastY = _mm512_set1_epi32(img.height - 1);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i width = _mm512_set1_epi32(img.width);
  const __m512i lowByte = _mm512_set1_epi32(0xFF);
  const __m512 one = _mm512_set1_ps(1.0f);
  const int* base = reinterpret_cast<const int*>(img.quads.data());
  int cell = 0;
  __m512 sum = _mm512_setzero_ps();
  for (int j = 0; j < g.n; ++j) {
    // Floor straight to int with embedded rounding; VREDUCEPD gives the exact
    // px - floor(px).
    constexpr int kDown = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
    const __m512i x0 =
        joinInt(_mm512_cvt_roundpd_epi32(px0, kDown), _mm512_cvt_roundpd_epi32(px1, kDown));
    const __m512i y0 =
        joinInt(_mm512_cvt_roundpd_epi32(py0, kDown), _mm512_cvt_roundpd_epi32(py1, kDown));
    const __mmask16 outside = static_cast<__mmask16>(
        _mm512_cmpgt_epi32_mask(zero, x0) | _mm512_cmpgt_epi32_mask(x0, maxX) |
        _mm512_cmpgt_epi32_mask(zero, y0) | _mm512_cmpgt_epi32_mask(y0, maxY));
    const __m512 fx = joinFloat(_mm512_cvtpd_ps(_mm512_reduce_pd(px0, kDown)),
                                _mm512_cvtpd_ps(_mm512_reduce_pd(px1, kDown)));
    const __m512 fy = joinFloat(_mm512_cvtpd_ps(_mm512_reduce_pd(py0, kDown)),
                                _mm512_cvtpd_ps(_mm512_reduce_pd(py1, kDown)));
    const __m512i index = _mm512_add_epi32(_mm512_mullo_epi32(y0, width), x0);
    const __m512i q =
        _mm512_mask_i32gather_epi32(zero, static_cast<__mmask16>(~outside), index, base, 4);
    const __m512 i00 = _mm512_cvtepi32_ps(_mm512_and_si512(q, lowByte));
    const __m512 i01 = _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(q, 8), lowByte));
    const __m512 i10 = _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(q, 16), lowByte));
    const __m512 i11 = _mm512_cvtepi32_ps(_mm512_srli_epi32(q, 24));
    const __m512 gx = _mm512_sub_ps(one, fx), gy = _mm512_sub_ps(one, fy);
    __m512 v = _mm512_mul_ps(_mm512_mul_ps(i00, gx), gy);
    v = _mm512_add_ps(v, _mm512_mul_ps(_mm512_mul_ps(i01, fx), gy));
    v = _mm512_add_ps(v, _mm512_mul_ps(_mm512_mul_ps(i10, gx), fy));
    v = _mm512_add_ps(v, _mm512_mul_ps(_mm512_mul_ps(i11, fx), fy));
    __m512i value = _mm512_cvtps_epi32(v);  // round half to even, as cvRound

    if (outside != 0) {
      const __m512i xi = _mm512_min_epi32(
          _mm512_max_epi32(joinInt(_mm512_cvtpd_epi32(px0), _mm512_cvtpd_epi32(px1)), zero), lastX);
      const __m512i yi = _mm512_min_epi32(
          _mm512_max_epi32(joinInt(_mm512_cvtpd_epi32(py0), _mm512_cvtpd_epi32(py1)), zero), lastY);
      const __m512i nearIndex = _mm512_add_epi32(_mm512_mullo_epi32(yi, width), xi);
      const __m512i nearest =
          _mm512_and_si512(_mm512_mask_i32gather_epi32(zero, outside, nearIndex, base, 4), lowByte);
      value = _mm512_mask_blend_epi32(outside, value, nearest);
    }
    const __m512 sample = _mm512_cvtepi32_ps(value);
    const AreaPlan::ColumnShares& c = plan.columns[static_cast<std::size_t>(j)];
    if (c.first.cell != cell) {
      sums[cell] = sum;
      cell = c.first.cell;
      sum = _mm512_setzero_ps();
    }
    sum = _mm512_add_ps(sum, _mm512_mul_ps(sample, _mm512_set1_ps(c.first.weight)));
    if (c.second.cell >= 0) {
      sums[cell] = sum;
      cell = c.second.cell;
      sum = _mm512_mul_ps(sample, _mm512_set1_ps(c.second.weight));
    }

    px0 = _mm512_add_pd(px0, stepX);
    px1 = _mm512_add_pd(px1, stepX);
    py0 = _mm512_sub_pd(py0, stepY);
    py1 = _mm512_sub_pd(py1, stepY);
  }
  sums[cell] = sum;

  alignas(64) float lanes[16];
  for (int k = 0; k < kPatchSide; ++k) {
    _mm512_store_ps(lanes, sums[k]);
    for (int lane = 0; lane < 16; ++lane)
      rowSums[static_cast<std::ptrdiff_t>(lane) * kPatchSide + k] = lanes[lane];
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

void vectorPatch(const QuadImage& img, const WindowGeometry& g, DescriptorWorkspace& ws,
                 int rowsPerBlock) {
  const AreaPlan& plan = ws.plan(g.n);
  const int blocks = (g.n + rowsPerBlock - 1) / rowsPerBlock;
  ws.rowSums.resize(static_cast<std::size_t>(blocks * rowsPerBlock) * kPatchSide);
  for (int b = 0; b < blocks; ++b) {
    float* sums = ws.rowSums.data() + static_cast<std::ptrdiff_t>(b) * rowsPerBlock * kPatchSide;
    if (rowsPerBlock == 16)
      sampleRowBlock16(img, plan, g, 16 * b, sums);
    else
      sampleRowBlock(img, plan, g, 8 * b, sums);
  }
  shrinkRows(plan, ws.rowSums.data(), ws.patch);
}
#endif

}  // namespace

void makeQuads(const cv::Mat& grey, QuadImage& out) {
  out.width = grey.cols;
  out.height = grey.rows;
  out.quads.resize(static_cast<std::size_t>(grey.cols) * static_cast<std::size_t>(grey.rows));
  for (int y = 0; y < grey.rows; ++y) {
    const std::uint8_t* top = grey.ptr<std::uint8_t>(y);
    const std::uint8_t* bottom = y + 1 < grey.rows ? grey.ptr<std::uint8_t>(y + 1) : nullptr;
    std::uint32_t* dst = out.quads.data() + static_cast<std::size_t>(y) * grey.cols;
    const int last = grey.cols - 1;
    for (int x = 0; x < last; ++x) {
      std::uint32_t q = top[x] | (std::uint32_t{top[x + 1]} << 8);
      if (bottom) q |= (std::uint32_t{bottom[x]} << 16) | (std::uint32_t{bottom[x + 1]} << 24);
      dst[x] = q;
    }
    dst[last] = top[last] | (bottom ? std::uint32_t{bottom[last]} << 16 : 0u);
  }
}

bool windowSamplingAvailable(WindowSampling sampling) {
#ifdef WAYMARK_SURF_HAVE_AVX2_PATH
  if (sampling == WindowSampling::kAvx2) return cpuHasAvx2();
  if (sampling == WindowSampling::kAvx512) return cpuHasAvx512();
#endif
  return sampling == WindowSampling::kAutomatic || sampling == WindowSampling::kScalar ||
         sampling == WindowSampling::kReference;
}

void computeDescriptor(const QuadImage& img, const Candidate& kp, float dir, float* desc,
                       WindowSampling sampling) {
  DescriptorWorkspace& ws = workspace();
  const float s = static_cast<float>(kp.size) * 1.2f / 9.0f;
  const int n = static_cast<int>(static_cast<float>(kPatchSide) * s);
  const float theta = dir * static_cast<float>(CV_PI / 180.0);
  const float cs = std::cos(theta);
  const float sn = -std::sin(theta);
  const WindowGeometry g = windowGeometry(ws, kp.x, kp.y, cs, sn, n);

  if (sampling == WindowSampling::kAutomatic)
    sampling = windowSamplingAvailable(WindowSampling::kAvx512) ? WindowSampling::kAvx512
               : windowSamplingAvailable(WindowSampling::kAvx2) ? WindowSampling::kAvx2
                                                                : WindowSampling::kScalar;
  if (!windowSamplingAvailable(sampling)) sampling = WindowSampling::kScalar;
  // The fused paths shrink; a window no larger than the patch (never the
  // case from the detector, whose smallest size 9 gives 25 pixels) goes the
  // plain way.
  if (n <= kPatchSide) sampling = WindowSampling::kReference;
  switch (sampling) {
#ifdef WAYMARK_SURF_HAVE_AVX2_PATH
    case WindowSampling::kAvx2:
      vectorPatch(img, g, ws, 8);
      break;
    case WindowSampling::kAvx512:
      vectorPatch(img, g, ws, 16);
      break;
#endif
    case WindowSampling::kReference:
      referencePatch(img, g, ws);
      break;
    default:
      scalarPatch(img, g, ws);
      break;
  }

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
      // Cells sum their 25 terms in raster order, in float.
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
