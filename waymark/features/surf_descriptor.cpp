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
#include <limits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define WAYMARK_SURF_HAVE_AVX2_PATH 1
// The block planning serves only the vector paths: with their instruction
// set, floor and ceil are single instructions.
#define WAYMARK_SURF_PLANNING_TARGET __attribute__((target("avx2")))
#else
#define WAYMARK_SURF_PLANNING_TARGET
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
  // The columns whose first share goes to one cell: [begin, end). When
  // `carries`, column end - 1 also starts the next cell's sum with its
  // second share, `carry`.
  struct CellRun {
    int begin = 0, end = 0;
    bool carries = false;
    float carry = 0.0f;
  };
  int factor = -1;                    // n / 21 when that is an integer, else 0
  std::vector<ColumnShares> columns;  // per source column (and row)
  std::vector<RowShare> rows;         // every share in destination order
  std::vector<float> firstWeight;     // per source column: its first share's weight
  CellRun runs[kPatchSide];
};

// The columns as runs per cell. Every column's first share goes to the cell
// after the one before's, or to the same one; a second share goes to the
// next cell.
void makeCellRuns(AreaPlan& plan) {
  const int n = static_cast<int>(plan.columns.size());
  plan.firstWeight.resize(static_cast<std::size_t>(n));
  for (AreaPlan::CellRun& r : plan.runs) r = {};
  for (int j = 0; j < n; ++j) {
    const AreaPlan::ColumnShares& c = plan.columns[static_cast<std::size_t>(j)];
    const int cell = c.first.cell;
    CV_Assert(cell >= 0 && cell < kPatchSide);
    plan.firstWeight[static_cast<std::size_t>(j)] = c.first.weight;
    AreaPlan::CellRun& r = plan.runs[cell];
    if (r.end == 0) r.begin = j;
    CV_Assert(r.end == 0 || r.end == j);
    r.end = j + 1;
    if (c.second.cell >= 0) {
      CV_Assert(c.second.cell == cell + 1);
      r.carries = true;
      r.carry = c.second.weight;
    }
  }
  for (int k = 0; k < kPatchSide; ++k) {
    CV_Assert(plan.runs[k].end > plan.runs[k].begin);
    CV_Assert(k == 0 || plan.runs[k].begin == plan.runs[k - 1].end);
  }
}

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
    makeCellRuns(plan);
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
  makeCellRuns(plan);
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

// Exact window coordinates. Where every start + j * step of a row block is
// a double (no rounding in OpenCV's running sum), the coordinate of column
// j is the same double however it is formed, and the vector paths use that:
// inside the image they sample a first time cheaply from per-row and
// per-column parts in float, and form the coordinates in double only for
// the few columns whose value lies too close to a rounding tie (see
// FastSampler in surf_descriptor_block.inc).

// The exponent of v's last mantissa bit (v != 0): |v| is a multiple of
// 2^lastBitExponent(v).
inline int lastBitExponent(float v) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  const int biased = static_cast<int>((bits >> 23) & 0xFFu);
  return biased == 0 ? -149 : biased - 150;  // subnormals: 2^-149
}

// Whether start[l] + j * step is a double for every l < count and j < n:
// all these sums are multiples of the smallest last-bit among the operands
// and stay below 2^53 of it.
bool stepsAreExact(const float* start, int count, float step, int n) {
  int lowest = step != 0.0f ? lastBitExponent(step) : 0;
  float largest = 0.0f;
  for (int l = 0; l < count; ++l) {
    if (start[l] != 0.0f) lowest = std::min(lowest, lastBitExponent(start[l]));
    largest = std::max(largest, std::fabs(start[l]));
  }
  const double bound =
      static_cast<double>(largest) + static_cast<double>(n) * std::fabs(static_cast<double>(step));
  return bound < std::ldexp(1.0, 53 + lowest);
}

// Columns [lo, hi) of [0, n) where start + j * step (exact) lies in
// [low, high): an interval, as the coordinate is monotonic in j. perStep
// is 1 / step (any value when step is 0): the guess it gives may be a
// rounding off, which the column of slack on each side and the exact tests
// at the ends take up (a guess too narrow would only leave columns to the
// border sampler, which gives the same values).
WAYMARK_SURF_PLANNING_TARGET void columnsInside(double start, double step, double perStep,
                                                double low, double high, int n, int& lo, int& hi) {
  auto inside = [&](int j) {
    const double v = start + static_cast<double>(j) * step;
    return v >= low && v < high;
  };
  if (step == 0.0) {
    lo = 0;
    hi = inside(0) ? n : 0;
    return;
  }
  // A guess one column wider on each side, then exact tests at its ends.
  const double a = (low - start) * perStep, b = (high - start) * perStep;
  const double first = std::min(a, b), last = std::max(a, b);
  const double top = static_cast<double>(n);
  lo = static_cast<int>(std::clamp(std::ceil(first) - 1.0, 0.0, top));
  hi = static_cast<int>(std::clamp(std::floor(last) + 2.0, 0.0, top));
  while (lo < hi && !inside(lo)) ++lo;
  while (hi > lo && !inside(hi - 1)) --hi;
}

// Per column j of a window: floor(j * stepX) + floor(j * stepY) * width,
// and the fractions j * step - floor(j * step) rounded to float.
struct ColumnSteps {
  bool exact = false;                     // all the window's coordinates are exact
  double perStepX = 0.0, perStepY = 0.0;  // 1 / step (0 for a zero step)
  std::vector<int> whole;
  std::vector<float> fracX, fracY;
};

void makeColumnSteps(int n, float stepX, float stepY, int width, ColumnSteps& steps) {
  const auto count = static_cast<std::size_t>(n);
  steps.whole.resize(count);
  steps.fracX.resize(count);
  steps.fracY.resize(count);
  const auto sx = static_cast<double>(stepX), sy = static_cast<double>(stepY);
  for (std::size_t j = 0; j < count; ++j) {
    const double tx = static_cast<double>(j) * sx, ty = static_cast<double>(j) * sy;  // exact
    const double wx = std::floor(tx), wy = std::floor(ty);
    steps.whole[j] = static_cast<int>(wx) + static_cast<int>(wy) * width;
    steps.fracX[j] = static_cast<float>(tx - wx);
    steps.fracY[j] = static_cast<float>(ty - wy);
  }
}

// How far from the image's edges the fast columns keep: far more than the
// first sampling's coordinates can be off (about 1e-7), so that the pixel
// it reads is inside even where it rounds to the neighbouring one.
constexpr double kFastMargin = 1.0 / 1024.0;

// One row block of `lanes` rows: the columns [fastBegin, fastEnd) where
// every lane's coordinates are exact and lie inside the image by at least
// kFastMargin, and per lane the row start split into floor (as a pixel
// index, `base`) and float fraction (filled by the vector code, only where
// the block has such columns).
//
// When the lanes of a column lie on at most two neighbouring image rows
// (a window turned by about 90 or 270 degrees), the quads are read as two
// runs of 2 lanes words instead of one word per lane: from lane 0's index
// + runOffset and that + runStep.
struct BlockPlan {
  int fastBegin = 0, fastEnd = 0;
  bool runs = false;
  int runOffset = 0, runStep = 0;
  alignas(64) float fracX[kSpareRows];
  alignas(64) float fracY[kSpareRows];
  alignas(64) int base[kSpareRows];
};

WAYMARK_SURF_PLANNING_TARGET void planBlock(const QuadImage& img, const WindowGeometry& g,
                                            const ColumnSteps& steps, int row, int lanes,
                                            BlockPlan& b) {
  const float* rx = g.rowStartX + row;
  const float* ry = g.rowStartY + row;
  const float stepX = g.cs, stepY = -g.sn;
  b.fastBegin = b.fastEnd = 0;
  b.runs = false;
  if (!steps.exact &&
      (!stepsAreExact(rx, lanes, stepX, g.n) || !stepsAreExact(ry, lanes, stepY, g.n)))
    return;
  // Row starts are monotonic over the lanes, so the first and last lanes
  // bound the block.
  int lo = 0, hi = g.n;
  for (const int l : {0, lanes - 1}) {
    int a = 0, z = 0;
    columnsInside(rx[l], stepX, steps.perStepX, kFastMargin, img.width - 1 - kFastMargin, g.n, a,
                  z);
    lo = std::max(lo, a);
    hi = std::min(hi, z);
    columnsInside(ry[l], stepY, steps.perStepY, kFastMargin, img.height - 1 - kFastMargin, g.n, a,
                  z);
    lo = std::max(lo, a);
    hi = std::min(hi, z);
  }
  if (lo >= hi) return;
  b.fastBegin = lo;
  b.fastEnd = hi;
  // Every lane's column is lane 0's plus the difference of the row starts'
  // columns (the step per column is the same for all), and the first
  // sampling's floors are monotonic in the row start for a given column:
  // within 2 lanes - 1 columns on one side of lane 0's if the row starts
  // spread by at most 2 lanes - 2 (always: lanes - 1 rows of unit steps;
  // the floors of the first sampling can be one off where a coordinate
  // lies within about 1e-7 of an integer), and within one row below or
  // above if they spread by less than 1 - 2^-22 (the first sampling's
  // coordinates lie within 2^-23 of the exact ones, so their spread within
  // 2^-22 of the row starts'). A lane of the other row is then at least
  // width - 2 lanes + 1 words from the first run, outside it for a width of
  // at least 2 lanes.
  const double spreadX = static_cast<double>(rx[lanes - 1]) - static_cast<double>(rx[0]);
  const double spreadY = static_cast<double>(ry[lanes - 1]) - static_cast<double>(ry[0]);
  if (img.width >= 2 * lanes && std::fabs(spreadX) <= 2 * lanes - 2 &&
      std::fabs(spreadY) < 1.0 - std::ldexp(1.0, -22)) {
    b.runs = true;
    b.runOffset = spreadX >= 0.0 ? 0 : -(2 * lanes - 1);
    b.runStep = spreadY >= 0.0 ? img.width : -img.width;
  }
}

struct DescriptorWorkspace {
  std::vector<std::uint8_t> window;
  cv::Mat patch = cv::Mat(kPatchSide, kPatchSide, CV_8U);
  std::vector<float> rowStartX, rowStartY;
  std::vector<float> rowSums;       // per window row: its 21 horizontal area sums
  std::vector<AreaPlan> areaPlans;  // by window side; factor -1: not made yet
  AreaPlan largePlan;               // the last side above kCachedSides
  int largePlanSide = 0;
  ColumnSteps columnSteps;

  // A plan depends on the side alone, and the small sides, of the many
  // small keypoints, repeat: each is made once per thread (at most about
  // 1 MB). A larger window's n * n samples dwarf its plan.
  static constexpr int kCachedSides = 256;
  const AreaPlan& plan(int n) {
    if (n > kCachedSides) {
      if (largePlanSide != n) {
        makeAreaPlan(n, largePlan);
        largePlanSide = n;
      }
      return largePlan;
    }
    const auto side = static_cast<std::size_t>(n);
    if (areaPlans.size() <= side) areaPlans.resize(side + 1);
    AreaPlan& p = areaPlans[side];
    if (p.factor < 0) makeAreaPlan(n, p);
    return p;
  }
};

DescriptorWorkspace& workspace() {
  thread_local DescriptorWorkspace ws;
  return ws;
}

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

// One window pixel before its rounding to 8 bits: bilinear where the 2 x 2
// neighbourhood is inside the image (products with the pixel first, left to
// right, in float), else the nearest pixel with replicated borders.
inline float sampleValue(const QuadImage& img, double px, double py) {
  const int x0 = static_cast<int>(std::floor(px));
  const int y0 = static_cast<int>(std::floor(py));
  if (x0 >= 0 && x0 <= img.width - 2 && y0 >= 0 && y0 <= img.height - 2) {
    const auto fx = static_cast<float>(px - x0);
    const auto fy = static_cast<float>(py - y0);
    const std::uint32_t q = img.quad(x0, y0);
    return static_cast<float>(q & 0xFFu) * (1.0f - fx) * (1.0f - fy) +
           static_cast<float>((q >> 8) & 0xFFu) * fx * (1.0f - fy) +
           static_cast<float>((q >> 16) & 0xFFu) * (1.0f - fx) * fy +
           static_cast<float>(q >> 24) * fx * fy;
  }
  const int xi = clampInt(cvRound(px), 0, img.width - 1);
  const int yi = clampInt(cvRound(py), 0, img.height - 1);
  return static_cast<float>(img.pixel(xi, yi));
}

// The pixel rounded half to even.
inline std::uint8_t samplePixel(const QuadImage& img, double px, double py) {
  return cv::saturate_cast<std::uint8_t>(sampleValue(img, px, py));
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

bool cpuHasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                          __builtin_cpu_supports("avx512bw");
  return has;
}

// The vector operations of the window sampling for each instruction set;
// the sampling itself is in surf_descriptor_block.inc. A Double holds the
// lanes' positions in two halves. AVX-512 implies FMA, so contraction is
// switched off explicitly: every product must round on its own.
WAYMARK_BEGIN_UNFUSED_VECTOR_CODE

// A first sampling's value this close to a rounding tie (|v - round(v)|
// above it) is sampled again exactly (see FastSampler).
constexpr float kTieNear = 0.5f - 1.0f / 2048.0f;

namespace avx2 {
#define WAYMARK_SURF_LANES_TARGET __attribute__((target("avx2")))

struct Lanes {
  static constexpr int kCount = 8;
  using Float = __m256;
  using Int = __m256i;
  using Mask = __m256i;  // all ones in the lanes that pass
  struct Double {
    __m256d lo, hi;
  };

  WAYMARK_SURF_LANES_TARGET static Float zeroFloat() { return _mm256_setzero_ps(); }
  WAYMARK_SURF_LANES_TARGET static Float splat(float v) { return _mm256_set1_ps(v); }
  WAYMARK_SURF_LANES_TARGET static Int splat(int v) { return _mm256_set1_epi32(v); }
  WAYMARK_SURF_LANES_TARGET static Double splat(double v) {
    return {_mm256_set1_pd(v), _mm256_set1_pd(v)};
  }
  WAYMARK_SURF_LANES_TARGET static Double widen(const float* p) {
    return {_mm256_cvtps_pd(_mm_loadu_ps(p)), _mm256_cvtps_pd(_mm_loadu_ps(p + 4))};
  }
  WAYMARK_SURF_LANES_TARGET static void store(float* p, Float v) { _mm256_store_ps(p, v); }
  WAYMARK_SURF_LANES_TARGET static void store(int* p, Int v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
  }
  WAYMARK_SURF_LANES_TARGET static Float load(const float* p) { return _mm256_loadu_ps(p); }
  WAYMARK_SURF_LANES_TARGET static Int load(const int* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }

  WAYMARK_SURF_LANES_TARGET static Float add(Float a, Float b) { return _mm256_add_ps(a, b); }
  WAYMARK_SURF_LANES_TARGET static Float sub(Float a, Float b) { return _mm256_sub_ps(a, b); }
  WAYMARK_SURF_LANES_TARGET static Float mul(Float a, Float b) { return _mm256_mul_ps(a, b); }
  WAYMARK_SURF_LANES_TARGET static Int add(Int a, Int b) { return _mm256_add_epi32(a, b); }
  WAYMARK_SURF_LANES_TARGET static Int mul(Int a, Int b) { return _mm256_mullo_epi32(a, b); }
  WAYMARK_SURF_LANES_TARGET static Int min(Int a, Int b) { return _mm256_min_epi32(a, b); }
  WAYMARK_SURF_LANES_TARGET static Int max(Int a, Int b) { return _mm256_max_epi32(a, b); }
  WAYMARK_SURF_LANES_TARGET static Double add(Double a, Double b) {
    return {_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)};
  }
  WAYMARK_SURF_LANES_TARGET static Double sub(Double a, Double b) {
    return {_mm256_sub_pd(a.lo, b.lo), _mm256_sub_pd(a.hi, b.hi)};
  }
  WAYMARK_SURF_LANES_TARGET static Double mul(Double a, Double b) {
    return {_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)};
  }

  WAYMARK_SURF_LANES_TARGET static Float toFloat(Int v) { return _mm256_cvtepi32_ps(v); }
  // Current rounding mode: half to even.
  WAYMARK_SURF_LANES_TARGET static Int roundToInt(Double v) {
    return _mm256_set_m128i(_mm256_cvtpd_epi32(v.hi), _mm256_cvtpd_epi32(v.lo));
  }
  WAYMARK_SURF_LANES_TARGET static Float roundHalfEven(Float v) {
    return _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
  // floor(p) as integers and p - floor(p) (exact in double) rounded to float.
  WAYMARK_SURF_LANES_TARGET static void floorSplit(Double p, Int& whole, Float& fraction) {
    const __m256d lo = _mm256_floor_pd(p.lo), hi = _mm256_floor_pd(p.hi);
    whole = _mm256_set_m128i(_mm256_cvttpd_epi32(hi), _mm256_cvttpd_epi32(lo));
    fraction = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_sub_pd(p.hi, hi)),
                               _mm256_cvtpd_ps(_mm256_sub_pd(p.lo, lo)));
  }
  // Either part of floorSplit alone.
  WAYMARK_SURF_LANES_TARGET static Int floorOf(Double p) {
    return _mm256_set_m128i(_mm256_cvttpd_epi32(_mm256_floor_pd(p.hi)),
                            _mm256_cvttpd_epi32(_mm256_floor_pd(p.lo)));
  }
  WAYMARK_SURF_LANES_TARGET static Float fractionOf(Double p) {
    return _mm256_set_m128(_mm256_cvtpd_ps(_mm256_sub_pd(p.hi, _mm256_floor_pd(p.hi))),
                           _mm256_cvtpd_ps(_mm256_sub_pd(p.lo, _mm256_floor_pd(p.lo))));
  }
  template <int kByte>
  WAYMARK_SURF_LANES_TARGET static Float byteAsFloat(Int q) {
    if (kByte == 0) return _mm256_cvtepi32_ps(_mm256_and_si256(q, _mm256_set1_epi32(0xFF)));
    if (kByte == 3) return _mm256_cvtepi32_ps(_mm256_srli_epi32(q, 24));
    // Byte kByte of each word moved to its low byte, the others zeroed
    // (byte indices count within each 16-byte lane).
    const int k = kByte | ~0xFF;
    return _mm256_cvtepi32_ps(_mm256_shuffle_epi8(
        q, _mm256_setr_epi32(k, k + 4, k + 8, k + 12, k, k + 4, k + 8, k + 12)));
  }

  // Lanes with x outside [0, maxX] or y outside [0, maxY].
  WAYMARK_SURF_LANES_TARGET static Mask outsideBox(Int x, Int y, Int maxX, Int maxY) {
    const Int zero = _mm256_setzero_si256();
    return _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpgt_epi32(zero, x), _mm256_cmpgt_epi32(x, maxX)),
        _mm256_or_si256(_mm256_cmpgt_epi32(zero, y), _mm256_cmpgt_epi32(y, maxY)));
  }
  WAYMARK_SURF_LANES_TARGET static bool any(Mask m) { return !_mm256_testz_si256(m, m); }
  WAYMARK_SURF_LANES_TARGET static bool all(Mask m) {
    return _mm256_testc_si256(m, _mm256_set1_epi32(-1)) != 0;
  }
  WAYMARK_SURF_LANES_TARGET static Int select(Mask m, Int ifSet, Int otherwise) {
    return _mm256_blendv_epi8(otherwise, ifSet, m);
  }
  WAYMARK_SURF_LANES_TARGET static Float select(Mask m, Float ifSet, Float otherwise) {
    return _mm256_blendv_ps(otherwise, ifSet, _mm256_castsi256_ps(m));
  }
  // Lanes with v >= t.
  WAYMARK_SURF_LANES_TARGET static Mask atLeast(Float v, Float t) {
    return _mm256_castps_si256(_mm256_cmp_ps(v, t, _CMP_GE_OQ));
  }
  // a - b in the lanes of m, a in the others.
  WAYMARK_SURF_LANES_TARGET static Float subWhere(Mask m, Float a, Float b) {
    return _mm256_sub_ps(a, _mm256_and_ps(_mm256_castsi256_ps(m), b));
  }
  // x0 + a * dx, two roundings.
  WAYMARK_SURF_LANES_TARGET static Float lerp(Float a, Float x0, Float dx) {
    return _mm256_add_ps(x0, _mm256_mul_ps(a, dx));
  }
  // A quad's bytes as p0 = byte 0, d01 = byte 1 - byte 0, p2 = byte 2 and
  // d23 = byte 3 - byte 2.
  WAYMARK_SURF_LANES_TARGET static void splitQuad(Int q, Float& p0, Float& d01, Float& p2,
                                                  Float& d23) {
    const Int low = _mm256_set1_epi32(0xFF);
    const Int b0 = _mm256_and_si256(q, low), b1 = _mm256_and_si256(_mm256_srli_epi32(q, 8), low);
    const Int b2 = _mm256_and_si256(_mm256_srli_epi32(q, 16), low), b3 = _mm256_srli_epi32(q, 24);
    p0 = _mm256_cvtepi32_ps(b0);
    d01 = _mm256_cvtepi32_ps(_mm256_sub_epi32(b1, b0));
    p2 = _mm256_cvtepi32_ps(b2);
    d23 = _mm256_cvtepi32_ps(_mm256_sub_epi32(b3, b2));
  }
  // v rounded half to even into `rounded`; whether a lane's v lies within
  // 2^-11 of a tie k + 1/2 (or on one).
  WAYMARK_SURF_LANES_TARGET static bool nearTie(Float v, Float& rounded) {
    rounded = roundHalfEven(v);
    const Float off = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(v, rounded));
    return _mm256_movemask_ps(_mm256_cmp_ps(off, _mm256_set1_ps(kTieNear), _CMP_GT_OQ)) != 0;
  }
  // a + b in the lanes of m, a in the others.
  WAYMARK_SURF_LANES_TARGET static Int addWhere(Mask m, Int a, Int b) {
    return _mm256_add_epi32(a, _mm256_and_si256(m, b));
  }
  // base[index] in every lane; `skip` lanes load index 0 instead. Scalar
  // loads beat the gather instruction here on the CPUs we run on.
  WAYMARK_SURF_LANES_TARGET static Int loadQuads(const int* base, Int index, Mask skip) {
    alignas(32) int at[kCount];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), _mm256_andnot_si256(skip, index));
    return _mm256_setr_epi32(base[at[0]], base[at[1]], base[at[2]], base[at[3]], base[at[4]],
                             base[at[5]], base[at[6]], base[at[7]]);
  }
  // Words from [0, 16) of a run from its two halves (the permutes take
  // the low 3 bits).
  WAYMARK_SURF_LANES_TARGET static Int pickFromRun(const int* run, Int from) {
    const Int low = _mm256_permutevar8x32_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run)), from);
    const Int high = _mm256_permutevar8x32_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run + kCount)), from);
    return _mm256_blendv_epi8(low, high, _mm256_cmpgt_epi32(from, _mm256_set1_epi32(kCount - 1)));
  }
  // base[index] where every index lies in [a, a + 16) or [b, b + 16).
  WAYMARK_SURF_LANES_TARGET static Int loadQuadRuns(const int* base, Int index, int a, int b) {
    const Int fromA = _mm256_sub_epi32(index, _mm256_set1_epi32(a));
    const Int fromB = _mm256_sub_epi32(index, _mm256_set1_epi32(b));
    const Int inA =
        _mm256_cmpeq_epi32(_mm256_min_epu32(fromA, _mm256_set1_epi32(2 * kCount - 1)), fromA);
    return _mm256_blendv_epi8(pickFromRun(base + b, fromB), pickFromRun(base + a, fromA), inA);
  }
  WAYMARK_SURF_LANES_TARGET static int first(Int v) {
    return _mm_cvtsi128_si32(_mm256_castsi256_si128(v));
  }
  WAYMARK_SURF_LANES_TARGET static Int gatherQuads(const int* base, Int index) {
    alignas(32) int at[kCount];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), index);
    return _mm256_setr_epi32(base[at[0]], base[at[1]], base[at[2]], base[at[3]], base[at[4]],
                             base[at[5]], base[at[6]], base[at[7]]);
  }
  // The low byte of base[index] in the `only` lanes, 0 in the others.
  WAYMARK_SURF_LANES_TARGET static Int gatherLowBytes(const int* base, Int index, Mask only) {
    const Int zero = _mm256_setzero_si256();
    return _mm256_and_si256(_mm256_mask_i32gather_epi32(zero, base, index, only, 4),
                            _mm256_set1_epi32(0xFF));
  }
  // The first sums of storeRows (in surf_descriptor_block.inc) that have a
  // faster way into rows than lane by lane: none here.
  WAYMARK_SURF_LANES_TARGET static int storeFirstRows(const Float*, float*) { return 0; }
};

#include "waymark/features/surf_descriptor_block.inc"
#undef WAYMARK_SURF_LANES_TARGET
}  // namespace avx2

namespace avx512 {
#define WAYMARK_SURF_LANES_TARGET __attribute__((target("avx512f,avx512dq,avx512bw")))

struct Lanes {
  static constexpr int kCount = 16;
  using Float = __m512;
  using Int = __m512i;
  using Mask = __mmask16;  // one bit per lane that passes
  struct Double {
    __m512d lo, hi;
  };
  static constexpr int kDown = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;

  WAYMARK_SURF_LANES_TARGET static Int join(__m256i lo, __m256i hi) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
  }
  WAYMARK_SURF_LANES_TARGET static Float join(__m256 lo, __m256 hi) {
    return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
  }

  WAYMARK_SURF_LANES_TARGET static Float zeroFloat() { return _mm512_setzero_ps(); }
  WAYMARK_SURF_LANES_TARGET static Float splat(float v) { return _mm512_set1_ps(v); }
  WAYMARK_SURF_LANES_TARGET static Int splat(int v) { return _mm512_set1_epi32(v); }
  WAYMARK_SURF_LANES_TARGET static Double splat(double v) {
    return {_mm512_set1_pd(v), _mm512_set1_pd(v)};
  }
  WAYMARK_SURF_LANES_TARGET static Double widen(const float* p) {
    return {_mm512_cvtps_pd(_mm256_loadu_ps(p)), _mm512_cvtps_pd(_mm256_loadu_ps(p + 8))};
  }
  WAYMARK_SURF_LANES_TARGET static void store(float* p, Float v) { _mm512_store_ps(p, v); }
  WAYMARK_SURF_LANES_TARGET static void store(int* p, Int v) { _mm512_store_si512(p, v); }
  WAYMARK_SURF_LANES_TARGET static Float load(const float* p) { return _mm512_loadu_ps(p); }
  WAYMARK_SURF_LANES_TARGET static Int load(const int* p) { return _mm512_loadu_si512(p); }

  WAYMARK_SURF_LANES_TARGET static Float add(Float a, Float b) { return _mm512_add_ps(a, b); }
  WAYMARK_SURF_LANES_TARGET static Float sub(Float a, Float b) { return _mm512_sub_ps(a, b); }
  WAYMARK_SURF_LANES_TARGET static Float mul(Float a, Float b) { return _mm512_mul_ps(a, b); }
  WAYMARK_SURF_LANES_TARGET static Int add(Int a, Int b) { return _mm512_add_epi32(a, b); }
  WAYMARK_SURF_LANES_TARGET static Int mul(Int a, Int b) { return _mm512_mullo_epi32(a, b); }
  WAYMARK_SURF_LANES_TARGET static Int min(Int a, Int b) { return _mm512_min_epi32(a, b); }
  WAYMARK_SURF_LANES_TARGET static Int max(Int a, Int b) { return _mm512_max_epi32(a, b); }
  WAYMARK_SURF_LANES_TARGET static Double add(Double a, Double b) {
    return {_mm512_add_pd(a.lo, b.lo), _mm512_add_pd(a.hi, b.hi)};
  }
  WAYMARK_SURF_LANES_TARGET static Double sub(Double a, Double b) {
    return {_mm512_sub_pd(a.lo, b.lo), _mm512_sub_pd(a.hi, b.hi)};
  }
  WAYMARK_SURF_LANES_TARGET static Double mul(Double a, Double b) {
    return {_mm512_mul_pd(a.lo, b.lo), _mm512_mul_pd(a.hi, b.hi)};
  }

  WAYMARK_SURF_LANES_TARGET static Float toFloat(Int v) { return _mm512_cvtepi32_ps(v); }
  // Current rounding mode: half to even.
  WAYMARK_SURF_LANES_TARGET static Int roundToInt(Double v) {
    return join(_mm512_cvtpd_epi32(v.lo), _mm512_cvtpd_epi32(v.hi));
  }
  WAYMARK_SURF_LANES_TARGET static Float roundHalfEven(Float v) {
    return _mm512_roundscale_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
  // Floor straight to int with embedded rounding; VREDUCEPD gives the exact
  // p - floor(p).
  WAYMARK_SURF_LANES_TARGET static Int floorOf(Double p) {
    return join(_mm512_cvt_roundpd_epi32(p.lo, kDown), _mm512_cvt_roundpd_epi32(p.hi, kDown));
  }
  WAYMARK_SURF_LANES_TARGET static Float fractionOf(Double p) {
    return join(_mm512_cvtpd_ps(_mm512_reduce_pd(p.lo, kDown)),
                _mm512_cvtpd_ps(_mm512_reduce_pd(p.hi, kDown)));
  }
  WAYMARK_SURF_LANES_TARGET static void floorSplit(Double p, Int& whole, Float& fraction) {
    whole = floorOf(p);
    fraction = fractionOf(p);
  }
  template <int kByte>
  WAYMARK_SURF_LANES_TARGET static Float byteAsFloat(Int q) {
    const Int shifted = kByte == 0 ? q : _mm512_srli_epi32(q, 8 * kByte);
    return _mm512_cvtepi32_ps(kByte == 3 ? shifted
                                         : _mm512_and_si512(shifted, _mm512_set1_epi32(0xFF)));
  }

  WAYMARK_SURF_LANES_TARGET static Mask outsideBox(Int x, Int y, Int maxX, Int maxY) {
    const Int zero = _mm512_setzero_si512();
    return static_cast<Mask>(_mm512_cmpgt_epi32_mask(zero, x) | _mm512_cmpgt_epi32_mask(x, maxX) |
                             _mm512_cmpgt_epi32_mask(zero, y) | _mm512_cmpgt_epi32_mask(y, maxY));
  }
  WAYMARK_SURF_LANES_TARGET static bool any(Mask m) { return m != 0; }
  WAYMARK_SURF_LANES_TARGET static bool all(Mask m) { return m == 0xFFFF; }
  WAYMARK_SURF_LANES_TARGET static Int select(Mask m, Int ifSet, Int otherwise) {
    return _mm512_mask_blend_epi32(m, otherwise, ifSet);
  }
  WAYMARK_SURF_LANES_TARGET static Float select(Mask m, Float ifSet, Float otherwise) {
    return _mm512_mask_blend_ps(m, otherwise, ifSet);
  }
  WAYMARK_SURF_LANES_TARGET static Mask atLeast(Float v, Float t) {
    return _mm512_cmp_ps_mask(v, t, _CMP_GE_OQ);
  }
  WAYMARK_SURF_LANES_TARGET static Float subWhere(Mask m, Float a, Float b) {
    return _mm512_mask_sub_ps(a, m, a, b);
  }
  // x0 + a * dx, one rounding.
  WAYMARK_SURF_LANES_TARGET static Float lerp(Float a, Float x0, Float dx) {
    return _mm512_fmadd_ps(a, dx, x0);
  }
  // Bytes 1 and 2 of each word moved to its low byte by one shuffle each
  // (byte indices count within each 16-byte lane; an index with its top
  // bit set gives a zero byte).
  WAYMARK_SURF_LANES_TARGET static void splitQuad(Int q, Float& p0, Float& d01, Float& p2,
                                                  Float& d23) {
    const auto k = [](unsigned byte) { return static_cast<int>(0x80808000u | byte); };
    const Int toLow1 = _mm512_set4_epi32(k(13), k(9), k(5), k(1));
    const Int toLow2 = _mm512_set4_epi32(k(14), k(10), k(6), k(2));
    const Int b0 = _mm512_and_si512(q, _mm512_set1_epi32(0xFF));
    const Int b1 = _mm512_shuffle_epi8(q, toLow1);
    const Int b2 = _mm512_shuffle_epi8(q, toLow2);
    const Int b3 = _mm512_srli_epi32(q, 24);
    p0 = _mm512_cvtepi32_ps(b0);
    d01 = _mm512_cvtepi32_ps(_mm512_sub_epi32(b1, b0));
    p2 = _mm512_cvtepi32_ps(b2);
    d23 = _mm512_cvtepi32_ps(_mm512_sub_epi32(b3, b2));
  }
  WAYMARK_SURF_LANES_TARGET static bool nearTie(Float v, Float& rounded) {
    rounded = roundHalfEven(v);
    const Float off = _mm512_abs_ps(_mm512_sub_ps(v, rounded));
    return _mm512_cmp_ps_mask(off, _mm512_set1_ps(kTieNear), _CMP_GT_OQ) != 0;
  }
  WAYMARK_SURF_LANES_TARGET static Int addWhere(Mask m, Int a, Int b) {
    return _mm512_mask_add_epi32(a, m, a, b);
  }
  // base[index] in every lane; `skip` lanes are 0.
  WAYMARK_SURF_LANES_TARGET static Int loadQuads(const int* base, Int index, Mask skip) {
    return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), static_cast<Mask>(~skip), index,
                                       base, 4);
  }
  WAYMARK_SURF_LANES_TARGET static Int gatherQuads(const int* base, Int index) {
    return _mm512_i32gather_epi32(index, base, 4);
  }
  // base[index] where every index lies in [a, a + 32) or [b, b + 32).
  WAYMARK_SURF_LANES_TARGET static Int loadQuadRuns(const int* base, Int index, int a, int b) {
    const Int fromA = _mm512_sub_epi32(index, _mm512_set1_epi32(a));
    const Int fromB = _mm512_sub_epi32(index, _mm512_set1_epi32(b));
    const Mask inB = _mm512_cmpgt_epu32_mask(fromA, _mm512_set1_epi32(2 * kCount - 1));
    const Int qa = _mm512_permutex2var_epi32(_mm512_loadu_si512(base + a), fromA,
                                             _mm512_loadu_si512(base + a + kCount));
    const Int qb = _mm512_permutex2var_epi32(_mm512_loadu_si512(base + b), fromB,
                                             _mm512_loadu_si512(base + b + kCount));
    return _mm512_mask_blend_epi32(inB, qa, qb);
  }
  WAYMARK_SURF_LANES_TARGET static int first(Int v) {
    return _mm_cvtsi128_si32(_mm512_castsi512_si128(v));
  }
  WAYMARK_SURF_LANES_TARGET static Int gatherLowBytes(const int* base, Int index, Mask only) {
    return _mm512_and_si512(
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), only, index, base, 4),
        _mm512_set1_epi32(0xFF));
  }
  // The first 16 sums of storeRows (in surf_descriptor_block.inc) by a
  // 16 x 16 transpose in registers; returns how many it stored.
  WAYMARK_SURF_LANES_TARGET static int storeFirstRows(const Float* sums, float* rows) {
    __m512 r[kCount], t[kCount];
    for (int i = 0; i < kCount; i += 2) {
      t[i] = _mm512_unpacklo_ps(sums[i], sums[i + 1]);
      t[i + 1] = _mm512_unpackhi_ps(sums[i], sums[i + 1]);
    }
    for (int i = 0; i < kCount; i += 4) {
      r[i] = _mm512_shuffle_ps(t[i], t[i + 2], 0x44);
      r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], 0xEE);
      r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0x44);
      r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
    }
    for (int i = 0; i < 4; ++i) {
      t[i] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0x88);
      t[i + 4] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0xDD);
      t[i + 8] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0x88);
      t[i + 12] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0xDD);
    }
    for (int i = 0; i < 8; ++i) {
      _mm512_storeu_ps(rows + static_cast<std::ptrdiff_t>(i) * kPatchSide,
                       _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88));
      _mm512_storeu_ps(rows + static_cast<std::ptrdiff_t>(i + 8) * kPatchSide,
                       _mm512_shuffle_f32x4(t[i], t[i + 8], 0xDD));
    }
    return kCount;
  }
};

// makeColumnSteps and stepsAreExact, 8 columns or 16 row starts at a time
// (the same values).
WAYMARK_SURF_LANES_TARGET void makeColumnSteps(int n, float stepX, float stepY, int width,
                                               ColumnSteps& steps) {
  const auto count = static_cast<std::size_t>(n);
  steps.whole.resize(count);
  steps.fracX.resize(count);
  steps.fracY.resize(count);
  const Lanes::Double sx = Lanes::splat(static_cast<double>(stepX));
  const Lanes::Double sy = Lanes::splat(static_cast<double>(stepY));
  const __m256i firstEight = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int j = 0; j < n; j += Lanes::kCount) {
    const auto only =
        static_cast<__mmask16>(n - j >= Lanes::kCount ? 0xFFFF : (1u << (n - j)) - 1u);
    const __m256i lo = _mm256_add_epi32(_mm256_set1_epi32(j), firstEight);
    const __m256i hi = _mm256_add_epi32(lo, _mm256_set1_epi32(8));
    const Lanes::Double at = {_mm512_cvtepi32_pd(lo), _mm512_cvtepi32_pd(hi)};
    Lanes::Int wx, wy;
    Lanes::Float fx, fy;
    Lanes::floorSplit(Lanes::mul(at, sx), wx, fx);  // the products are exact
    Lanes::floorSplit(Lanes::mul(at, sy), wy, fy);
    _mm512_mask_storeu_epi32(steps.whole.data() + j, only,
                             Lanes::add(wx, Lanes::mul(wy, Lanes::splat(width))));
    _mm512_mask_storeu_ps(steps.fracX.data() + j, only, fx);
    _mm512_mask_storeu_ps(steps.fracY.data() + j, only, fy);
  }
}

WAYMARK_SURF_LANES_TARGET bool stepsAreExact(const float* start, int count, float step, int n) {
  __m512i lowest = _mm512_set1_epi32(step != 0.0f ? lastBitExponent(step) : 0);
  __m512 largest = _mm512_setzero_ps();
  const __m512i exponent = _mm512_set1_epi32(0xFF);
  for (int l = 0; l < count; l += Lanes::kCount) {
    const auto only =
        static_cast<__mmask16>(count - l >= Lanes::kCount ? 0xFFFF : (1u << (count - l)) - 1u);
    const __m512 v = _mm512_maskz_loadu_ps(only, start + l);
    const __m512i biased =
        _mm512_and_si512(_mm512_srli_epi32(_mm512_castps_si512(v), 23), exponent);
    const __m512i last = _mm512_mask_blend_epi32(
        _mm512_cmpeq_epi32_mask(biased, _mm512_setzero_si512()),
        _mm512_sub_epi32(biased, _mm512_set1_epi32(150)), _mm512_set1_epi32(-149));
    const __mmask16 nonzero = _mm512_mask_cmp_ps_mask(only, v, _mm512_setzero_ps(), _CMP_NEQ_UQ);
    lowest = _mm512_mask_min_epi32(lowest, nonzero, lowest, last);
    largest = _mm512_max_ps(largest, _mm512_abs_ps(v));
  }
  const int low = _mm512_reduce_min_epi32(lowest);
  const float high = _mm512_reduce_max_ps(largest);
  const double bound =
      static_cast<double>(high) + static_cast<double>(n) * std::fabs(static_cast<double>(step));
  return bound < std::ldexp(1.0, 53 + low);
}

#include "waymark/features/surf_descriptor_block.inc"

// poolGradients with the four cells of a patch row band in one vector: per
// patch row, step k adds the terms of columns k, 5 + k, 10 + k and 15 + k,
// so every cell still sums its terms in raster order.
WAYMARK_SURF_LANES_TARGET void poolGradients(const cv::Mat& patch, float* desc) {
  // The patch rows and weight rows padded to whole vectors.
  // (One spare row: the last row's shifted load reads a byte past it.)
  alignas(64) std::uint8_t rows[kPatchSide + 1][32] = {};
  for (int i = 0; i < kPatchSide; ++i) std::memcpy(rows[i], patch.ptr<std::uint8_t>(i), kPatchSide);
  struct PaddedWeights {
    alignas(64) float row[kPatch][32];
  };
  static const PaddedWeights padded = [] {
    PaddedWeights p{};
    const std::vector<float>& g = gradientWeights();
    for (int i = 0; i < kPatch; ++i)
      std::copy_n(g.data() + static_cast<std::ptrdiff_t>(i) * kPatch, kPatch, p.row[i]);
    return p;
  }();
  const auto& weights = padded.row;
  auto pixels = [&](int i, int j) {
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i] + j)));
  };
  // Lane 4 q + c of step k takes column 5 q + k: dx for c = 0 and 2, dy for
  // 1 and 3, their sizes for 2 and 3.
  const __m512i columns = _mm512_setr_epi32(0, 0, 0, 0, 5, 5, 5, 5, 10, 10, 10, 10, 15, 15, 15, 15);
  constexpr __mmask16 kDy = 0xAAAA, kSize = 0xCCCC;
  __m512 cells = _mm512_setzero_ps();
  for (int i = 0; i < kPatch; ++i) {
    __m512 dx[2], dy[2];  // columns 0..15 and 16..19
    for (int half = 0; half < 2; ++half) {
      const int j = 16 * half;
      const __m512i a0 = pixels(i, j), a1 = pixels(i, j + 1);
      const __m512i b0 = pixels(i + 1, j), b1 = pixels(i + 1, j + 1);
      const __m512 w = _mm512_load_ps(weights[i] + j);
      dx[half] = _mm512_mul_ps(
          _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_sub_epi32(a1, a0), _mm512_sub_epi32(b1, b0))),
          w);
      dy[half] = _mm512_mul_ps(
          _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_sub_epi32(b0, a0), _mm512_sub_epi32(b1, a1))),
          w);
    }
    for (int k = 0; k < 5; ++k) {
      const __m512i at = _mm512_add_epi32(columns, _mm512_set1_epi32(k));
      __m512 terms = _mm512_mask_blend_ps(kDy, _mm512_permutex2var_ps(dx[0], at, dx[1]),
                                          _mm512_permutex2var_ps(dy[0], at, dy[1]));
      terms = _mm512_mask_abs_ps(terms, kSize, terms);
      cells = _mm512_add_ps(cells, terms);
    }
    if (i % 5 == 4) {
      _mm512_storeu_ps(desc + 16 * (i / 5), cells);
      cells = _mm512_setzero_ps();
    }
  }
}

// shrinkRows with a destination row's 21 sums in two vectors (16 + 5).
WAYMARK_SURF_LANES_TARGET void shrinkRows(const AreaPlan& plan, const float* rowSums,
                                          cv::Mat& patch) {
  constexpr __mmask16 kTail = (1u << (kPatchSide - 16)) - 1u;
  __m512 lo = _mm512_setzero_ps(), hi = _mm512_setzero_ps();
  auto emit = [&patch](int cell, __m512i a, __m512i b) {
    // Rounded sums, saturated to 8 bits.
    alignas(64) std::uint8_t bytes[32];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), _mm512_cvtusepi32_epi8(a));
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes + 16), _mm512_cvtusepi32_epi8(b));
    std::memcpy(patch.ptr<std::uint8_t>(cell), bytes, kPatchSide);
  };
  const __m512i zero = _mm512_setzero_si512();
  auto rounded = [&zero](__m512 v) {
    return _mm512_max_epi32(_mm512_cvtps_epi32(v), zero);  // half to even, as cvRound
  };
  if (plan.factor > 0) {
    // Integer factor: exact integer sums (in float), rounded like cv::resize.
    const float scale = 1.0f / static_cast<float>(plan.factor * plan.factor);
    auto emitSums = [&](int cell) {
      const __m512i a = _mm512_cvttps_epi32(lo), b = _mm512_cvttps_epi32(hi);
      if (plan.factor == 2) {
        const __m512i two = _mm512_set1_epi32(2);
        emit(cell, _mm512_srai_epi32(_mm512_add_epi32(a, two), 2),
             _mm512_srai_epi32(_mm512_add_epi32(b, two), 2));
      } else {
        const __m512 sv = _mm512_set1_ps(scale);
        emit(cell, rounded(_mm512_mul_ps(_mm512_cvtepi32_ps(a), sv)),
             rounded(_mm512_mul_ps(_mm512_cvtepi32_ps(b), sv)));
      }
      lo = hi = _mm512_setzero_ps();
    };
    int prev = 0;
    for (const AreaPlan::RowShare& r : plan.rows) {
      if (r.cell != prev) {
        emitSums(prev);
        prev = r.cell;
      }
      const float* row = rowSums + static_cast<std::ptrdiff_t>(r.source) * kPatchSide;
      lo = _mm512_add_ps(lo, _mm512_loadu_ps(row));
      hi = _mm512_add_ps(hi, _mm512_maskz_loadu_ps(kTail, row + 16));
    }
    emitSums(prev);
    return;
  }
  int prev = plan.rows.front().cell;
  for (const AreaPlan::RowShare& r : plan.rows) {
    const float* row = rowSums + static_cast<std::ptrdiff_t>(r.source) * kPatchSide;
    const __m512 w = _mm512_set1_ps(r.weight);
    const __m512 a = _mm512_mul_ps(w, _mm512_loadu_ps(row));
    const __m512 b = _mm512_mul_ps(w, _mm512_maskz_loadu_ps(kTail, row + 16));
    if (r.cell != prev) {
      emit(prev, rounded(lo), rounded(hi));
      lo = a;
      hi = b;
      prev = r.cell;
    } else {
      lo = _mm512_add_ps(lo, a);
      hi = _mm512_add_ps(hi, b);
    }
  }
  emit(prev, rounded(lo), rounded(hi));
}

#undef WAYMARK_SURF_LANES_TARGET
}  // namespace avx512

WAYMARK_END_UNFUSED_VECTOR_CODE

// The window's column tables, by AVX-512 where `wide` (the same values).
void prepareColumnSteps(const QuadImage& img, const WindowGeometry& g, bool wide,
                        ColumnSteps& steps) {
  const float stepX = g.cs, stepY = -g.sn;
  if (wide) {
    avx512::makeColumnSteps(g.n, stepX, stepY, img.width, steps);
    steps.exact = avx512::stepsAreExact(g.rowStartX, g.n, stepX, g.n) &&
                  avx512::stepsAreExact(g.rowStartY, g.n, stepY, g.n);
  } else {
    makeColumnSteps(g.n, stepX, stepY, img.width, steps);
    steps.exact =
        stepsAreExact(g.rowStartX, g.n, stepX, g.n) && stepsAreExact(g.rowStartY, g.n, stepY, g.n);
  }
  steps.perStepX = stepX != 0.0f ? 1.0 / static_cast<double>(stepX) : 0.0;
  steps.perStepY = stepY != 0.0f ? 1.0 / static_cast<double>(stepY) : 0.0;
}

void vectorPatch(const QuadImage& img, const WindowGeometry& g, DescriptorWorkspace& ws,
                 int rowsPerBlock) {
  const AreaPlan& plan = ws.plan(g.n);
  prepareColumnSteps(img, g, rowsPerBlock == avx512::Lanes::kCount, ws.columnSteps);
  const int blocks = (g.n + rowsPerBlock - 1) / rowsPerBlock;
  ws.rowSums.resize(static_cast<std::size_t>(blocks * rowsPerBlock) * kPatchSide);
  for (int b = 0; b < blocks; ++b) {
    const int row = rowsPerBlock * b;
    float* sums = ws.rowSums.data() + static_cast<std::ptrdiff_t>(row) * kPatchSide;
    // A last block of at most 8 rows takes the 8-lane kernel.
    if (rowsPerBlock == avx512::Lanes::kCount && g.n - row > avx2::Lanes::kCount)
      avx512::sampleRowBlock(img, plan, g, ws.columnSteps, row, sums);
    else
      avx2::sampleRowBlock(img, plan, g, ws.columnSteps, row, sums);
  }
  if (rowsPerBlock == avx512::Lanes::kCount)
    avx512::shrinkRows(plan, ws.rowSums.data(), ws.patch);
  else
    shrinkRows(plan, ws.rowSums.data(), ws.patch);
}
#endif

}  // namespace

void sizeQuads(const cv::Mat& grey, QuadImage& out) {
  out.width = grey.cols;
  out.height = grey.rows;
  out.quads.resize(static_cast<std::size_t>(grey.cols) * static_cast<std::size_t>(grey.rows));
}

void makeQuadRows(const cv::Mat& grey, int rowBegin, int rowEnd, QuadImage& out) {
  for (int y = rowBegin; y < rowEnd; ++y) {
    const std::uint8_t* top = grey.ptr<std::uint8_t>(y);
    const std::uint8_t* bottom = y + 1 < grey.rows ? grey.ptr<std::uint8_t>(y + 1) : nullptr;
    std::uint32_t* dst = out.quads.data() + static_cast<std::size_t>(y) * grey.cols;
    const int last = grey.cols - 1;
    int x = 0;
#ifdef WAYMARK_SURF_HAVE_AVX2_PATH
    // 16 quads at a time (SSE2, part of every x86-64): the bytes of a row
    // and of its successor interleaved with those of the next column.
    const __m128i zero = _mm_setzero_si128();
    auto load = [](const std::uint8_t* p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    for (; x + 16 < grey.cols; x += 16) {
      const __m128i t0 = load(top + x), t1 = load(top + x + 1);
      const __m128i b0 = bottom ? load(bottom + x) : zero,
                    b1 = bottom ? load(bottom + x + 1) : zero;
      const __m128i tLow = _mm_unpacklo_epi8(t0, t1), tHigh = _mm_unpackhi_epi8(t0, t1);
      const __m128i bLow = _mm_unpacklo_epi8(b0, b1), bHigh = _mm_unpackhi_epi8(b0, b1);
      auto store = [dst, x](int k, __m128i v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x + 4 * k), v);
      };
      store(0, _mm_unpacklo_epi16(tLow, bLow));
      store(1, _mm_unpackhi_epi16(tLow, bLow));
      store(2, _mm_unpacklo_epi16(tHigh, bHigh));
      store(3, _mm_unpackhi_epi16(tHigh, bHigh));
    }
#endif
    for (; x < last; ++x) {
      std::uint32_t q = top[x] | (std::uint32_t{top[x + 1]} << 8);
      if (bottom) q |= (std::uint32_t{bottom[x]} << 16) | (std::uint32_t{bottom[x + 1]} << 24);
      dst[x] = q;
    }
    dst[last] = top[last] | (bottom ? std::uint32_t{bottom[last]} << 16 : 0u);
  }
}

void makeQuads(const cv::Mat& grey, QuadImage& out) {
  sizeQuads(grey, out);
  makeQuadRows(grey, 0, grey.rows, out);
}

bool windowSamplingAvailable(WindowSampling sampling) {
#ifdef WAYMARK_SURF_HAVE_AVX2_PATH
  if (sampling == WindowSampling::kAvx2) return cpuHasAvx2();
  if (sampling == WindowSampling::kAvx512) return cpuHasAvx512();
#endif
  return sampling == WindowSampling::kAutomatic || sampling == WindowSampling::kScalar ||
         sampling == WindowSampling::kReference;
}

namespace {

void poolGradients(const cv::Mat& patch, float* desc);

// The side of kp's window in samples.
int windowSide(const Candidate& kp) {
  const float s = static_cast<float>(kp.size) * 1.2f / 9.0f;
  return static_cast<int>(static_cast<float>(kPatchSide) * s);
}

// The rotated window of keypoint kp at orientation dir (degrees).
WindowGeometry keypointWindow(DescriptorWorkspace& ws, const Candidate& kp, float dir) {
  const int n = windowSide(kp);
  const float theta = dir * static_cast<float>(CV_PI / 180.0);
  const float cs = std::cos(theta);
  const float sn = -std::sin(theta);
  return windowGeometry(ws, kp.x, kp.y, cs, sn, n);
}

WindowSampling resolveSampling(WindowSampling sampling) {
  if (sampling == WindowSampling::kAutomatic)
    sampling = windowSamplingAvailable(WindowSampling::kAvx512) ? WindowSampling::kAvx512
               : windowSamplingAvailable(WindowSampling::kAvx2) ? WindowSampling::kAvx2
                                                                : WindowSampling::kScalar;
  return windowSamplingAvailable(sampling) ? sampling : WindowSampling::kScalar;
}

}  // namespace

void windowRows(const Candidate& kp, int imageRows, int& rowBegin, int& rowEnd) {
  // Sample (i, j) lies (i - (n - 1) / 2) cos + (j - (n - 1) / 2) sin rows
  // from the centre, at most (n - 1) / sqrt 2 away. It reads the quads of
  // its floor row (which hold the row below too) or of its nearest row;
  // two rows more on each side cover the roundings of the positions.
  const double reach = (windowSide(kp) - 1) * 0.70711 + 2.0;
  const double y = static_cast<double>(kp.y);
  rowBegin = std::clamp(static_cast<int>(std::floor(y - reach)) - 2, 0, imageRows);
  rowEnd = std::clamp(static_cast<int>(std::floor(y + reach)) + 3, rowBegin, imageRows);
}

void windowSamples(const QuadImage& img, const Candidate& kp, float dir, WindowSampling sampling,
                   std::vector<float>& out) {
  DescriptorWorkspace& ws = workspace();
  const WindowGeometry g = keypointWindow(ws, kp, dir);
  const int n = g.n;
  out.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  sampling = resolveSampling(sampling);
#ifdef WAYMARK_SURF_HAVE_AVX2_PATH
  if (sampling == WindowSampling::kAvx2 || sampling == WindowSampling::kAvx512) {
    const int lanes =
        sampling == WindowSampling::kAvx512 ? avx512::Lanes::kCount : avx2::Lanes::kCount;
    std::vector<float> block(static_cast<std::size_t>(lanes) * static_cast<std::size_t>(n));
    for (int row = 0; row < n; row += lanes) {
      if (sampling == WindowSampling::kAvx512)
        avx512::rawRowBlock(img, g, row, block.data());
      else
        avx2::rawRowBlock(img, g, row, block.data());
      const int rows = std::min(lanes, n - row);
      std::copy_n(block.data(), static_cast<std::size_t>(rows) * static_cast<std::size_t>(n),
                  out.data() + static_cast<std::ptrdiff_t>(row) * n);
    }
    return;
  }
#endif
  const auto stepX = static_cast<double>(g.cs);
  const auto stepY = static_cast<double>(g.sn);
  for (int i = 0; i < n; ++i) {
    double px = g.rowStartX[i], py = g.rowStartY[i];
    for (int j = 0; j < n; ++j) {
      out[static_cast<std::size_t>(i) * static_cast<std::size_t>(n) + static_cast<std::size_t>(j)] =
          sampleValue(img, px, py);
      px += stepX;
      py -= stepY;
    }
  }
}

void computeDescriptor(const QuadImage& img, const Candidate& kp, float dir, float* desc,
                       WindowSampling sampling) {
  DescriptorWorkspace& ws = workspace();
  const WindowGeometry g = keypointWindow(ws, kp, dir);
  const int n = g.n;
  sampling = resolveSampling(sampling);
  // The fused paths shrink; a window no larger than the patch (never the
  // case from the detector, whose smallest size 9 gives 25 pixels) goes the
  // plain way.
  if (n <= kPatchSide) sampling = WindowSampling::kReference;
  switch (sampling) {
#ifdef WAYMARK_SURF_HAVE_AVX2_PATH
    case WindowSampling::kAvx2:
      vectorPatch(img, g, ws, avx2::Lanes::kCount);
      break;
    case WindowSampling::kAvx512:
      vectorPatch(img, g, ws, avx512::Lanes::kCount);
      break;
#endif
    case WindowSampling::kReference:
      referencePatch(img, g, ws);
      break;
    default:
      scalarPatch(img, g, ws);
      break;
  }

#ifdef WAYMARK_SURF_HAVE_AVX2_PATH
  if (sampling == WindowSampling::kAvx512)
    avx512::poolGradients(ws.patch, desc);
  else
#endif
    poolGradients(ws.patch, desc);

  double sumSquares = 0.0;
  for (int k = 0; k < kDescriptorLength; ++k) sumSquares += static_cast<double>(desc[k] * desc[k]);
  const auto scale = static_cast<float>(1.0 / (std::sqrt(sumSquares) + FLT_EPSILON));
  for (int k = 0; k < kDescriptorLength; ++k) desc[k] *= scale;
}

namespace {

// The Gaussian-weighted 2 x 2 gradients of the patch pooled over 4 x 4
// cells of 5 x 5: [sum dx, sum dy, sum |dx|, sum |dy|] per cell, each cell
// summing its 25 terms in raster order, in float.
void poolGradients(const cv::Mat& patch, float* desc) {
  const std::vector<float>& weights = gradientWeights();
  for (int k = 0; k < kDescriptorLength; ++k) desc[k] = 0.0f;
  for (int i = 0; i < kPatch; ++i) {
    const std::uint8_t* p0 = patch.ptr<std::uint8_t>(i);
    const std::uint8_t* p1 = patch.ptr<std::uint8_t>(i + 1);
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
}

}  // namespace

}  // namespace waymark::surf
