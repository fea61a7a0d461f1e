// Dominant orientation: Gaussian-weighted Haar responses on a disc of radius
// 6 s, swept by a 60-degree window in 5-degree steps.

#include "waymark/features/surf_internal.hpp"

#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define WAYMARK_SURF_HAVE_AVX512_PATH 1
#endif

// Every product and sum must round on its own (the results are compared
// bit for bit with OpenCV's): no fused multiply-add, whatever the target.
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace waymark::surf {
namespace {

constexpr int kRadius = 6;
constexpr int kWindowCount = 72;    // centres 0, 5, ..., 355 degrees
constexpr int kMaskedWindows = 80;  // kWindowCount rounded up to whole masks

constexpr int kSamples = 113;        // offsets (a, b) with a^2 + b^2 <= 36
constexpr int kPaddedSamples = 128;  // kSamples rounded up to whole vectors

struct SampleTable {
  int count = 0;
  std::array<int, kSamples> a{}, b{};  // offsets in units of s: a along x, b along y
  std::array<float, kSamples> weight{};
  // The same as floats, padded with zero weights to whole vectors.
  alignas(64) std::array<float, kPaddedSamples> af{}, bf{}, weightf{};
  // Windows that hold an angle of A whole degrees (A = 0..360): the angle is
  // within 29 degrees of the centre, with wrap-around. Contiguous modulo 72.
  std::array<int, 361> firstWindow{}, windowCount{};
  // The same as bit masks over the windows, 16 windows per mask.
  std::array<std::array<std::uint16_t, kMaskedWindows / 16>, 361> windowMasks{};
  // The offsets -6..6 as floats, padded to a vector, and how far b reaches
  // for each a (the samples run a by a, b by b within it).
  alignas(64) std::array<float, 16> stepf{};
  std::array<int, 2 * kRadius + 1> reach{};
};

const SampleTable& samples() {
  static const SampleTable table = [] {
    SampleTable t;
    cv::Mat g = cv::getGaussianKernel(2 * kRadius + 1, 2.5, CV_32F);
    for (int a = -kRadius; a <= kRadius; ++a)
      for (int b = -kRadius; b <= kRadius; ++b) {
        if (a * a + b * b > kRadius * kRadius) continue;
        t.a[static_cast<std::size_t>(t.count)] = a;
        t.b[static_cast<std::size_t>(t.count)] = b;
        t.weight[static_cast<std::size_t>(t.count)] =
            g.at<float>(a + kRadius) * g.at<float>(b + kRadius);
        t.af[static_cast<std::size_t>(t.count)] = static_cast<float>(a);
        t.bf[static_cast<std::size_t>(t.count)] = static_cast<float>(b);
        t.weightf[static_cast<std::size_t>(t.count)] = t.weight[static_cast<std::size_t>(t.count)];
        ++t.count;
        t.reach[static_cast<std::size_t>(a + kRadius)] =
            std::max(t.reach[static_cast<std::size_t>(a + kRadius)], b);
      }
    for (int a = -kRadius; a <= kRadius; ++a)
      t.stepf[static_cast<std::size_t>(a + kRadius)] = static_cast<float>(a);
    for (int angle = 0; angle <= 360; ++angle) {
      std::array<bool, kWindowCount> in{};
      for (int w = 0; w < kWindowCount; ++w) {
        const int d = std::abs(angle - 5 * w);
        in[static_cast<std::size_t>(w)] = d < 30 || d > 330;
      }
      // The member windows form one circular run; find where it starts.
      int first = 0;
      while (first < kWindowCount &&
             !(in[static_cast<std::size_t>(first)] &&
               !in[static_cast<std::size_t>((first + kWindowCount - 1) % kWindowCount)]))
        ++first;
      int count = 0;
      while (count < kWindowCount && in[static_cast<std::size_t>((first + count) % kWindowCount)])
        ++count;
      for (int w = 0; w < kWindowCount; ++w)
        if (in[static_cast<std::size_t>(w)])
          t.windowMasks[static_cast<std::size_t>(angle)][static_cast<std::size_t>(w / 16)] |=
              static_cast<std::uint16_t>(1u << (w % 16));
      t.firstWindow[static_cast<std::size_t>(angle)] = first;
      t.windowCount[static_cast<std::size_t>(angle)] = count;
    }
    return t;
  }();
  return table;
}

// Angles in whole degrees (half to even, as cvRound), 0..360.
void roundAngles(const float* angle, int n, int* rounded) {
  for (int j = 0; j < n; ++j) rounded[j] = cvRound(angle[j]);
}

#ifdef WAYMARK_SURF_HAVE_AVX512_PATH
bool cpuHasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  return has;
}

// Every product and sum rounds on its own here too (the target has FMA).
WAYMARK_BEGIN_UNFUSED_VECTOR_CODE

#define WAYMARK_AVX512 __attribute__((target("avx512f")))

WAYMARK_AVX512 inline __m512 boxSum16(__m512i tl, __m512i tr, __m512i bl, __m512i br) {
  return _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_sub_epi32(_mm512_sub_epi32(br, tr), bl), tl));
}

WAYMARK_AVX512 inline __m256 upperHalf(__m512 v) {
  return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
}

// Two float products summed in double and rounded, like the box filters.
WAYMARK_AVX512 inline __m512 sumInDouble16(__m512 p, __m512 q) {
  const __m256 lo = _mm512_cvtpd_ps(_mm512_add_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(p)),
                                                  _mm512_cvtps_pd(_mm512_castps512_ps256(q))));
  const __m256 hi =
      _mm512_cvtpd_ps(_mm512_add_pd(_mm512_cvtps_pd(upperHalf(p)), _mm512_cvtps_pd(upperHalf(q))));
  return _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(lo)), _mm256_castps_pd(hi), 1));
}

// The Haar responses of the samples whose box fits in the image, 16 samples
// at a time, exactly as the portable loop forms them; the kept ones are
// stored in sample order. Returns how many were kept.
WAYMARK_AVX512 int haarSamples16(const SampleTable& table, const IntegralImage& ii, float x,
                                 float y, float s, int h, float w, float* vx, float* vy) {
  const int half = h / 2;
  const float offset = static_cast<float>(h - 1) / 2.0f;
  const __m512 xs = _mm512_set1_ps(x), ys = _mm512_set1_ps(y), scale = _mm512_set1_ps(s);
  const __m512 off = _mm512_set1_ps(offset);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i maxX = _mm512_set1_epi32(ii.width - h), maxY = _mm512_set1_epi32(ii.height - h);
  const __m512i stride = _mm512_set1_epi32(ii.stride());
  const __m512 wv = _mm512_set1_ps(w), negW = _mm512_set1_ps(-w);
  const int* base = reinterpret_cast<const int*>(ii.table.data());
  // Where every sample's box fits (most keypoints), the corners are read
  // with scalar loads, which beat the gathers, and the four box sums are
  // formed with the same wrap-around integer arithmetic. The columns and
  // rows are those of the 13 offsets, computed as below for each sample.
  {
    const __mmask16 steps = 0x1FFF;
    const __m512 step = _mm512_load_ps(table.stepf.data());
    const __m512i cols =
        _mm512_cvtps_epi32(_mm512_sub_ps(_mm512_add_ps(xs, _mm512_mul_ps(step, scale)), off));
    const __m512i rows =
        _mm512_cvtps_epi32(_mm512_sub_ps(_mm512_add_ps(ys, _mm512_mul_ps(step, scale)), off));
    const __mmask16 inside = static_cast<__mmask16>(
        steps & _mm512_cmpge_epi32_mask(cols, zero) & _mm512_cmple_epi32_mask(cols, maxX) &
        _mm512_cmpge_epi32_mask(rows, zero) & _mm512_cmple_epi32_mask(rows, maxY));
    if (inside == steps) {
      alignas(64) int col[16], rowStart[16];
      _mm512_store_si512(col, cols);
      _mm512_store_si512(rowStart, _mm512_mullo_epi32(rows, stride));
      alignas(64) std::array<int, kPaddedSamples> boxL, boxR, boxT, boxB;
      const std::uint32_t* table0 = ii.table.data();
      const std::ptrdiff_t halfRows = static_cast<std::ptrdiff_t>(half) * ii.stride();
      const std::ptrdiff_t fullRows = static_cast<std::ptrdiff_t>(h) * ii.stride();
      std::size_t j = 0;
      for (int a = 0; a <= 2 * kRadius; ++a) {
        const std::uint32_t* column = table0 + col[a];
        const int r = table.reach[static_cast<std::size_t>(a)];
        for (int b = kRadius - r; b <= kRadius + r; ++b, ++j) {
          const std::uint32_t* r0 = column + rowStart[b];
          const std::uint32_t* r1 = r0 + halfRows;
          const std::uint32_t* r2 = r0 + fullRows;
          const std::uint32_t r00 = r0[0], r0h = r0[half], r0f = r0[h];
          const std::uint32_t r10 = r1[0], r1f = r1[h];
          const std::uint32_t r20 = r2[0], r2h = r2[half], r2f = r2[h];
          boxL[j] = static_cast<int>(r2h - r0h - r20 + r00);
          boxR[j] = static_cast<int>(r2f - r0f - r2h + r0h);
          boxT[j] = static_cast<int>(r1f - r0f - r10 + r00);
          boxB[j] = static_cast<int>(r2f - r1f - r20 + r10);
        }
      }
      for (int k = 0; k < table.count; k += 16) {
        const std::size_t i = static_cast<std::size_t>(k);
        const __mmask16 real = table.count - k >= 16
                                   ? static_cast<__mmask16>(0xFFFF)
                                   : static_cast<__mmask16>((1u << (table.count - k)) - 1u);
        const __m512 left = _mm512_cvtepi32_ps(_mm512_maskz_load_epi32(real, &boxL[i]));
        const __m512 right = _mm512_cvtepi32_ps(_mm512_maskz_load_epi32(real, &boxR[i]));
        const __m512 top = _mm512_cvtepi32_ps(_mm512_maskz_load_epi32(real, &boxT[i]));
        const __m512 bottom = _mm512_cvtepi32_ps(_mm512_maskz_load_epi32(real, &boxB[i]));
        const __m512 hx = sumInDouble16(_mm512_mul_ps(negW, left), _mm512_mul_ps(wv, right));
        const __m512 hy = sumInDouble16(_mm512_mul_ps(wv, top), _mm512_mul_ps(negW, bottom));
        const __m512 weight = _mm512_load_ps(&table.weightf[i]);
        _mm512_storeu_ps(vx + k, _mm512_mul_ps(weight, hx));
        _mm512_storeu_ps(vy + k, _mm512_mul_ps(weight, hy));
      }
      return table.count;
    }
  }
  // The corners lie on 3 rows per sample row b and within the columns of
  // the outermost samples: ask for those lines first, so that the gathers
  // below wait for many misses at once instead of a few at a time.
  {
    const int left = std::max(0, cvRound(x - 6.0f * s - offset));
    const int right = std::min(ii.width, cvRound(x + 6.0f * s - offset) + h);
    if (right > left && right - left <= 256) {
      for (int b = -kRadius; b <= kRadius; ++b) {
        const int y0 = cvRound(y + static_cast<float>(b) * s - offset);
        for (const int row : {y0, y0 + half, y0 + h}) {
          if (row < 0 || row > ii.height) continue;
          const char* p = reinterpret_cast<const char*>(ii.row(row) + left);
          const char* end = reinterpret_cast<const char*>(ii.row(row) + right);
          for (; p <= end; p += 64) _mm_prefetch(p, _MM_HINT_T0);
        }
      }
    }
  }
  int n = 0;
  for (int k = 0; k < table.count; k += 16) {
    const std::size_t i = static_cast<std::size_t>(k);
    const __mmask16 real = table.count - k >= 16
                               ? static_cast<__mmask16>(0xFFFF)
                               : static_cast<__mmask16>((1u << (table.count - k)) - 1u);
    const __m512i x0 = _mm512_cvtps_epi32(
        _mm512_sub_ps(_mm512_add_ps(xs, _mm512_mul_ps(_mm512_load_ps(&table.af[i]), scale)), off));
    const __m512i y0 = _mm512_cvtps_epi32(
        _mm512_sub_ps(_mm512_add_ps(ys, _mm512_mul_ps(_mm512_load_ps(&table.bf[i]), scale)), off));
    const __mmask16 fits = static_cast<__mmask16>(
        real & _mm512_cmpge_epi32_mask(x0, zero) & _mm512_cmple_epi32_mask(x0, maxX) &
        _mm512_cmpge_epi32_mask(y0, zero) & _mm512_cmple_epi32_mask(y0, maxY));
    if (fits == 0) continue;
    const __m512i i0 = _mm512_add_epi32(_mm512_mullo_epi32(y0, stride), x0);
    const __m512i i1 = _mm512_add_epi32(i0, _mm512_set1_epi32(half * ii.stride()));
    const __m512i i2 = _mm512_add_epi32(i0, _mm512_set1_epi32(h * ii.stride()));
    const __m512i halfX = _mm512_set1_epi32(half), fullX = _mm512_set1_epi32(h);
    const __m512i r00 = _mm512_mask_i32gather_epi32(zero, fits, i0, base, 4);
    const __m512i r0h =
        _mm512_mask_i32gather_epi32(zero, fits, _mm512_add_epi32(i0, halfX), base, 4);
    const __m512i r0f =
        _mm512_mask_i32gather_epi32(zero, fits, _mm512_add_epi32(i0, fullX), base, 4);
    const __m512i r10 = _mm512_mask_i32gather_epi32(zero, fits, i1, base, 4);
    const __m512i r1f =
        _mm512_mask_i32gather_epi32(zero, fits, _mm512_add_epi32(i1, fullX), base, 4);
    const __m512i r20 = _mm512_mask_i32gather_epi32(zero, fits, i2, base, 4);
    const __m512i r2h =
        _mm512_mask_i32gather_epi32(zero, fits, _mm512_add_epi32(i2, halfX), base, 4);
    const __m512i r2f =
        _mm512_mask_i32gather_epi32(zero, fits, _mm512_add_epi32(i2, fullX), base, 4);
    const __m512 left = boxSum16(r00, r0h, r20, r2h);
    const __m512 right = boxSum16(r0h, r0f, r2h, r2f);
    const __m512 top = boxSum16(r00, r0f, r10, r1f);
    const __m512 bottom = boxSum16(r10, r1f, r20, r2f);
    const __m512 hx = sumInDouble16(_mm512_mul_ps(negW, left), _mm512_mul_ps(wv, right));
    const __m512 hy = sumInDouble16(_mm512_mul_ps(wv, top), _mm512_mul_ps(negW, bottom));
    const __m512 weight = _mm512_load_ps(&table.weightf[i]);
    // Compressed in a register, then stored whole (a compressing store is
    // slow on some CPUs); the arrays have room for a whole vector past the
    // last sample.
    _mm512_storeu_ps(vx + n, _mm512_maskz_compress_ps(fits, _mm512_mul_ps(weight, hx)));
    _mm512_storeu_ps(vy + n, _mm512_maskz_compress_ps(fits, _mm512_mul_ps(weight, hy)));
    n += __builtin_popcount(fits);
  }
  return n;
}

// roundAngles 16 at a time: the conversion rounds half to even, as
// cvRound does.
__attribute__((target("avx512f"))) void roundAngles16(const float* angle, int n, int* rounded) {
  for (int j = 0; j < n; j += 16) {
    const __mmask16 lanes =
        n - j >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (n - j)) - 1u);
    _mm512_mask_storeu_epi32(rounded + j, lanes,
                             _mm512_cvtps_epi32(_mm512_maskz_loadu_ps(lanes, angle + j)));
  }
}

// The window the portable loop picks: the first of the largest squared
// lengths, if that is above 0; -1 otherwise. The windows past the last hold
// zero sums and cannot be picked.
WAYMARK_AVX512 int bestWindow16(const float* sumX, const float* sumY) {
  constexpr int kMasks = kMaskedWindows / 16;
  __m512 len[kMasks];
  __m512 largest = _mm512_setzero_ps();
  for (int r = 0; r < kMasks; ++r) {
    const __m512 x = _mm512_load_ps(sumX + 16 * r), y = _mm512_load_ps(sumY + 16 * r);
    len[r] = _mm512_add_ps(_mm512_mul_ps(x, x), _mm512_mul_ps(y, y));
    largest = _mm512_max_ps(largest, len[r]);
  }
  const float top = _mm512_reduce_max_ps(largest);
  if (!(top > 0.0f)) return -1;
  const __m512 topv = _mm512_set1_ps(top);
  for (int r = 0; r < kMasks; ++r) {
    const __mmask16 at = _mm512_cmp_ps_mask(len[r], topv, _CMP_EQ_OQ);
    if (at != 0) return 16 * r + __builtin_ctz(at);
  }
  return -1;
}

#undef WAYMARK_AVX512
WAYMARK_END_UNFUSED_VECTOR_CODE

// All 72 window sums in registers; a masked add leaves the other windows
// untouched, so each window still adds its members one by one in order. The
// last 8 windows take half a vector (a whole one costs twice as much).
__attribute__((target("avx512f,avx512vl"))) void windowSums16(const SampleTable& table,
                                                              const int* rounded, const float* vx,
                                                              const float* vy, int n, float* sumX,
                                                              float* sumY) {
  constexpr int kWhole = kWindowCount / 16;
  static_assert(kWindowCount - 16 * kWhole == 8, "the windows past the whole masks fill 8 lanes");
  __m512 sx[kWhole], sy[kWhole];
  for (int r = 0; r < kWhole; ++r) sx[r] = sy[r] = _mm512_setzero_ps();
  __m256 tailX = _mm256_setzero_ps(), tailY = _mm256_setzero_ps();
  for (int j = 0; j < n; ++j) {
    const auto& masks = table.windowMasks[static_cast<std::size_t>(rounded[j])];
    const __m512 x = _mm512_set1_ps(vx[j]), y = _mm512_set1_ps(vy[j]);
    for (int r = 0; r < kWhole; ++r) {
      const __mmask16 m = masks[static_cast<std::size_t>(r)];
      sx[r] = _mm512_mask_add_ps(sx[r], m, sx[r], x);
      sy[r] = _mm512_mask_add_ps(sy[r], m, sy[r], y);
    }
    const auto m = static_cast<__mmask8>(masks[static_cast<std::size_t>(kWhole)]);
    tailX = _mm256_mask_add_ps(tailX, m, tailX, _mm256_set1_ps(vx[j]));
    tailY = _mm256_mask_add_ps(tailY, m, tailY, _mm256_set1_ps(vy[j]));
  }
  for (int r = 0; r < kWhole; ++r) {
    _mm512_store_ps(sumX + 16 * r, sx[r]);
    _mm512_store_ps(sumY + 16 * r, sy[r]);
  }
  _mm256_store_ps(sumX + 16 * kWhole, tailX);
  _mm256_store_ps(sumY + 16 * kWhole, tailY);
  _mm256_store_ps(sumX + 16 * kWhole + 8, _mm256_setzero_ps());
  _mm256_store_ps(sumY + 16 * kWhole + 8, _mm256_setzero_ps());
}
#endif

}  // namespace

bool computeOrientation(const IntegralImage& ii, const Candidate& kp, float& dir,
                        bool allowVector) {
  const SampleTable& table = samples();
  const float s = static_cast<float>(kp.size) * 1.2f / 9.0f;
  const int h = 2 * cvRound(2.0f * s);
  if (h > ii.height + 1 || h > ii.width + 1) return false;
  const int half = h / 2;
  // Each half of the Haar box is normalised by its own area.
  const float w = 1.0f / (static_cast<float>(half) * static_cast<float>(h));
  const float offset = static_cast<float>(h - 1) / 2.0f;

  std::array<float, kPaddedSamples> vx, vy;
  std::array<float, kSamples> angle;
  int n = 0;
#ifdef WAYMARK_SURF_HAVE_AVX512_PATH
  if (allowVector && cpuHasAvx512())
    n = haarSamples16(table, ii, kp.x, kp.y, s, h, w, vx.data(), vy.data());
  else
#endif
    for (int j = 0; j < table.count; ++j) {
      const std::size_t k = static_cast<std::size_t>(j);
      const int x0 = cvRound(kp.x + static_cast<float>(table.a[k]) * s - offset);
      const int y0 = cvRound(kp.y + static_cast<float>(table.b[k]) * s - offset);
      if (x0 < 0 || x0 > ii.width - h || y0 < 0 || y0 > ii.height - h) continue;
      // The halves share the corners of a 3 x 3 grid.
      const std::uint32_t* r0 = ii.row(y0) + x0;
      const std::uint32_t* r1 = ii.row(y0 + half) + x0;
      const std::uint32_t* r2 = ii.row(y0 + h) + x0;
      const auto box = [](std::uint32_t tl, std::uint32_t tr, std::uint32_t bl, std::uint32_t br) {
        return static_cast<float>(static_cast<int>(br - tr - bl + tl));
      };
      const float left = box(r0[0], r0[half], r2[0], r2[half]);
      const float right = box(r0[half], r0[h], r2[half], r2[h]);
      const float top = box(r0[0], r0[h], r1[0], r1[h]);
      const float bottom = box(r1[0], r1[h], r2[0], r2[h]);
      // Two weighted halves, summed in double and rounded, like the box filters.
      const auto hx =
          static_cast<float>(static_cast<double>(-w * left) + static_cast<double>(w * right));
      const auto hy =
          static_cast<float>(static_cast<double>(w * top) + static_cast<double>(-w * bottom));
      vx[static_cast<std::size_t>(n)] = table.weight[k] * hx;
      vy[static_cast<std::size_t>(n)] = table.weight[k] * hy;
      ++n;
    }
  if (n == 0) return false;

  // cv::phase's own kernel, without its array wrappers.
  cv::hal::fastAtan32f(vy.data(), vx.data(), angle.data(), n, true);

  // Every window sums its members in sample order, in float; visiting the
  // samples once and adding each to its ~12 windows keeps that order.
  alignas(64) std::array<float, kMaskedWindows> sumX, sumY;
  std::array<int, kSamples> roundedAngles;
  int* rounded = roundedAngles.data();
#ifdef WAYMARK_SURF_HAVE_AVX512_PATH
  if (allowVector && cpuHasAvx512())
    roundAngles16(angle.data(), n, rounded);
  else
#endif
    roundAngles(angle.data(), n, rounded);
#ifdef WAYMARK_SURF_HAVE_AVX512_PATH
  if (allowVector && cpuHasAvx512())
    windowSums16(table, rounded, vx.data(), vy.data(), n, sumX.data(), sumY.data());
  else
#endif
  {
    sumX.fill(0.0f);
    sumY.fill(0.0f);
    for (int j = 0; j < n; ++j) {
      const std::size_t k = static_cast<std::size_t>(j);
      const auto a = static_cast<std::size_t>(rounded[k]);
      int win = table.firstWindow[a];
      for (int c = 0; c < table.windowCount[a]; ++c) {
        sumX[static_cast<std::size_t>(win)] += vx[k];
        sumY[static_cast<std::size_t>(win)] += vy[k];
        if (++win == kWindowCount) win = 0;
      }
    }
  }
  float bestX = 0.0f, bestY = 0.0f;
#ifdef WAYMARK_SURF_HAVE_AVX512_PATH
  if (allowVector && cpuHasAvx512()) {
    const int pick = bestWindow16(sumX.data(), sumY.data());
    if (pick >= 0) {
      bestX = sumX[static_cast<std::size_t>(pick)];
      bestY = sumY[static_cast<std::size_t>(pick)];
    }
  } else
#endif
  {
    float best = 0.0f;
    for (std::size_t w2 = 0; w2 < kWindowCount; ++w2) {
      const float len = sumX[w2] * sumX[w2] + sumY[w2] * sumY[w2];
      if (len > best) {
        best = len;
        bestX = sumX[w2];
        bestY = sumY[w2];
      }
    }
  }
  dir = cv::fastAtan2(-bestY, bestX);
  return true;
}

}  // namespace waymark::surf
