// Scale space and keypoint detection: box-filter Hessian responses on a grid
// per octave, 3 x 3 x 3 non-maximum suppression and one Newton step of
// sub-pixel and scale interpolation.

#include "waymark/features/surf_internal.hpp"
#include "waymark/features/surf_pool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// Every product and sum must round on its own (the results are compared
// bit for bit with OpenCV's): no fused multiply-add, whatever the target.
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace waymark::surf {
namespace {

constexpr int kMaxOctaves = 8;  // the largest nOctaves accepted

// One rectangle of a box filter in integral coordinates relative to the
// filter's top-left corner, with its weight already divided by its area.
struct Box {
  int x0, y0, x1, y1;
  float weight;
};

// Geometry of one response layer. Cells (r, c) of the octave's grid have
// their filter's top-left integral corner at (step (c - margin), step (r -
// margin)); only the cells whose filter lies wholly inside the image are
// computed: rows [margin, margin + computedRows), likewise for columns.
struct Layer {
  int size = 0;
  int step = 1;
  int margin = 0;
  int gridRows = 0, gridCols = 0;
  int computedRows = 0, computedCols = 0;
  std::size_t offset = 0;  // first cell in the workspace's response buffer
  Box dxx[3], dyy[3], dxy[4];
  // The three Dxx lobes sit side by side over the same rows, so their 12
  // corners are 4 columns at 2 rows; the Dyy lobes likewise 4 rows at 2
  // columns. The vector paths load each shared corner once.
  int xxCols[4] = {}, xxRows[2] = {};
  int yyRows[4] = {}, yyCols[2] = {};
  // Lobe sharing (see planShared): with `shared` set, Dxx lobe j of cell
  // (r, c) is lobe 0 of cell (r, c + j lobeCells) weighted by 1, -2, 1, and
  // Dyy lobe j likewise lobe 0 of cell (r + j lobeCells, c). With
  // quadrantCells > 0 the Dxy quadrants are quadrant 0 of the cells
  // (r, c), (r, c + q), (r + q, c) and (r + q, c + q) weighted 1, -1, -1, 1.
  bool shared = false;
  int lobeCells = 0, quadrantCells = 0;
  // Where the response pass keeps the sign of the trace (signWords > 0;
  // see TraceSigns), else the maxima recompute it.
  std::size_t signOffset = 0;
  int signWords = 0;
  // The lowest and highest layer of an octave only serve as neighbours of
  // the maxima of the layers between them, and hardly any cell of those
  // gets that far (one in 300 or so). With `lazy` set (AVX-512) their
  // responses are not computed beforehand: the scan evaluates the 3 x 3
  // cells it compares with, for each cell that beats all its others.
  bool lazy = false;

  bool computed() const { return computedRows > 0 && computedCols > 0; }
};

// The sign of the trace (Dxx + Dyy) of the computed cells of a layer, 16
// cells per word: for computed column k of computed row i, bit k % 16 of
// word signOffset + i signWords + k / 16 is set where the trace is above 0,
// bit 16 + k % 16 where it is below 0. Only the keypoints need it, but
// recomputing it for them reads some 40 integral corners that have long
// left the cache.
struct TraceSigns {
  static int wordsPerRow(int computedCols) { return (computedCols + 15) / 16; }
  static int sign(const std::uint32_t* words, const Layer& g, int r, int c) {
    const int i = r - g.margin, k = c - g.margin;
    const std::uint32_t word =
        words[g.signOffset + static_cast<std::size_t>(i) * static_cast<std::size_t>(g.signWords) +
              static_cast<std::size_t>(k / 16)];
    return static_cast<int>((word >> (k % 16)) & 1u) -
           static_cast<int>((word >> (16 + k % 16)) & 1u);
  }
};

// A slice of rows of one layer (responses), of one detection layer, or of
// the phase planes of all octaves (then `layer` is unused).
struct RowBand {
  int layer;
  int rowBegin, rowEnd;
  int share = 0;  // the thread that owns it (see detect)
};

// The integral image as an octave with sampling step st reads it: cell k of
// a row reads corner x + st k. For st > 1 the columns are split into st
// phase planes (column x is entry x / st of plane x % st), so that every
// corner walks its plane with unit stride and 8 cells load as one vector.
struct IntegralView {
  const std::uint32_t* data = nullptr;
  std::size_t rowStride = 0;  // elements per integral row, all planes
  int step = 1;               // a power of two
  int planeWidth = 0;
  int stepShift = 0;  // log2(step)

  // x >= 0: a plane and an entry by mask and shift, not by division.
  const std::uint32_t* at(int y, int x) const {
    return data + static_cast<std::size_t>(y) * rowStride +
           static_cast<std::size_t>(x & (step - 1)) * static_cast<std::size_t>(planeWidth) +
           static_cast<std::size_t>(x >> stepShift);
  }
};

IntegralView unitView(const IntegralImage& ii) {
  return {ii.table.data(), static_cast<std::size_t>(ii.stride()), 1, ii.stride(), 0};
}

// Sizes the phase planes of step `step` in `buf`; fillPhasePlaneRows then
// fills them, any rows on any thread.
IntegralView phasePlaneView(const IntegralImage& ii, int step, std::vector<std::uint32_t>& buf) {
  const int width = ii.stride();
  const int planeWidth = (width + step - 1) / step;
  const std::size_t rowStride = static_cast<std::size_t>(step) * planeWidth;
  buf.resize(rowStride * static_cast<std::size_t>(ii.height + 1));
  return {buf.data(), rowStride, step, planeWidth, __builtin_ctz(static_cast<unsigned>(step))};
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx512f"))) int splitEvenOdd16(const std::uint32_t* src, int n,
                                                      std::uint32_t* even, std::uint32_t* odd) {
  const __m512i evenIndex =
      _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i oddIndex = _mm512_add_epi32(evenIndex, _mm512_set1_epi32(1));
  int i = 0;
  for (; 2 * i + 32 <= n; i += 16) {
    const __m512i a = _mm512_loadu_si512(src + 2 * i);
    const __m512i b = _mm512_loadu_si512(src + 2 * i + 16);
    _mm512_storeu_si512(even + i, _mm512_permutex2var_epi32(a, evenIndex, b));
    _mm512_storeu_si512(odd + i, _mm512_permutex2var_epi32(a, oddIndex, b));
  }
  return 2 * i;
}
#endif

// Entries 0, 2, 4, ... of src[0, n) to `even` and 1, 3, ... to `odd`, then
// both padded with zeros to `width` entries.
void splitEvenOdd(const std::uint32_t* src, int n, std::uint32_t* even, std::uint32_t* odd,
                  int width, bool avx512) {
  int j = 0;
#if defined(__x86_64__) || defined(__i386__)
  if (avx512) j = splitEvenOdd16(src, n, even, odd);
#else
  (void)avx512;
#endif
  for (; j + 1 < n; j += 2) {
    even[j / 2] = src[j];
    odd[j / 2] = src[j + 1];
  }
  if (j < n) even[j / 2] = src[j];
  std::fill(even + (n + 1) / 2, even + width, 0u);
  std::fill(odd + n / 2, odd + width, 0u);
}

// Asks for the cache lines of [p, p + n) with intent to write. The plane
// rows were read by other threads in the call before (the large filters
// reach far around each band), so each line must first be taken from their
// cores' caches; asked for a row ahead, those transfers overlap the work on
// this row (the detection on 2 far cores: 3-5% faster). x86 processors
// that lack PREFETCHW run it as a no-op.
void prefetchForWriting(const std::uint32_t* p, std::size_t n) {
#if defined(__x86_64__) || defined(__i386__)
  for (std::size_t k = 0; k < n; k += 16)
    asm volatile("prefetchw %0" : : "m"(*reinterpret_cast<const char*>(p + k)));
#else
  (void)p;
  (void)n;
#endif
}

// Integral rows [rowBegin, rowEnd) regrouped into the phase planes of
// octaves 1 .. planeOctaves (views[o], buffers planes[o]). The planes of
// step 2s come from those of step s: phase p of step s splits into phases p
// and p + s of step 2s by even and odd entries, so every entry is moved
// once per octave by whole vectors.
void fillPhasePlaneRows(const IntegralImage& ii, const std::vector<IntegralView>& views,
                        std::vector<std::vector<std::uint32_t>>& planes, int planeOctaves,
                        int rowBegin, int rowEnd, bool avx512) {
  for (int y = rowBegin; y < rowEnd; ++y) {
    const std::uint32_t* parent = ii.row(y);
    int parentWidth = ii.stride();
    std::size_t parentPlaneStride = 0;  // octave 0 is one plane
    for (int o = 1; o <= planeOctaves; ++o) {
      const IntegralView& v = views[static_cast<std::size_t>(o)];
      std::uint32_t* dst =
          planes[static_cast<std::size_t>(o)].data() + static_cast<std::size_t>(y) * v.rowStride;
      if (y + 1 < rowEnd) prefetchForWriting(dst + v.rowStride, v.rowStride);
      const int half = v.step / 2;
      for (int p = 0; p < half; ++p)
        splitEvenOdd(parent + static_cast<std::size_t>(p) * parentPlaneStride, parentWidth,
                     dst + static_cast<std::size_t>(p) * v.planeWidth,
                     dst + static_cast<std::size_t>(p + half) * v.planeWidth, v.planeWidth, avx512);
      parent = dst;
      parentWidth = v.planeWidth;
      parentPlaneStride = static_cast<std::size_t>(v.planeWidth);
    }
  }
}

struct DetectorWorkspace {
  std::vector<Layer> layers;
  std::vector<float> det;                 // det of every cell of every layer
  std::vector<std::uint32_t> traceSigns;  // see TraceSigns
  std::vector<RowBand> planeBands, responseBands, detectBands;
  std::vector<int> shareEnds;                           // of the stages of one detection
  std::vector<std::uint32_t> bandTotals;                // computeTables: each band's last local row
  std::vector<std::vector<std::uint32_t>> phasePlanes;  // per octave > 0
  std::vector<IntegralView> views;                      // per octave
  std::vector<std::vector<Candidate>> found;            // one list per detection band
};

DetectorWorkspace& workspace() {
  thread_local DetectorWorkspace ws;
  return ws;
}

// Scales a rectangle of the 9 x 9 base filter to side `size`. The ratio is a
// float and each coordinate is rounded on its own, as OpenCV does.
Box scaledBox(int x0, int y0, int x1, int y1, float lobeWeight, int size) {
  const float ratio = static_cast<float>(size) / 9.0f;
  Box b;
  b.x0 = static_cast<int>(std::lrint(static_cast<float>(x0) * ratio));
  b.y0 = static_cast<int>(std::lrint(static_cast<float>(y0) * ratio));
  b.x1 = static_cast<int>(std::lrint(static_cast<float>(x1) * ratio));
  b.y1 = static_cast<int>(std::lrint(static_cast<float>(y1) * ratio));
  // Each lobe is normalised by its own area, not by the filter's.
  b.weight = lobeWeight / (static_cast<float>(b.x1 - b.x0) * static_cast<float>(b.y1 - b.y0));
  return b;
}

// Decides whether the vector path may weigh each lobe once per cell and
// reuse the product for the neighbouring cells whose filters contain the
// same box: the lobes must be whole cells apart and weighted alike, and the
// double sums must be exact in any order. They are when every lobe area is
// at most 2^19: each weighted box sum is a float that is 0 or at least
// about 2^-19 in magnitude, so a multiple of 2^-43, and all of them and
// their partial sums stay below 2^10 (4 x 255), which takes at most 53
// bits. The sum then rounds to float once, from the exact value, in
// whatever order it was formed.
void planShared(Layer& g) {
  constexpr float kMaxArea = 524288.0f;  // 2^19
  const int n = g.xxCols[1] - g.xxCols[0];
  const auto area = [](const Box& b) {
    return static_cast<float>(b.x1 - b.x0) * static_cast<float>(b.y1 - b.y0);
  };
  bool ok = n > 0 && n % g.step == 0 && g.xxCols[0] == 0 && g.yyRows[0] == 0;
  for (int k = 0; k < 3 && ok; ++k) {
    const float lobe = k == 1 ? -2.0f : 1.0f;
    ok = g.xxCols[k + 1] - g.xxCols[k] == n && g.yyRows[k + 1] - g.yyRows[k] == n &&
         g.dxx[k].weight == lobe * g.dxx[0].weight && g.dyy[k].weight == lobe * g.dyy[0].weight &&
         area(g.dxx[k]) <= kMaxArea && area(g.dyy[k]) <= kMaxArea;
  }
  if (!ok) return;
  g.shared = true;
  g.lobeCells = n / g.step;
  const Box* q = g.dxy;
  const int shift = q[1].x0 - q[0].x0;
  const bool quadrants = shift > 0 && shift % g.step == 0 && area(q[0]) <= kMaxArea &&
                         q[1].x1 - q[0].x1 == shift && q[1].y0 == q[0].y0 && q[1].y1 == q[0].y1 &&
                         q[2].x0 == q[0].x0 && q[2].x1 == q[0].x1 && q[2].y0 - q[0].y0 == shift &&
                         q[2].y1 - q[0].y1 == shift && q[3].x0 == q[1].x0 && q[3].x1 == q[1].x1 &&
                         q[3].y0 == q[2].y0 && q[3].y1 == q[2].y1 && q[1].weight == -q[0].weight &&
                         q[2].weight == -q[0].weight && q[3].weight == q[0].weight;
  g.quadrantCells = quadrants ? shift / g.step : 0;
}

Layer makeLayer(int size, int step, int width, int height) {
  Layer g;
  g.size = size;
  g.step = step;
  g.margin = (size / 2) / step;
  g.gridRows = height / step;
  g.gridCols = width / step;
  if (size <= width && size <= height) {
    g.computedRows = 1 + (height - size) / step;
    g.computedCols = 1 + (width - size) / step;
  }
  g.dxx[0] = scaledBox(0, 2, 3, 7, 1.0f, size);
  g.dxx[1] = scaledBox(3, 2, 6, 7, -2.0f, size);
  g.dxx[2] = scaledBox(6, 2, 9, 7, 1.0f, size);
  g.dyy[0] = scaledBox(2, 0, 7, 3, 1.0f, size);
  g.dyy[1] = scaledBox(2, 3, 7, 6, -2.0f, size);
  g.dyy[2] = scaledBox(2, 6, 7, 9, 1.0f, size);
  g.dxy[0] = scaledBox(1, 1, 4, 4, 1.0f, size);
  g.dxy[1] = scaledBox(5, 1, 8, 4, -1.0f, size);
  g.dxy[2] = scaledBox(1, 5, 4, 8, -1.0f, size);
  g.dxy[3] = scaledBox(5, 5, 8, 8, 1.0f, size);
  for (int k = 0; k < 3; ++k) {
    // Adjacent lobes share their edge: both are round(3 (k + 1) ratio).
    CV_DbgAssert(k == 2 || (g.dxx[k].x1 == g.dxx[k + 1].x0 && g.dyy[k].y1 == g.dyy[k + 1].y0));
    CV_DbgAssert(g.dxx[k].y0 == g.dxx[0].y0 && g.dxx[k].y1 == g.dxx[0].y1);
    CV_DbgAssert(g.dyy[k].x0 == g.dyy[0].x0 && g.dyy[k].x1 == g.dyy[0].x1);
    g.xxCols[k] = g.dxx[k].x0;
    g.yyRows[k] = g.dyy[k].y0;
  }
  g.xxCols[3] = g.dxx[2].x1;
  g.yyRows[3] = g.dyy[2].y1;
  g.xxRows[0] = g.dxx[0].y0;
  g.xxRows[1] = g.dxx[0].y1;
  g.yyCols[0] = g.dyy[0].x0;
  g.yyCols[1] = g.dyy[0].x1;
  planShared(g);
  return g;
}

// The four corners of one box for a row of cells, so that the sum for cell
// k of the row is br[k] - tr[k] - bl[k] + tl[k].
struct BoxRow {
  const std::uint32_t *tl, *tr, *bl, *br;
  float weight;
};

BoxRow boxRow(const IntegralView& v, const Box& b, int y, int x) {
  return {v.at(y + b.y0, x + b.x0), v.at(y + b.y0, x + b.x1), v.at(y + b.y1, x + b.x0),
          v.at(y + b.y1, x + b.x1), b.weight};
}

// Weighted box sum: the integer sum is converted to float and multiplied by
// the float weight in float, and only that product is widened to double.
// This is the rounding OpenCV's hessians come from.
inline double term(const BoxRow& b, int k) {
  const auto sum = static_cast<int>(b.br[k] - b.tr[k] - b.bl[k] + b.tl[k]);
  return static_cast<double>(b.weight * static_cast<float>(sum));
}

struct LayerRow {
  BoxRow xx[3], yy[3], xy[4];
};

// Boxes of computed row `computedRow`, starting at computed column
// `computedCol`.
LayerRow layerRow(const IntegralView& v, const Layer& g, int computedRow, int computedCol = 0) {
  const int y = g.step * computedRow, x = g.step * computedCol;
  LayerRow r;
  for (int k = 0; k < 3; ++k) r.xx[k] = boxRow(v, g.dxx[k], y, x);
  for (int k = 0; k < 3; ++k) r.yy[k] = boxRow(v, g.dyy[k], y, x);
  for (int k = 0; k < 4; ++k) r.xy[k] = boxRow(v, g.dxy[k], y, x);
  return r;
}

// Dxx and Dyy (the trace) and det of cell k of a row.
inline void cellResponse(const LayerRow& r, int k, float& dxx, float& dyy, float& det) {
  // The lobes are accumulated in double in this order, then rounded.
  double sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (const BoxRow& b : r.xx) sxx += term(b, k);
  for (const BoxRow& b : r.yy) syy += term(b, k);
  for (const BoxRow& b : r.xy) sxy += term(b, k);
  dxx = static_cast<float>(sxx);
  dyy = static_cast<float>(syy);
  const auto dxy = static_cast<float>(sxy);
  det = dxx * dyy - 0.81f * dxy * dxy;
}

#if defined(__x86_64__) || defined(__i386__)
#define WAYMARK_SURF_HAVE_VECTOR_RESPONSES 1

bool cpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

bool cpuHasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                          __builtin_cpu_supports("avx512vl");
  return has;
}

// The corners of a row of cells for the vector paths: the Dxx and Dyy lobes
// by their shared edges (8 corners each instead of 12), the Dxy quadrants
// by their own 4 corners. The lobe sums are the same integers as term()'s
// (differences of the same corners, modulo 2^32).
struct SharedRow {
  const std::uint32_t *xxTop[4], *xxBottom[4];  // Dxx edge k at the top and bottom row
  const std::uint32_t *yyLeft[4], *yyRight[4];  // Dyy edge k at the left and right column
  float xxWeight[3], yyWeight[3];
  BoxRow xy[4];
};

SharedRow sharedRow(const IntegralView& v, const Layer& g, int computedRow) {
  const int y = g.step * computedRow;
  SharedRow r;
  for (int k = 0; k < 4; ++k) {
    r.xxTop[k] = v.at(y + g.xxRows[0], g.xxCols[k]);
    r.xxBottom[k] = v.at(y + g.xxRows[1], g.xxCols[k]);
    r.yyLeft[k] = v.at(y + g.yyRows[k], g.yyCols[0]);
    r.yyRight[k] = v.at(y + g.yyRows[k], g.yyCols[1]);
    r.xy[k] = boxRow(v, g.dxy[k], y, 0);
  }
  for (int k = 0; k < 3; ++k) {
    r.xxWeight[k] = g.dxx[k].weight;
    r.yyWeight[k] = g.dyy[k].weight;
  }
  return r;
}

// The vector paths start each double sum from the first term instead of
// 0.0 + the first term: the same bits, since the first lobe's weight is
// positive, so its product is never -0.

__attribute__((target("avx2"))) inline __m256i load8(const std::uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The float product of a lobe's weight and its integer sums, widened to
// double in two halves, with the same roundings as term().
__attribute__((target("avx2"))) inline void widen8(__m256i sum, float weight, __m256d& lo,
                                                   __m256d& hi) {
  const __m256 product = _mm256_mul_ps(_mm256_cvtepi32_ps(sum), _mm256_set1_ps(weight));
  lo = _mm256_cvtps_pd(_mm256_castps256_ps128(product));
  hi = _mm256_cvtps_pd(_mm256_extractf128_ps(product, 1));
}

__attribute__((target("avx2"))) inline void accumulate8(__m256i sum, float weight, __m256d& lo,
                                                        __m256d& hi) {
  __m256d l, h;
  widen8(sum, weight, l, h);
  lo = _mm256_add_pd(lo, l);
  hi = _mm256_add_pd(hi, h);
}

// The three lobes over 4 shared edges: edge sums e_k = far_k - near_k,
// lobe k = e_{k+1} - e_k, accumulated in lobe order.
__attribute__((target("avx2"))) inline __m256 lobes8(const std::uint32_t* const* near,
                                                     const std::uint32_t* const* far,
                                                     const float* weight, int k) {
  __m256i e[4];
  for (int j = 0; j < 4; ++j) e[j] = _mm256_sub_epi32(load8(far[j] + k), load8(near[j] + k));
  __m256d lo, hi;
  widen8(_mm256_sub_epi32(e[1], e[0]), weight[0], lo, hi);
  accumulate8(_mm256_sub_epi32(e[2], e[1]), weight[1], lo, hi);
  accumulate8(_mm256_sub_epi32(e[3], e[2]), weight[2], lo, hi);
  return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
}

__attribute__((target("avx2"))) inline __m256i boxSum8(const BoxRow& b, int k) {
  return _mm256_add_epi32(
      _mm256_sub_epi32(_mm256_sub_epi32(load8(b.br + k), load8(b.tr + k)), load8(b.bl + k)),
      load8(b.tl + k));
}

// 8 cells per iteration (no FMA on this target, so every product and sum
// rounds as in the scalar code). Returns the number of cells done.
__attribute__((target("avx2"))) int responses8(const SharedRow& r, int begin, int count,
                                               float* det) {
  const __m256 c081 = _mm256_set1_ps(0.81f);
  int k = begin;
  for (; k + 8 <= count; k += 8) {
    const __m256 dxx = lobes8(r.xxTop, r.xxBottom, r.xxWeight, k);
    const __m256 dyy = lobes8(r.yyLeft, r.yyRight, r.yyWeight, k);
    __m256d lo, hi;
    widen8(boxSum8(r.xy[0], k), r.xy[0].weight, lo, hi);
    for (int q = 1; q < 4; ++q) accumulate8(boxSum8(r.xy[q], k), r.xy[q].weight, lo, hi);
    const __m256 dxy = _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
    _mm256_storeu_ps(det + k, _mm256_sub_ps(_mm256_mul_ps(dxx, dyy),
                                            _mm256_mul_ps(_mm256_mul_ps(c081, dxy), dxy)));
  }
  return k;
}

// The same 16 cells at a time. GCC may not contract the products with the
// sums into FMA here (this target has it): every product rounds on its own.
WAYMARK_BEGIN_UNFUSED_VECTOR_CODE

#define WAYMARK_AVX512_TARGET __attribute__((target("avx512f,avx512dq,avx512vl")))

// Loads 16 corners; the lanes outside `lanes` read as 0 (and are never
// touched in memory), for the last cells of a row.
WAYMARK_AVX512_TARGET inline __m512i load16(const std::uint32_t* p, __mmask16 lanes) {
  return lanes == 0xFFFF ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi32(lanes, p);
}

WAYMARK_AVX512_TARGET inline void widen16(__m512i sum, float weight, __m512d& lo, __m512d& hi) {
  const __m512 product = _mm512_mul_ps(_mm512_cvtepi32_ps(sum), _mm512_set1_ps(weight));
  lo = _mm512_cvtps_pd(_mm512_castps512_ps256(product));
  hi = _mm512_cvtps_pd(_mm512_extractf32x8_ps(product, 1));
}

WAYMARK_AVX512_TARGET inline void accumulate16(__m512i sum, float weight, __m512d& lo,
                                               __m512d& hi) {
  __m512d l, h;
  widen16(sum, weight, l, h);
  lo = _mm512_add_pd(lo, l);
  hi = _mm512_add_pd(hi, h);
}

WAYMARK_AVX512_TARGET inline __m512 round16(__m512d lo, __m512d hi) {
  return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(lo)), _mm512_cvtpd_ps(hi), 1);
}

WAYMARK_AVX512_TARGET inline __m512 lobes16(const std::uint32_t* const* near,
                                            const std::uint32_t* const* far, const float* weight,
                                            int k, __mmask16 lanes) {
  __m512i e[4];
  for (int j = 0; j < 4; ++j)
    e[j] = _mm512_sub_epi32(load16(far[j] + k, lanes), load16(near[j] + k, lanes));
  __m512d lo, hi;
  widen16(_mm512_sub_epi32(e[1], e[0]), weight[0], lo, hi);
  accumulate16(_mm512_sub_epi32(e[2], e[1]), weight[1], lo, hi);
  accumulate16(_mm512_sub_epi32(e[3], e[2]), weight[2], lo, hi);
  return round16(lo, hi);
}

WAYMARK_AVX512_TARGET inline __m512i boxSum16(const BoxRow& b, int k, __mmask16 lanes) {
  return _mm512_add_epi32(
      _mm512_sub_epi32(_mm512_sub_epi32(load16(b.br + k, lanes), load16(b.tr + k, lanes)),
                       load16(b.bl + k, lanes)),
      load16(b.tl + k, lanes));
}

WAYMARK_AVX512_TARGET inline __m512 cellDets16(const SharedRow& r, int k, __mmask16 lanes) {
  const __m512 c081 = _mm512_set1_ps(0.81f);
  const __m512 dxx = lobes16(r.xxTop, r.xxBottom, r.xxWeight, k, lanes);
  const __m512 dyy = lobes16(r.yyLeft, r.yyRight, r.yyWeight, k, lanes);
  __m512d lo, hi;
  widen16(boxSum16(r.xy[0], k, lanes), r.xy[0].weight, lo, hi);
  for (int q = 1; q < 4; ++q) accumulate16(boxSum16(r.xy[q], k, lanes), r.xy[q].weight, lo, hi);
  const __m512 dxy = round16(lo, hi);
  return _mm512_sub_ps(_mm512_mul_ps(dxx, dyy), _mm512_mul_ps(_mm512_mul_ps(c081, dxy), dxy));
}

WAYMARK_AVX512_TARGET inline void cells16(const SharedRow& r, int k, __mmask16 lanes, float* det) {
  _mm512_mask_storeu_ps(det + k, lanes, cellDets16(r, k, lanes));
}

// Asks for the cache lines that neighbourhood16(v, g, r, c) will read: the
// scan reaches these cells long after the integral rows left the cache, and
// one cell's misses then overlap the arithmetic of the cell before it.
inline void prefetchNeighbourhood(const IntegralView& v, const Layer& g, int r, int c) {
  const int k = c - 1 - g.margin;
  const auto ask = [k](const std::uint32_t* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p + k), _MM_HINT_T0);
  };
  for (int dy = -1; dy <= 1; ++dy) {
    const SharedRow row = sharedRow(v, g, r + dy - g.margin);
    for (int j = 0; j < 4; ++j) {
      ask(row.xxTop[j]);
      ask(row.xxBottom[j]);
      ask(row.yyLeft[j]);
      ask(row.yyRight[j]);
      ask(row.xy[j].tl);
      ask(row.xy[j].tr);
      ask(row.xy[j].bl);
      ask(row.xy[j].br);
    }
  }
}

// Three cells from computed column k of a row, as cellDets16 forms them,
// with 4-lane vectors (AVX-512VL masked loads of 3 corners each): the same
// operations in the same order on fewer lanes, so the same bits, at a
// quarter of the work of 16 lanes that carry 3 cells.
WAYMARK_AVX512_TARGET inline __m128i load3(const std::uint32_t* p) {
  return _mm_maskz_loadu_epi32(0x7, reinterpret_cast<const __m128i*>(p));
}

WAYMARK_AVX512_TARGET inline __m256d widen3(__m128i sum, float weight) {
  return _mm256_cvtps_pd(_mm_mul_ps(_mm_cvtepi32_ps(sum), _mm_set1_ps(weight)));
}

WAYMARK_AVX512_TARGET inline __m128 lobes3(const std::uint32_t* const* near,
                                           const std::uint32_t* const* far, const float* weight,
                                           int k) {
  __m128i e[4];
  for (int j = 0; j < 4; ++j) e[j] = _mm_sub_epi32(load3(far[j] + k), load3(near[j] + k));
  __m256d sum = widen3(_mm_sub_epi32(e[1], e[0]), weight[0]);
  sum = _mm256_add_pd(sum, widen3(_mm_sub_epi32(e[2], e[1]), weight[1]));
  sum = _mm256_add_pd(sum, widen3(_mm_sub_epi32(e[3], e[2]), weight[2]));
  return _mm256_cvtpd_ps(sum);
}

WAYMARK_AVX512_TARGET inline __m128i boxSum3(const BoxRow& b, int k) {
  return _mm_add_epi32(
      _mm_sub_epi32(_mm_sub_epi32(load3(b.br + k), load3(b.tr + k)), load3(b.bl + k)),
      load3(b.tl + k));
}

WAYMARK_AVX512_TARGET inline __m128 cellDets3(const SharedRow& r, int k) {
  const __m128 dxx = lobes3(r.xxTop, r.xxBottom, r.xxWeight, k);
  const __m128 dyy = lobes3(r.yyLeft, r.yyRight, r.yyWeight, k);
  __m256d sum = widen3(boxSum3(r.xy[0], k), r.xy[0].weight);
  for (int q = 1; q < 4; ++q) sum = _mm256_add_pd(sum, widen3(boxSum3(r.xy[q], k), r.xy[q].weight));
  const __m128 dxy = _mm256_cvtpd_ps(sum);
  return _mm_sub_ps(_mm_mul_ps(dxx, dyy), _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(0.81f), dxy), dxy));
}

// The responses of the 3 x 3 cells around grid cell (r, c) of a layer,
// row by row, for a layer whose responses were not computed (see
// Layer::lazy). The same arithmetic as the per-cell vector kernel, which
// gives the bits of every other path.
WAYMARK_AVX512_TARGET void neighbourhood16(const IntegralView& v, const Layer& g, int r, int c,
                                           float* out) {
  for (int dy = -1; dy <= 1; ++dy) {
    const SharedRow row = sharedRow(v, g, r + dy - g.margin);
    _mm_mask_storeu_ps(out + 3 * (dy + 1), 0x7, cellDets3(row, c - 1 - g.margin));
  }
}

// All cells of a row, the last ones with a partial mask.
WAYMARK_AVX512_TARGET int responses16(const SharedRow& r, int count, float* det) {
  int k = 0;
  for (; k + 16 <= count; k += 16) cells16(r, k, 0xFFFF, det);
  if (k < count) cells16(r, k, static_cast<__mmask16>((1u << (count - k)) - 1u), det);
  return count;
}

// The lobe-sharing kernel (see planShared). Per row of cells it weighs
// one box per cell and filter part, as doubles: the Dxx lobe-0 products of
// the row (a row buffer), the Dyy lobe-0 and Dxy quadrant-0 products of the
// rows below it (rings of rows). Each response then adds three or four of
// those doubles, exactly, and rounds to float once.

// Weighted sums of one box for `count` cells (whole vectors; the lanes past
// `count` read no memory and give 0), as doubles to out[0, count rounded up
// to 16).
WAYMARK_AVX512_TARGET inline void storeProducts16(__m512i sum, __m512 weight, double* out) {
  const __m512 product = _mm512_mul_ps(_mm512_cvtepi32_ps(sum), weight);
  _mm512_storeu_pd(out, _mm512_cvtps_pd(_mm512_castps512_ps256(product)));
  _mm512_storeu_pd(out + 8, _mm512_cvtps_pd(_mm512_extractf32x8_ps(product, 1)));
}

WAYMARK_AVX512_TARGET void boxProducts16(const BoxRow& b, int count, double* __restrict out) {
  const std::uint32_t* __restrict tl = b.tl;
  const std::uint32_t* __restrict tr = b.tr;
  const std::uint32_t* __restrict bl = b.bl;
  const std::uint32_t* __restrict br = b.br;
  const __m512 weight = _mm512_set1_ps(b.weight);
  int k = 0;
  for (; k + 16 <= count; k += 16) {
    const __m512i sum = _mm512_add_epi32(
        _mm512_sub_epi32(_mm512_sub_epi32(_mm512_loadu_si512(br + k), _mm512_loadu_si512(tr + k)),
                         _mm512_loadu_si512(bl + k)),
        _mm512_loadu_si512(tl + k));
    storeProducts16(sum, weight, out + k);
  }
  if (k < count)
    storeProducts16(boxSum16(b, k, static_cast<__mmask16>((1u << (count - k)) - 1u)), weight,
                    out + k);
}

// a - 2 b + c of the products at p, p + m and p + 2 m, rounded (8 cells).
WAYMARK_AVX512_TARGET inline __m256 lobeSum8(const double* p, const double* q, const double* r) {
  const __m512d b = _mm512_loadu_pd(q);
  return _mm512_cvtpd_ps(
      _mm512_sub_pd(_mm512_add_pd(_mm512_loadu_pd(p), _mm512_loadu_pd(r)), _mm512_add_pd(b, b)));
}

WAYMARK_AVX512_TARGET inline __m256 quadrantSum8(const double* top, const double* bottom, int q) {
  return _mm512_cvtpd_ps(
      _mm512_sub_pd(_mm512_add_pd(_mm512_loadu_pd(top), _mm512_loadu_pd(bottom + q)),
                    _mm512_add_pd(_mm512_loadu_pd(top + q), _mm512_loadu_pd(bottom))));
}

WAYMARK_AVX512_TARGET inline __m512 join16(__m256 lo, __m256 hi) {
  return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
}

// Per-thread buffers of the lobe-sharing kernel.
struct SharedBuffers {
  std::vector<double> xx;  // one row
  std::vector<double> yy;  // ring of 2 lobeCells + 1 rows
  std::vector<double> xy;  // ring of quadrantCells + 1 rows
};

SharedBuffers& sharedBuffers() {
  thread_local SharedBuffers b;
  return b;
}

// Computed rows [rowBegin, rowEnd) of a layer with `shared` set; det as in
// computeResponseRows.
WAYMARK_AVX512_TARGET void sharedResponses16(const IntegralView& v, const Layer& g, int rowBegin,
                                             int rowEnd, float* det, std::uint32_t* signs) {
  const int m = g.lobeCells, q = g.quadrantCells;
  const int cols = g.computedCols;
  // Row length in doubles: the cells plus the reach of the shifted boxes,
  // whole vectors.
  const auto width = static_cast<std::size_t>((cols + std::max(2 * m, q) + 16 + 15) / 16 * 16);
  const int yyRing = 2 * m + 1, xyRing = q + 1;
  SharedBuffers& buf = sharedBuffers();
  // Rows start on cache lines (width is a whole number of lines), so that
  // the unshifted loads never straddle two.
  const auto lineStart = [](std::vector<double>& v, std::size_t size) {
    v.resize(size + 8);
    const auto misalign = reinterpret_cast<std::uintptr_t>(v.data()) % 64;
    return v.data() + (misalign == 0 ? 0 : (64 - misalign) / sizeof(double));
  };
  double* const xxRow = lineStart(buf.xx, width);
  double* const yyRing0 = lineStart(buf.yy, width * static_cast<std::size_t>(yyRing));
  double* const xyRing0 = lineStart(buf.xy, width * static_cast<std::size_t>(xyRing));
  const auto yyRow = [&](int i) { return yyRing0 + width * static_cast<std::size_t>(i % yyRing); };
  const auto xyRow = [&](int i) { return xyRing0 + width * static_cast<std::size_t>(i % xyRing); };
  // Box rows of computed row i for cells 0 .. `count`.
  const auto fillYy = [&](int i) {
    boxProducts16(boxRow(v, g.dyy[0], g.step * i, 0), cols, yyRow(i));
  };
  const auto fillXy = [&](int i) {
    boxProducts16(boxRow(v, g.dxy[0], g.step * i, 0), cols + q, xyRow(i));
  };
  for (int i = rowBegin; i < rowBegin + 2 * m; ++i) fillYy(i);
  if (q > 0)
    for (int i = rowBegin; i < rowBegin + q; ++i) fillXy(i);
  const __m512 c081 = _mm512_set1_ps(0.81f);
  for (int i = rowBegin; i < rowEnd; ++i) {
    fillYy(i + 2 * m);
    if (q > 0) fillXy(i + q);
    boxProducts16(boxRow(v, g.dxx[0], g.step * i, 0), cols + 2 * m, xxRow);
    const double* xx = xxRow;
    const double *yy0 = yyRow(i), *yy1 = yyRow(i + m), *yy2 = yyRow(i + 2 * m);
    const double *xyTop = xyRow(i), *xyBottom = xyRow(i + q);
    SharedRow direct;
    if (q == 0) direct = sharedRow(v, g, i);
    float* detRow = det +
                    static_cast<std::size_t>(g.margin + i) * static_cast<std::size_t>(g.gridCols) +
                    static_cast<std::size_t>(g.margin);
    std::uint32_t* signRow =
        signs + static_cast<std::size_t>(i) * static_cast<std::size_t>(g.signWords);
    for (int k = 0; k < cols; k += 16) {
      const __mmask16 lanes = cols - k >= 16 ? static_cast<__mmask16>(0xFFFF)
                                             : static_cast<__mmask16>((1u << (cols - k)) - 1u);
      const __m512 dxx = join16(lobeSum8(xx + k, xx + k + m, xx + k + 2 * m),
                                lobeSum8(xx + k + 8, xx + k + 8 + m, xx + k + 8 + 2 * m));
      const __m512 dyy = join16(lobeSum8(yy0 + k, yy1 + k, yy2 + k),
                                lobeSum8(yy0 + k + 8, yy1 + k + 8, yy2 + k + 8));
      __m512 dxy;
      if (q > 0) {
        dxy = join16(quadrantSum8(xyTop + k, xyBottom + k, q),
                     quadrantSum8(xyTop + k + 8, xyBottom + k + 8, q));
      } else {
        __m512d lo, hi;
        widen16(boxSum16(direct.xy[0], k, lanes), direct.xy[0].weight, lo, hi);
        for (int j = 1; j < 4; ++j)
          accumulate16(boxSum16(direct.xy[j], k, lanes), direct.xy[j].weight, lo, hi);
        dxy = round16(lo, hi);
      }
      _mm512_mask_storeu_ps(
          detRow + k, lanes,
          _mm512_sub_ps(_mm512_mul_ps(dxx, dyy), _mm512_mul_ps(_mm512_mul_ps(c081, dxy), dxy)));
      const __m512 trace = _mm512_add_ps(dxx, dyy);
      const __m512 zero = _mm512_setzero_ps();
      signRow[k / 16] =
          static_cast<std::uint32_t>(_mm512_mask_cmp_ps_mask(lanes, trace, zero, _CMP_GT_OQ)) |
          static_cast<std::uint32_t>(_mm512_mask_cmp_ps_mask(lanes, trace, zero, _CMP_LT_OQ)) << 16;
    }
  }
}

WAYMARK_END_UNFUSED_VECTOR_CODE
#endif

// The path a call runs: the one asked for if the CPU has it, else scalar;
// kAutomatic the widest.
ResponsePath effectivePath(ResponsePath path) {
  if (path == ResponsePath::kAutomatic)
    path =
        responsePathAvailable(ResponsePath::kAvx512) ? ResponsePath::kAvx512 : ResponsePath::kAvx2;
  return responsePathAvailable(path) ? path : ResponsePath::kScalar;
}

// Responses of computed rows [rowBegin, rowEnd) of a layer. Only the
// lobe-sharing kernel, which has the trace at hand, stores its sign (to
// `signs`, the layer's first TraceSigns word); the others leave it to the
// maxima, which recompute it for the few keypoints.
void computeResponseRows(const IntegralView& v, const Layer& g, int rowBegin, int rowEnd,
                         ResponsePath path, float* det, std::uint32_t* signs) {
  for (int i = rowBegin; i < rowEnd; ++i) {
    float* detRow = det +
                    static_cast<std::size_t>(g.margin + i) * static_cast<std::size_t>(g.gridCols) +
                    static_cast<std::size_t>(g.margin);
    int k = 0;
#ifdef WAYMARK_SURF_HAVE_VECTOR_RESPONSES
    if (path != ResponsePath::kScalar) {
      if (path == ResponsePath::kAvx512 && g.shared) {
        sharedResponses16(v, g, i, rowEnd, det, signs);
        return;
      }
      const SharedRow shared = sharedRow(v, g, i);
      if (path == ResponsePath::kAvx512) k = responses16(shared, g.computedCols, detRow);
      k = responses8(shared, k, g.computedCols, detRow);
    }
#else
    (void)path;
    (void)signs;
#endif
    if (k == g.computedCols) continue;
    const LayerRow r = layerRow(v, g, i);
    for (; k < g.computedCols; ++k) {
      float dxx, dyy;
      cellResponse(r, k, dxx, dyy, detRow[k]);
    }
  }
}

// Sign of the trace at grid cell (r, c) of a layer.
int traceSign(const IntegralView& v, const Layer& g, int r, int c) {
  const LayerRow row = layerRow(v, g, r - g.margin, c - g.margin);
  float dxx, dyy, det;
  cellResponse(row, 0, dxx, dyy, det);
  const float trace = dxx + dyy;
  return (trace > 0.0f) - (trace < 0.0f);
}

float det3(float a00, float a01, float a02, float a10, float a11, float a12, float a20, float a21,
           float a22) {
  return a00 * (a11 * a22 - a12 * a21) - a01 * (a10 * a22 - a12 * a20) +
         a02 * (a10 * a21 - a11 * a20);
}

// True when the cell at `at` is strictly above its 26 neighbours: 3 x 3
// cells in its own layer and the layers below and above. Ties reject. A
// layer given as nullptr is left out (a lazy one, compared later).
bool isStrictMaximum(const float* below, const float* centre, const float* above, std::size_t at,
                     int cols) {
  const float v = centre[at];
  for (const float* layer : {below, centre, above}) {
    if (layer == nullptr) continue;
    for (int dy = -1; dy <= 1; ++dy) {
      const float* q = layer + at + static_cast<std::ptrdiff_t>(dy) * cols;
      for (int dx = -1; dx <= 1; ++dx) {
        if (layer == centre && dy == 0 && dx == 0) continue;
        if (!(v > q[dx])) return false;
      }
    }
  }
  return true;
}

#if defined(__x86_64__) || defined(__i386__)
// The maximum of q[-1], q[0] and q[1], 8 cells at a time.
__attribute__((target("avx2"))) inline __m256 max3x8(const float* q) {
  return _mm256_max_ps(_mm256_max_ps(_mm256_loadu_ps(q - 1), _mm256_loadu_ps(q)),
                       _mm256_loadu_ps(q + 1));
}

// isStrictMaximum (and the threshold) for the 8 cells from `at` on, as a bit
// mask. A cell is above all 26 neighbours exactly when it is above their
// maximum (the responses are never NaN), and a tree of maxima has no chain
// of dependent compares.
__attribute__((target("avx2"))) unsigned strictMaxima8(const float* below, const float* centre,
                                                       const float* above, std::size_t at, int cols,
                                                       float threshold) {
  const __m256 v = _mm256_loadu_ps(centre + at);
  if (_mm256_movemask_ps(_mm256_cmp_ps(v, _mm256_set1_ps(threshold), _CMP_GT_OQ)) == 0) return 0;
  const std::ptrdiff_t up = -static_cast<std::ptrdiff_t>(cols), down = cols;
  const __m256 ring = _mm256_max_ps(
      _mm256_max_ps(max3x8(centre + at + up), max3x8(centre + at + down)),
      _mm256_max_ps(_mm256_loadu_ps(centre + at - 1), _mm256_loadu_ps(centre + at + 1)));
  const __m256 lower = _mm256_max_ps(_mm256_max_ps(max3x8(below + at + up), max3x8(below + at)),
                                     max3x8(below + at + down));
  const __m256 upper = _mm256_max_ps(_mm256_max_ps(max3x8(above + at + up), max3x8(above + at)),
                                     max3x8(above + at + down));
  const __m256 neighbours =
      _mm256_max_ps(_mm256_max_ps(ring, lower), _mm256_max_ps(upper, _mm256_set1_ps(threshold)));
  return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, neighbours, _CMP_GT_OQ)));
}

// The same for 16 cells (in the pragmas for GCC 12's AVX-512 headers).
WAYMARK_BEGIN_UNFUSED_VECTOR_CODE

WAYMARK_AVX512_TARGET inline __m512 max3x16(const float* q) {
  return _mm512_max_ps(_mm512_max_ps(_mm512_loadu_ps(q - 1), _mm512_loadu_ps(q)),
                       _mm512_loadu_ps(q + 1));
}

WAYMARK_AVX512_TARGET unsigned strictMaxima16(const float* below, const float* centre,
                                              const float* above, std::size_t at, int cols,
                                              float threshold) {
  const __m512 v = _mm512_loadu_ps(centre + at);
  const __m512 t = _mm512_set1_ps(threshold);
  if (_mm512_cmp_ps_mask(v, t, _CMP_GT_OQ) == 0) return 0;
  // First the own layer, whose rows the scan has at hand: few cells above
  // the threshold are also above their 8 neighbours there (one in 15 or
  // so), and the other layers are read only where one is. Above the
  // maximum of all neighbours is above each of them, in any grouping.
  const std::ptrdiff_t up = -static_cast<std::ptrdiff_t>(cols), down = cols;
  const __m512 ring = _mm512_max_ps(
      _mm512_max_ps(max3x16(centre + at + up), max3x16(centre + at + down)),
      _mm512_max_ps(_mm512_loadu_ps(centre + at - 1), _mm512_loadu_ps(centre + at + 1)));
  const __mmask16 own = _mm512_cmp_ps_mask(v, _mm512_max_ps(ring, t), _CMP_GT_OQ);
  if (own == 0) return 0;
  // A lazy layer (nullptr) is compared later, cell by cell.
  const __m512 lower =
      below == nullptr ? t
                       : _mm512_max_ps(_mm512_max_ps(max3x16(below + at + up), max3x16(below + at)),
                                       max3x16(below + at + down));
  const __m512 upper =
      above == nullptr ? t
                       : _mm512_max_ps(_mm512_max_ps(max3x16(above + at + up), max3x16(above + at)),
                                       max3x16(above + at + down));
  return static_cast<unsigned>(
      _mm512_mask_cmp_ps_mask(own, v, _mm512_max_ps(lower, upper), _CMP_GT_OQ));
}

WAYMARK_END_UNFUSED_VECTOR_CODE
#endif

// Scans rows [rowBegin, rowEnd) of detection layer `mid` (its neighbours are
// mid - 1 and mid + 1 of the same octave) for strict 3 x 3 x 3 maxima above
// the threshold and interpolates them.
void detectRows(const IntegralView& view, const DetectorWorkspace& ws, int mid, int octave,
                int layerInOctave, float threshold, int rowBegin, int rowEnd, ResponsePath path,
                std::vector<Candidate>& out) {
  const Layer& gm = ws.layers[static_cast<std::size_t>(mid)];
  const Layer& gb = ws.layers[static_cast<std::size_t>(mid - 1)];
  const Layer& ga = ws.layers[static_cast<std::size_t>(mid + 1)];
  // A lazy neighbour layer has no stored responses (nullptr here).
  const float* below = gb.lazy ? nullptr : ws.det.data() + gb.offset;
  const float* centre = ws.det.data() + gm.offset;
  const float* above = ga.lazy ? nullptr : ws.det.data() + ga.offset;
  const bool anyLazy = gb.lazy || ga.lazy;
  const int cols = gm.gridCols;
  // The same border as detectRowRange(), for the columns.
  const int border = ga.margin + 1;
  int colBegin = border, colEnd = gm.gridCols - border;
  for (const Layer* g : {&gb, &gm, &ga}) {
    colBegin = std::max(colBegin, g->margin + 1);
    colEnd = std::min(colEnd, g->margin + g->computedCols - 1);
  }
  const int step = gm.step;
  const float halfStep = static_cast<float>(step - 1) * 0.5f;
  const float sizeStep = static_cast<float>(gm.size - gb.size);

  // The 3 x 3 x 3 cells around (r, c), layer by layer and row by row.
  // Returns false when a lazy layer's cells, evaluated here, are not all
  // below the centre (the stored ones were compared already).
  auto neighbourhood = [&](int r, int c, float* cube) {
    const float* stored[3] = {below, centre, above};
    const Layer* layers[3] = {&gb, &gm, &ga};
    for (int s = 0; s < 3; ++s) {
      float* block = cube + 9 * s;
      if (stored[s] == nullptr) {
#ifdef WAYMARK_SURF_HAVE_VECTOR_RESPONSES
        neighbourhood16(view, *layers[s], r, c, block);
#else
        (void)layers;
#endif
      } else {
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx)
            block[3 * (dy + 1) + dx + 1] =
                stored[s][static_cast<std::size_t>(r + dy) * static_cast<std::size_t>(cols) +
                          static_cast<std::size_t>(c + dx)];
      }
    }
    const float v = cube[13];
    for (int s = 0; s < 3; ++s)
      if (stored[s] == nullptr)
        for (int j = 0; j < 9; ++j)
          if (!(v > cube[9 * s + j])) return false;
    return true;
  };

  auto interpolate = [&](int r, int c) {
    float cube[27];
    if (!neighbourhood(r, c, cube)) return;
    const float v = cube[13];
    auto n = [&](int ds, int dy, int dx) { return cube[9 * (ds + 1) + 3 * (dy + 1) + dx + 1]; };
    const float gx = (n(0, 0, 1) - n(0, 0, -1)) / 2.0f;
    const float gy = (n(0, 1, 0) - n(0, -1, 0)) / 2.0f;
    const float gs = (n(1, 0, 0) - n(-1, 0, 0)) / 2.0f;
    const float hxx = n(0, 0, -1) - 2.0f * n(0, 0, 0) + n(0, 0, 1);
    const float hyy = n(0, -1, 0) - 2.0f * n(0, 0, 0) + n(0, 1, 0);
    const float hss = n(-1, 0, 0) - 2.0f * n(0, 0, 0) + n(1, 0, 0);
    const float hxy = (n(0, 1, 1) - n(0, 1, -1) - n(0, -1, 1) + n(0, -1, -1)) / 4.0f;
    const float hxs = (n(1, 0, 1) - n(1, 0, -1) - n(-1, 0, 1) + n(-1, 0, -1)) / 4.0f;
    const float hys = (n(1, 1, 0) - n(1, -1, 0) - n(-1, 1, 0) + n(-1, -1, 0)) / 4.0f;
    const float bx = -gx, by = -gy, bs = -gs;
    float dx = 0.0f, dy = 0.0f, ds = 0.0f;
    const float d = det3(hxx, hxy, hxs, hxy, hyy, hys, hxs, hys, hss);
    if (d != 0.0f) {
      const float inv = 1.0f / d;
      dx = det3(bx, hxy, hxs, by, hyy, hys, bs, hys, hss) * inv;
      dy = det3(hxx, bx, hxs, hxy, by, hys, hxs, bs, hss) * inv;
      ds = det3(hxx, hxy, bx, hxy, hyy, by, hxs, hys, bs) * inv;
    }
    if ((dx == 0.0f && dy == 0.0f && ds == 0.0f) || !(std::fabs(dx) <= 1.0f) ||
        !(std::fabs(dy) <= 1.0f) || !(std::fabs(ds) <= 1.0f))
      return;

    Candidate kp;
    kp.x = static_cast<float>(step * c) + halfStep + dx * static_cast<float>(step);
    kp.y = static_cast<float>(step * r) + halfStep + dy * static_cast<float>(step);
    kp.sizeExact = static_cast<float>(gm.size) + ds * sizeStep;
    kp.size = static_cast<int>(std::lrint(kp.sizeExact));
    kp.laplacian = gm.signWords > 0 ? TraceSigns::sign(ws.traceSigns.data(), gm, r, c)
                                    : traceSign(view, gm, r, c);
    kp.hessian = v;
    kp.octave = octave;
    kp.layer = layerInOctave;
    out.push_back(kp);
  };
#ifdef WAYMARK_SURF_HAVE_VECTOR_RESPONSES
  const bool avx2 = path == ResponsePath::kAvx2 || path == ResponsePath::kAvx512;
  const bool avx512 = path == ResponsePath::kAvx512;
#else
  (void)path;
#endif
  // With a lazy neighbour layer the cells that beat their stored
  // neighbours are first collected, then evaluated in order, each while
  // the lines of the next one are on their way.
  thread_local std::vector<std::pair<int, int>> pending;
  pending.clear();
  const auto visit = [&](int r, int c) {
    if (anyLazy)
      pending.emplace_back(r, c);
    else
      interpolate(r, c);
  };

  for (int r = rowBegin; r < rowEnd; ++r) {
    const std::size_t rowOffset = static_cast<std::size_t>(r) * static_cast<std::size_t>(cols);
    const float* m0 = centre + rowOffset;
    for (int c = colBegin; c < colEnd;) {
#ifdef WAYMARK_SURF_HAVE_VECTOR_RESPONSES
      if (avx512 && c + 16 <= colEnd) {
        for (unsigned mask = strictMaxima16(below, centre, above, rowOffset + c, cols, threshold);
             mask != 0; mask &= mask - 1)
          visit(r, c + __builtin_ctz(mask));
        c += 16;
        continue;
      }
      if (avx2 && !anyLazy && c + 8 <= colEnd) {
        for (unsigned mask = strictMaxima8(below, centre, above, rowOffset + c, cols, threshold);
             mask != 0; mask &= mask - 1)
          interpolate(r, c + __builtin_ctz(mask));
        c += 8;
        continue;
      }
#endif
      if (m0[c] > threshold && isStrictMaximum(below, centre, above, rowOffset + c, cols))
        visit(r, c);
      ++c;
    }
  }
  constexpr std::size_t kAhead = 4;  // cells whose lines are on their way
  const auto prefetch = [&](std::size_t j) {
#ifdef WAYMARK_SURF_HAVE_VECTOR_RESPONSES
    if (j < pending.size())
      for (const Layer* g : {&gb, &ga})
        if (g->lazy) prefetchNeighbourhood(view, *g, pending[j].first, pending[j].second);
#else
    (void)j;
#endif
  };
  for (std::size_t j = 0; j < kAhead; ++j) prefetch(j);
  for (std::size_t j = 0; j < pending.size(); ++j) {
    prefetch(j + kAhead);
    interpolate(pending[j].first, pending[j].second);
  }
}

// Rows of detection layer `mid` that the scan visits: the fixed border of
// one cell beyond the next layer's margin, and never a cell whose 3 x 3 x 3
// neighbourhood was not computed.
void detectRowRange(const DetectorWorkspace& ws, int mid, int& rowBegin, int& rowEnd) {
  const Layer& gm = ws.layers[static_cast<std::size_t>(mid)];
  const Layer& ga = ws.layers[static_cast<std::size_t>(mid + 1)];
  const int border = ga.margin + 1;
  rowBegin = border;
  rowEnd = gm.gridRows - border;
  for (int k = mid - 1; k <= mid + 1; ++k) {
    const Layer& g = ws.layers[static_cast<std::size_t>(k)];
    if (!g.computed()) {
      rowEnd = rowBegin;
      return;
    }
    rowBegin = std::max(rowBegin, g.margin + 1);
    rowEnd = std::min(rowEnd, g.margin + g.computedRows - 1);
  }
}

// Splits [0, rows) into bands of about `bandRows` rows.
template <typename Emit>
void splitRows(int rowBegin, int rowEnd, int bandRows, Emit emit) {
  for (int r = rowBegin; r < rowEnd; r += bandRows) emit(r, std::min(rowEnd, r + bandRows));
}

// [rowBegin, rowEnd) in runs of equal length, one per share where each run
// can have at least leastRows rows (else fewer, each going to the share
// whose rows its middle lies in, the upper one of two where it lies on
// their border and `upper` is set), top to bottom, each run in bands of at
// most bandRows rows: emit(share, a, b).
template <typename Emit>
void splitRowsInShares(int rowBegin, int rowEnd, int shares, int leastRows, int bandRows,
                       bool upper, Emit emit) {
  const std::int64_t rows = rowEnd - rowBegin;
  const int runs =
      static_cast<int>(std::clamp<std::int64_t>(rows / std::max(1, leastRows), 1, shares));
  for (int p = 0; p < runs; ++p) {
    const int a = rowBegin + static_cast<int>(rows * p / runs);
    const int b = rowBegin + static_cast<int>(rows * (p + 1) / runs);
    const int share = ((2 * p + 1) * shares - (upper ? 1 : 0)) / (2 * runs);
    splitRows(a, b, bandRows, [&](int x, int y) { emit(share, x, y); });
  }
}

}  // namespace

bool outputOrder(const Candidate& a, const Candidate& b) {
  if (a.hessian != b.hessian) return a.hessian > b.hessian;
  if (a.sizeExact != b.sizeExact) return a.sizeExact > b.sizeExact;
  if (a.octave != b.octave) return a.octave > b.octave;
  if (a.y != b.y) return a.y > b.y;
  if (a.x != b.x) return a.x < b.x;
  return a.layer < b.layer;
}

namespace {

// One row of the integral table past its leading zero: dst[x] = prev[x] +
// src[0] + ... + src[x] for x < cols (prev == nullptr: a row of zeros
// above), modulo 2^32. Returns how many columns it did (all of them here).
int integralRowScalar(const std::uint8_t* src, const std::uint32_t* prev, std::uint32_t* dst,
                      int cols, int from = 0, std::uint32_t rowSum = 0) {
  if (prev == nullptr) {
    for (int x = from; x < cols; ++x) dst[x] = rowSum += src[x];
  } else {
    for (int x = from; x < cols; ++x) {
      rowSum += src[x];
      dst[x] = prev[x] + rowSum;
    }
  }
  return cols;
}

#if defined(__x86_64__) || defined(__i386__)
bool cpuHasAvx512Integral() {
  static const bool has = __builtin_cpu_supports("avx512f");
  return has;
}

// The same 16 columns at a time: the running sum of a vector of pixels by
// four shifted adds, plus the sum of all pixels to its left (carried as a
// vector of equal lanes, so that the dependence from one vector to the next
// is a single add). Integer adds modulo 2^32 in any order: the same bits.
// (In the pragmas for GCC 12's AVX-512 headers.)
WAYMARK_BEGIN_UNFUSED_VECTOR_CODE
__attribute__((target("avx512f"))) void integralRow16(const std::uint8_t* src,
                                                      const std::uint32_t* prev, std::uint32_t* dst,
                                                      int cols) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i last = _mm512_set1_epi32(15);
  __m512i carry = zero;
  int x = 0;
  for (; x + 16 <= cols; x += 16) {
    __m512i v = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x)));
    v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 15));
    v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 14));
    v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 12));
    v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 8));
    __m512i row = _mm512_add_epi32(v, carry);
    carry = _mm512_add_epi32(carry, _mm512_permutexvar_epi32(last, v));
    if (prev != nullptr) row = _mm512_add_epi32(row, _mm512_loadu_si512(prev + x));
    _mm512_storeu_si512(dst + x, row);
  }
  integralRowScalar(src, prev, dst, cols, x,
                    static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(carry))));
}
WAYMARK_END_UNFUSED_VECTOR_CODE
#endif

void integralRow(const std::uint8_t* src, const std::uint32_t* prev, std::uint32_t* dst, int cols) {
#if defined(__x86_64__) || defined(__i386__)
  if (cpuHasAvx512Integral()) {
    integralRow16(src, prev, dst, cols);
    return;
  }
#endif
  integralRowScalar(src, prev, dst, cols);
}

}  // namespace

// Row after row, one pixel at a time: the reference the banded tables are
// tested against.
void computeIntegral(const cv::Mat& grey, IntegralImage& out) {
  out.width = grey.cols;
  out.height = grey.rows;
  const std::size_t stride = static_cast<std::size_t>(grey.cols) + 1;
  out.table.resize(stride * (static_cast<std::size_t>(grey.rows) + 1));
  std::fill(out.table.begin(), out.table.begin() + static_cast<std::ptrdiff_t>(stride), 0u);
  for (int y = 0; y < grey.rows; ++y) {
    std::uint32_t* dst = out.table.data() + static_cast<std::size_t>(y + 1) * stride;
    dst[0] = 0;
    integralRowScalar(grey.ptr<std::uint8_t>(y), dst - stride + 1, dst + 1, grey.cols);
  }
}

namespace {

// How computeTables splits the rows: each band of rows first sums as if it
// were the top of the image (sumBandsLocally), then adds the column sums of
// all bands above it (addBandOffset). The sums wrap modulo 2^32 like the
// table itself, so the result is the same bits as computeIntegral's.
struct TableBands {
  int bands = 0;
  int bandRows = 0;
};

// Sizes both tables (the quads only where wanted, and the caller's band
// totals) and decides the bands.
TableBands prepareTables(const cv::Mat& grey, int threads, IntegralImage& integral,
                         QuadImage* quads) {
  integral.width = grey.cols;
  integral.height = grey.rows;
  const std::size_t stride = static_cast<std::size_t>(grey.cols) + 1;
  integral.table.resize(stride * (static_cast<std::size_t>(grey.rows) + 1));
  std::fill(integral.table.begin(), integral.table.begin() + static_cast<std::ptrdiff_t>(stride),
            0u);
  if (quads != nullptr) sizeQuads(grey, *quads);
  if (grey.empty()) return {};
  threads = resolveThreadCount(threads);
  TableBands split;
  split.bandRows =
      threads <= 1 ? grey.rows : std::max(16, (grey.rows + 2 * threads - 1) / (2 * threads));
  split.bands = (grey.rows + split.bandRows - 1) / split.bandRows;
  workspace().bandTotals.resize(static_cast<std::size_t>(split.bands) * stride);
  return split;
}

// First pass for band b: its rows summed as if they were the top of the
// image, its last row kept in `totals`, and its rows of quads (if any).
void sumBandLocally(const cv::Mat& grey, IntegralImage& integral, QuadImage* quads,
                    std::vector<std::uint32_t>& totals, const TableBands& split, int b) {
  const std::size_t stride = static_cast<std::size_t>(grey.cols) + 1;
  const int rowBegin = b * split.bandRows;
  const int rowEnd = std::min(grey.rows, rowBegin + split.bandRows);
  for (int y = rowBegin; y < rowEnd; ++y) {
    const std::uint8_t* src = grey.ptr<std::uint8_t>(y);
    std::uint32_t* dst = integral.table.data() + static_cast<std::size_t>(y + 1) * stride;
    dst[0] = 0;
    integralRow(src, y == rowBegin ? nullptr : dst - stride + 1, dst + 1, grey.cols);
  }
  std::copy_n(integral.table.data() + static_cast<std::size_t>(rowEnd) * stride, stride,
              totals.data() + static_cast<std::size_t>(b) * stride);
  if (quads != nullptr) makeQuadRows(grey, rowBegin, rowEnd, *quads);
}

// Second pass for band b >= 1 (the caller's workspace holds the totals).
void addBandOffset(IntegralImage& integral, const std::vector<std::uint32_t>& totals,
                   const TableBands& split, int b) {
  const std::size_t stride = static_cast<std::size_t>(integral.stride());
  const int rowBegin = b * split.bandRows;
  const int rowEnd = std::min(integral.height, rowBegin + split.bandRows);
  thread_local std::vector<std::uint32_t> offset;
  offset.assign(totals.begin(), totals.begin() + static_cast<std::ptrdiff_t>(stride));
  for (int k = 1; k < b; ++k) {
    const std::uint32_t* total = totals.data() + static_cast<std::size_t>(k) * stride;
    for (std::size_t x = 0; x < stride; ++x) offset[x] += total[x];
  }
  for (int y = rowBegin + 1; y <= rowEnd; ++y) {
    std::uint32_t* row = integral.table.data() + static_cast<std::size_t>(y) * stride;
    for (std::size_t x = 0; x < stride; ++x) row[x] += offset[x];
  }
}

// outputOrder as a type, so that the sorts inline it.
struct InOutputOrder {
  bool operator()(const Candidate& a, const Candidate& b) const { return outputOrder(a, b); }
};

// The first `count` lists, each sorted in output order, as one sorted list:
// they are appended one after another, and neighbouring runs are merged in
// place pairwise until one run is left (about log2(count) passes).
void mergeSortedLists(const std::vector<std::vector<Candidate>>& lists, std::size_t count,
                      std::vector<Candidate>& out) {
  thread_local std::vector<std::size_t> starts;
  starts.clear();
  out.clear();
  for (std::size_t t = 0; t < count; ++t) {
    if (lists[t].empty()) continue;
    starts.push_back(out.size());
    out.insert(out.end(), lists[t].begin(), lists[t].end());
  }
  starts.push_back(out.size());
  while (starts.size() > 2) {
    std::size_t kept = 0;
    for (std::size_t r = 0; r + 1 < starts.size(); r += 2) {
      starts[kept++] = starts[r];
      if (r + 2 < starts.size())
        std::inplace_merge(out.begin() + static_cast<std::ptrdiff_t>(starts[r]),
                           out.begin() + static_cast<std::ptrdiff_t>(starts[r + 1]),
                           out.begin() + static_cast<std::ptrdiff_t>(starts[r + 2]),
                           InOutputOrder{});
    }
    starts[kept++] = starts.back();
    starts.resize(kept);
  }
}

// Counts the finished tasks of one stage of a combined parallel loop, also
// when a task throws, so that the stages after it never wait forever.
class FinishCount {
 public:
  explicit FinishCount(std::atomic<int>& count) : count_(count) {}
  ~FinishCount() { count_.fetch_add(1, std::memory_order_release); }
  FinishCount(const FinishCount&) = delete;
  FinishCount& operator=(const FinishCount&) = delete;

 private:
  std::atomic<int>& count_;
};

// Both passes of computeTables, still to be done from `grey`.
struct PendingTables {
  const cv::Mat* grey;
  IntegralImage* table;
  QuadImage* quads;  // null: none wanted
  TableBands split;
};

// The detection proper. With `pending` set, `ii` (the same table) is only
// sized: the two passes of computeTables become the first stages of the
// loop.
void detect(const IntegralImage& ii, const SurfParams& params, int threads,
            const PendingTables* pending, ResponsePath path, std::vector<Candidate>& out) {
  out.clear();
  path = effectivePath(path);
  DetectorWorkspace& ws = workspace();
  const int layersPerOctave = params.nOctaveLayers + 2;
  ws.layers.clear();
  std::size_t cells = 0;
  for (int o = 0; o < params.nOctaves; ++o) {
    const int step = 1 << o;
    for (int l = 0; l < layersPerOctave; ++l) {
      Layer g = makeLayer((9 + 6 * l) << o, step, ii.width, ii.height);
      g.offset = cells;
      cells += static_cast<std::size_t>(g.gridRows) * static_cast<std::size_t>(g.gridCols);
      ws.layers.push_back(g);
    }
  }
  // Cells outside the computed region are never read (detectRowRange and the
  // column limits in detectRows keep the scan inside), so no clearing.
  ws.det.resize(cells);
  if (path == ResponsePath::kAvx512)
    for (int o = 0; o < params.nOctaves; ++o)
      for (const int l : {0, layersPerOctave - 1}) {
        Layer& g = ws.layers[static_cast<std::size_t>(o * layersPerOctave + l)];
        g.lazy = g.computed();
      }
  std::size_t signWords = 0;
  for (Layer& g : ws.layers) {
    if (path != ResponsePath::kAvx512 || !g.shared || !g.computed() || g.lazy) continue;
    g.signOffset = signWords;
    g.signWords = TraceSigns::wordsPerRow(g.computedCols);
    signWords += static_cast<std::size_t>(g.computedRows) * static_cast<std::size_t>(g.signWords);
  }
  ws.traceSigns.resize(signWords);

  // Bands of about equal cell counts, many per thread: a thread that needs
  // help with its share of a stage gets it band by band.
  const std::size_t bandCells =
      threads <= 1 ? cells + 1 : std::max<std::size_t>(2048, cells / (16 * std::size_t(threads)));

  ws.views.assign(static_cast<std::size_t>(params.nOctaves), unitView(ii));
  ws.phasePlanes.resize(static_cast<std::size_t>(params.nOctaves));
  ws.planeBands.clear();
  // The octaves above 0 that have responses: a run from octave 1 on, since
  // the filters double from one octave to the next.
  int planeOctaves = 0;
  while (planeOctaves + 1 < params.nOctaves &&
         ws.layers[static_cast<std::size_t>((planeOctaves + 1) * layersPerOctave)].computed()) {
    ++planeOctaves;
    const auto o = static_cast<std::size_t>(planeOctaves);
    ws.views[o] = phasePlaneView(ii, 1 << planeOctaves, ws.phasePlanes[o]);
  }
  // Where this call builds the table itself, each band of the table's
  // second pass goes on to split its own rows into the planes while they
  // are in cache (the first band, which has no second pass, only splits).
  const int tableBands = pending != nullptr ? pending->split.bands : 0;
  const bool fusedPlanes = planeOctaves > 0 && tableBands > 1;
  if (planeOctaves > 0 && !fusedPlanes) {
    const int bandRows = static_cast<int>(std::max<std::size_t>(
        1, bandCells / (std::size_t(ii.stride()) * std::size_t(planeOctaves))));
    splitRows(0, ii.height + 1, bandRows, [&](int a, int b) {
      ws.planeBands.push_back({0, a, b});
    });
  }
  const bool avx512Planes = path == ResponsePath::kAvx512;

  // The image row of the first cells of a band (response bands count
  // computed rows, detection bands grid rows).
  auto responseTop = [&](const RowBand& band) {
    const Layer& g = ws.layers[static_cast<std::size_t>(band.layer)];
    return (g.margin + band.rowBegin) * g.step;
  };
  auto detectTop = [&](const RowBand& band) {
    return band.rowBegin * ws.layers[static_cast<std::size_t>(band.layer)].step;
  };
  auto octaveOf = [&](const RowBand& band) { return band.layer / layersPerOctave; };

  // One share of every stage per thread (see the stages below).
  const int shares = resolveThreadCount(threads);
  ws.responseBands.clear();
  for (int k = 0; k < static_cast<int>(ws.layers.size()); ++k) {
    const Layer& g = ws.layers[static_cast<std::size_t>(k)];
    if (!g.computed() || g.lazy) continue;
    // A band of the lobe-sharing kernel first weighs the 2 lobeCells +
    // quadrantCells rows below its first one: at least three times that
    // many rows per band keep this overhead small.
    const std::size_t leastRows =
        path == ResponsePath::kAvx512 && g.shared
            ? static_cast<std::size_t>(3 * (2 * g.lobeCells + g.quadrantCells))
            : 1;
    const int bandRows =
        static_cast<int>(std::max<std::size_t>(leastRows, bandCells / std::size_t(g.computedCols)));
    // (Layers that fit one run only go to the share in the middle of the
    // image, or by turns to the two beside the middle where the number of
    // shares is even. Spreading them over all shares instead measured no
    // better: 4% faster at 4 threads, 2% slower at 15.)
    splitRowsInShares(0, g.computedRows, shares, static_cast<int>(leastRows), bandRows, k % 2 == 1,
                      [&](int j, int a, int b) {
                        ws.responseBands.push_back({k, a, b, j});
                      });
  }
  // Octave by octave, share by share, top to bottom across the layers: see
  // the stages below.
  std::stable_sort(ws.responseBands.begin(), ws.responseBands.end(),
                   [&](const RowBand& x, const RowBand& y) {
                     if (octaveOf(x) != octaveOf(y)) return octaveOf(x) < octaveOf(y);
                     if (x.share != y.share) return x.share < y.share;
                     return responseTop(x) < responseTop(y);
                   });

  ws.detectBands.clear();
  for (int o = 0; o < params.nOctaves; ++o) {
    for (int l = 1; l <= params.nOctaveLayers; ++l) {
      const int mid = o * layersPerOctave + l;
      int rowBegin = 0, rowEnd = 0;
      detectRowRange(ws, mid, rowBegin, rowEnd);
      if (rowBegin >= rowEnd) continue;
      const Layer& g = ws.layers[static_cast<std::size_t>(mid)];
      const int bandRows =
          static_cast<int>(std::max<std::size_t>(1, bandCells / std::size_t(g.gridCols)));
      splitRowsInShares(rowBegin, rowEnd, shares, 1, bandRows, false, [&](int j, int a, int b) {
        ws.detectBands.push_back({mid, a, b, j});
      });
    }
  }
  std::stable_sort(ws.detectBands.begin(), ws.detectBands.end(),
                   [&](const RowBand& x, const RowBand& y) {
                     if (octaveOf(x) != octaveOf(y)) return octaveOf(x) < octaveOf(y);
                     if (x.share != y.share) return x.share < y.share;
                     return detectTop(x) < detectTop(y);
                   });
  if (ws.found.size() < ws.detectBands.size()) ws.found.resize(ws.detectBands.size());

  // All stages run as one parallel call, in this order: the first and the
  // second pass of the tables (with the phase planes), the planes on their
  // own where they are not fused, the responses octave by octave, the
  // maxima octave by octave. A task waits only for the earlier stages it
  // reads, so threads move on without a hand-off through the pool. Each
  // stage is split into one share per thread by image rows, the same rows
  // in every stage, and each layer's rows evenly: a thread mostly reads the
  // table rows and responses it wrote itself, which matters where cores do
  // not share a cache. For the same reason a thread done with its share
  // helps with another only where that one is well behind (Helping::
  // kWhenBehind): a band taken over moves its rows to the helper's core,
  // and back in the next call. (At 2 threads on cores without a shared
  // cache, the detection took a third more CPU time than on one thread
  // when the threads helped each other whenever they could, and about the
  // same with this.)
  const int localTasks = tableBands;
  const int offsetTasks = tableBands > 1 ? tableBands : 0;  // band 0: planes only
  const int planeTasks = static_cast<int>(ws.planeBands.size());
  const int responseTasks = static_cast<int>(ws.responseBands.size());
  std::vector<int>& shareEnds = ws.shareEnds;
  shareEnds.clear();
  int stageBegin = 0;
  // Appends the share ends of the next stage, `count` tasks in order of
  // top(task), which lies in [0, extent).
  auto addStage = [&](int count, int extent, auto top) {
    const int stageEnd = stageBegin + count;
    int i = stageBegin;
    for (int j = 1; j <= shares; ++j) {
      while (i < stageEnd && static_cast<std::int64_t>(top(i - stageBegin)) * shares <
                                 static_cast<std::int64_t>(j) * extent)
        ++i;
      shareEnds.push_back(j == shares ? stageEnd : i);
    }
    stageBegin = stageEnd;
  };
  const int tableRows = pending != nullptr ? pending->split.bandRows : 0;
  addStage(localTasks, ii.height, [&](int b) { return b * tableRows; });
  addStage(offsetTasks, ii.height, [&](int b) { return b * tableRows; });
  addStage(planeTasks, ii.height + 1,
           [&](int t) { return ws.planeBands[static_cast<std::size_t>(t)].rowBegin; });
  std::array<int, kMaxOctaves> responseTotal{};
  for (const RowBand& band : ws.responseBands)
    ++responseTotal[static_cast<std::size_t>(octaveOf(band))];
  for (int o = 0, first = 0; o < params.nOctaves; ++o) {
    addStage(responseTotal[static_cast<std::size_t>(o)], shares,
             [&](int t) { return ws.responseBands[static_cast<std::size_t>(first + t)].share; });
    first += responseTotal[static_cast<std::size_t>(o)];
  }
  for (std::size_t first = 0; first < ws.detectBands.size();) {
    const int o = octaveOf(ws.detectBands[first]);
    std::size_t last = first;
    while (last < ws.detectBands.size() && octaveOf(ws.detectBands[last]) == o) ++last;
    addStage(static_cast<int>(last - first), shares,
             [&](int t) { return ws.detectBands[first + static_cast<std::size_t>(t)].share; });
    first = last;
  }

  std::atomic<int> localsDone{0}, offsetsDone{0};
  std::atomic<int> planesDone{0};
  const int planesTotal = fusedPlanes ? offsetTasks : planeTasks;
  std::array<std::atomic<int>, kMaxOctaves> responsesDone{};
  const float threshold = static_cast<float>(params.hessianThreshold);
  // Both passes: with a single band there is no second pass to wait for.
  auto tablesReady = [&] {
    waitForCount(localsDone, localTasks);
    waitForCount(offsetsDone, offsetTasks);
  };
  parallelStages(shareEnds, shares, Helping::kWhenBehind, [&](int t) {
    if (t < localTasks) {
      FinishCount finish(localsDone);
      sumBandLocally(*pending->grey, *pending->table, pending->quads, ws.bandTotals, pending->split,
                     t);
      return;
    }
    t -= localTasks;
    if (t < offsetTasks) {
      FinishCount finish(offsetsDone);
      waitForCount(localsDone, localTasks);
      const int b = t;
      if (b > 0) addBandOffset(*pending->table, ws.bandTotals, pending->split, b);
      if (fusedPlanes) {
        FinishCount planes(planesDone);
        const int rowBegin = b == 0 ? 0 : b * pending->split.bandRows + 1;
        const int rowEnd = std::min(ii.height, (b + 1) * pending->split.bandRows) + 1;
        fillPhasePlaneRows(ii, ws.views, ws.phasePlanes, planeOctaves, rowBegin, rowEnd,
                           avx512Planes);
      }
      return;
    }
    t -= offsetTasks;
    if (t < planeTasks) {
      const RowBand& band = ws.planeBands[static_cast<std::size_t>(t)];
      FinishCount finish(planesDone);
      tablesReady();
      fillPhasePlaneRows(ii, ws.views, ws.phasePlanes, planeOctaves, band.rowBegin, band.rowEnd,
                         avx512Planes);
      return;
    }
    t -= planeTasks;
    if (t < responseTasks) {
      const RowBand& band = ws.responseBands[static_cast<std::size_t>(t)];
      const Layer& g = ws.layers[static_cast<std::size_t>(band.layer)];
      const auto o = static_cast<std::size_t>(octaveOf(band));
      FinishCount finish(responsesDone[o]);
      if (o == 0)
        tablesReady();
      else
        waitForCount(planesDone, planesTotal);
      computeResponseRows(ws.views[o], g, band.rowBegin, band.rowEnd, path,
                          ws.det.data() + g.offset, ws.traceSigns.data() + g.signOffset);
      return;
    }
    t -= responseTasks;
    const RowBand& band = ws.detectBands[static_cast<std::size_t>(t)];
    const int o = octaveOf(band);
    waitForCount(responsesDone[static_cast<std::size_t>(o)],
                 responseTotal[static_cast<std::size_t>(o)]);
    std::vector<Candidate>& found = ws.found[static_cast<std::size_t>(t)];
    found.clear();
    detectRows(ws.views[static_cast<std::size_t>(o)], ws, band.layer, o,
               band.layer % layersPerOctave, threshold, band.rowBegin, band.rowEnd, path, found);
    std::sort(found.begin(), found.end(), InOutputOrder{});
  });
  mergeSortedLists(ws.found, ws.detectBands.size(), out);
}

}  // namespace

void computeTables(const cv::Mat& grey, int threads, IntegralImage& integral, QuadImage& quads) {
  const TableBands split = prepareTables(grey, threads, integral, &quads);
  std::vector<std::uint32_t>& totals = workspace().bandTotals;
  parallelFor(split.bands, threads,
              [&](int b) { sumBandLocally(grey, integral, &quads, totals, split, b); });
  parallelFor(split.bands - 1, threads,
              [&](int t) { addBandOffset(integral, totals, split, t + 1); });
}

bool responsePathAvailable(ResponsePath path) {
#ifdef WAYMARK_SURF_HAVE_VECTOR_RESPONSES
  if (path == ResponsePath::kAvx2) return cpuHasAvx2();
  if (path == ResponsePath::kAvx512) return cpuHasAvx2() && cpuHasAvx512();
#endif
  return path == ResponsePath::kAutomatic || path == ResponsePath::kScalar;
}

void lastResponses(std::vector<std::vector<float>>& layers) {
  const DetectorWorkspace& ws = workspace();
  layers.clear();
  for (const Layer& g : ws.layers) {
    std::vector<float>& cells = layers.emplace_back();
    if (g.lazy) continue;
    for (int r = 0; r < g.computedRows; ++r) {
      const float* row =
          ws.det.data() + g.offset +
          static_cast<std::size_t>(g.margin + r) * static_cast<std::size_t>(g.gridCols) +
          static_cast<std::size_t>(g.margin);
      cells.insert(cells.end(), row, row + g.computedCols);
    }
  }
}

void detectCandidates(const IntegralImage& ii, const SurfParams& params, int threads,
                      std::vector<Candidate>& out, ResponsePath path) {
  detect(ii, params, threads, nullptr, path, out);
}

void detectCandidates(const cv::Mat& grey, const SurfParams& params, int threads,
                      IntegralImage& integral, QuadImage& quads, std::vector<Candidate>& out) {
  const PendingTables pending{&grey, &integral, &quads,
                              prepareTables(grey, threads, integral, &quads)};
  detect(integral, params, threads, &pending, ResponsePath::kAutomatic, out);
}

void detectCandidates(const cv::Mat& grey, const SurfParams& params, int threads,
                      IntegralImage& integral, std::vector<Candidate>& out) {
  const PendingTables pending{&grey, &integral, nullptr,
                              prepareTables(grey, threads, integral, nullptr)};
  detect(integral, params, threads, &pending, ResponsePath::kAutomatic, out);
}

}  // namespace waymark::surf
