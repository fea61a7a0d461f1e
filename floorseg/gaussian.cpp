#include "floorseg/gaussian.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace floorseg {
namespace {

constexpr int kTaps = 9;
constexpr int kRadius = kTaps / 2;
constexpr int kTap[kTaps] = {4, 13, 30, 51, 60, 51, 30, 13, 4};

// The nine source rows of output row y, clamped to the image.
void sourceRows(const cv::Mat& src, int y, const std::uint8_t* rows[kTaps]) {
  for (int i = 0; i < kTaps; ++i)
    rows[i] = src.ptr<std::uint8_t>(std::clamp(y + i - kRadius, 0, src.rows - 1));
}

// Vertical pass of element j: at most 255 * 256, so 16 bits hold it.
inline std::uint16_t columnSum(const std::uint8_t* const rows[kTaps], int j) {
  return static_cast<std::uint16_t>(kTap[0] * (rows[0][j] + rows[8][j]) +
                                    kTap[1] * (rows[1][j] + rows[7][j]) +
                                    kTap[2] * (rows[2][j] + rows[6][j]) +
                                    kTap[3] * (rows[3][j] + rows[5][j]) + kTap[4] * rows[4][j]);
}

// The row's first and last pixel repeated kRadius times beyond each end of
// `v` (which has room for them).
template <typename T>
void replicateEnds(T* v, int rowLen, int cn) {
  for (int p = 1; p <= kRadius; ++p)
    for (int c = 0; c < cn; ++c) {
      v[-p * cn + c] = v[c];
      v[rowLen - cn + p * cn + c] = v[rowLen - cn + c];
    }
}

void blurPortable(const cv::Mat& src, cv::Mat& dst) {
  const int cn = src.channels();
  const int rowLen = src.cols * cn;
  const int pad = kRadius * cn;
  std::vector<std::uint32_t> column(static_cast<std::size_t>(rowLen + 2 * pad));
  std::uint32_t* v = column.data() + pad;
  for (int y = 0; y < src.rows; ++y) {
    const std::uint8_t* rows[kTaps];
    sourceRows(src, y, rows);
    for (int j = 0; j < rowLen; ++j) v[j] = columnSum(rows, j);
    replicateEnds(v, rowLen, cn);
    std::uint8_t* out = dst.ptr<std::uint8_t>(y);
    const int s = cn;
    for (int j = 0; j < rowLen; ++j) {
      const std::uint32_t sum = kTap[0] * (v[j - 4 * s] + v[j + 4 * s]) +
                                kTap[1] * (v[j - 3 * s] + v[j + 3 * s]) +
                                kTap[2] * (v[j - 2 * s] + v[j + 2 * s]) +
                                kTap[3] * (v[j - s] + v[j + s]) + kTap[4] * v[j];
      out[j] = static_cast<std::uint8_t>((sum + 0x8000u) >> 16);
    }
  }
}

bool cpuHasAvx2Fma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

// 16 bytes widened to 16 words.
__attribute__((target("avx2"))) inline __m256i widen16(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The horizontal pass of 8 elements from c[0] on, neighbours s apart, rounded
// half up and scaled back to 8-bit levels (as 32-bit integers).
// Element c[0] plus the one t taps away on each side.
__attribute__((target("avx2,fma"))) inline __m256 tapPair(const float* c, int s, int t) {
  const int d = (kRadius - t) * s;
  return _mm256_add_ps(_mm256_loadu_ps(c - d), _mm256_loadu_ps(c + d));
}

__attribute__((target("avx2,fma"))) inline __m256i eightLevels(const float* c, int s) {
  // Two independent halves keep the chain of dependent steps short.
  const __m256 outer = _mm256_fmadd_ps(_mm256_set1_ps(kTap[1]), tapPair(c, s, 1),
                                       _mm256_mul_ps(_mm256_set1_ps(kTap[0]), tapPair(c, s, 0)));
  const __m256 inner = _mm256_fmadd_ps(_mm256_set1_ps(kTap[3]), tapPair(c, s, 3),
                                       _mm256_mul_ps(_mm256_set1_ps(kTap[2]), tapPair(c, s, 2)));
  const __m256 centre =
      _mm256_fmadd_ps(_mm256_set1_ps(kTap[4]), _mm256_loadu_ps(c), _mm256_set1_ps(32768.0f));
  const __m256 sum = _mm256_add_ps(_mm256_add_ps(outer, inner), centre);
  return _mm256_cvttps_epi32(_mm256_mul_ps(sum, _mm256_set1_ps(1.0f / 65536.0f)));
}

// The horizontal pass in single floats: every partial sum is an integer below
// 2^24, so each addition and multiply-add is exact, and so are the half-up
// rounding and the scaling by 2^-16.
__attribute__((target("avx2,fma"))) void blurAvx2(const cv::Mat& src, cv::Mat& dst) {
  const int cn = src.channels();
  const int rowLen = src.cols * cn;
  const int pad = kRadius * cn;
  // Room for a last block of 16 that reaches past the row.
  std::vector<float> column(static_cast<std::size_t>(rowLen + 2 * pad + 16), 0.0f);
  float* v = column.data() + pad;
  const __m256i tap0 = _mm256_set1_epi16(kTap[0]), tap1 = _mm256_set1_epi16(kTap[1]),
                tap2 = _mm256_set1_epi16(kTap[2]), tap3 = _mm256_set1_epi16(kTap[3]),
                tap4 = _mm256_set1_epi16(kTap[4]);
  const int s = cn;
  for (int y = 0; y < src.rows; ++y) {
    const std::uint8_t* rows[kTaps];
    sourceRows(src, y, rows);
    int j = 0;
    for (; j + 16 <= rowLen; j += 16) {
      __m256i sum = _mm256_mullo_epi16(tap4, widen16(rows[4] + j));
      sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(tap0, _mm256_add_epi16(widen16(rows[0] + j),
                                                                            widen16(rows[8] + j))));
      sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(tap1, _mm256_add_epi16(widen16(rows[1] + j),
                                                                            widen16(rows[7] + j))));
      sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(tap2, _mm256_add_epi16(widen16(rows[2] + j),
                                                                            widen16(rows[6] + j))));
      sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(tap3, _mm256_add_epi16(widen16(rows[3] + j),
                                                                            widen16(rows[5] + j))));
      const __m256 low = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(sum)));
      const __m256 high =
          _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(sum, 1)));
      _mm256_storeu_ps(v + j, low);
      _mm256_storeu_ps(v + j + 8, high);
    }
    for (; j < rowLen; ++j) v[j] = columnSum(rows, j);
    replicateEnds(v, rowLen, cn);

    std::uint8_t* out = dst.ptr<std::uint8_t>(y);
    for (int k = 0; k < rowLen; k += 16) {
      const __m256i words = _mm256_permute4x64_epi64(
          _mm256_packus_epi32(eightLevels(v + k, s), eightLevels(v + k + 8, s)),
          0xD8);  // 16 levels in order
      const __m128i bytes =
          _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
      if (k + 16 <= rowLen) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), bytes);
      } else {
        alignas(16) std::uint8_t last[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(last), bytes);
        std::memcpy(out + k, last, static_cast<std::size_t>(rowLen - k));
      }
    }
  }
}

}  // namespace

bool gaussianPathAvailable(GaussianPath path) {
  return path != GaussianPath::kAvx2 || cpuHasAvx2Fma();
}

void gaussianBlur9(const cv::Mat& src, cv::Mat& dst, GaussianPath path) {
  CV_Assert(src.depth() == CV_8U && !src.empty());
  CV_Assert(gaussianPathAvailable(path));
  dst.create(src.size(), src.type());
  CV_Assert(dst.data != src.data);
  if (path == GaussianPath::kAutomatic)
    path = cpuHasAvx2Fma() ? GaussianPath::kAvx2 : GaussianPath::kPortable;
  if (path == GaussianPath::kAvx2)
    blurAvx2(src, dst);
  else
    blurPortable(src, dst);
}

}  // namespace floorseg
