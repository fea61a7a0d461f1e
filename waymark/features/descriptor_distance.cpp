#include "waymark/features/descriptor_distance.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define WAYMARK_DISTANCE_HAVE_AVX2 1
#endif

// Each product and sum rounds on its own, in both kernels: no fused
// multiply-add, whatever the target.
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace waymark {
namespace {

constexpr int kLanes = 8;

float addLanes(const float* l) {
  return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

float scalarDistance(const float* a, const float* b, int cols) {
  float lane[kLanes] = {};
  for (int c = 0; c < cols; ++c) {
    const float t = a[c] - b[c];
    lane[c % kLanes] += t * t;
  }
  return addLanes(lane);
}

#ifdef WAYMARK_DISTANCE_HAVE_AVX2
bool cpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

__attribute__((target("avx2"))) inline __m256 squaredDifferences(const float* a, const float* b,
                                                                 int cols) {
  __m256 acc = _mm256_setzero_ps();
  for (int c = 0; c < cols; c += kLanes) {
    const __m256 t = _mm256_sub_ps(_mm256_loadu_ps(a + c), _mm256_loadu_ps(b + c));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(t, t));
  }
  return acc;
}

__attribute__((target("avx2"))) float avx2Distance(const float* a, const float* b, int cols) {
  const __m256 acc = squaredDifferences(a, b, cols);
  // Twice a pairwise add: lanes 0 and 4 hold (l0 + l1) + (l2 + l3) and
  // (l4 + l5) + (l6 + l7).
  const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(acc, acc), _mm256_hadd_ps(acc, acc));
  return _mm_cvtss_f32(_mm_add_ss(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
}

// The distances of four rows to q at once, in lanes 0..3 (the same tree of
// pairwise adds as avx2Distance, four rows side by side). q is read chunk by
// chunk from memory (it stays in the first-level cache): held in registers it
// would crowd out the accumulators.
template <int Cols>
__attribute__((target("avx2"))) inline __m128 fourDistances(const float* q, const float* r0,
                                                            const float* r1, const float* r2,
                                                            const float* r3) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps(),
         acc3 = _mm256_setzero_ps();
  // Two chunks per pass: with the whole loop unrolled the compiler would keep
  // all of q in registers and spill the rest.
#pragma GCC unroll 2
  for (int c = 0; c < Cols; c += kLanes) {
    const __m256 qc = _mm256_loadu_ps(q + c);
    const __m256 t0 = _mm256_sub_ps(qc, _mm256_loadu_ps(r0 + c));
    const __m256 t1 = _mm256_sub_ps(qc, _mm256_loadu_ps(r1 + c));
    const __m256 t2 = _mm256_sub_ps(qc, _mm256_loadu_ps(r2 + c));
    const __m256 t3 = _mm256_sub_ps(qc, _mm256_loadu_ps(r3 + c));
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(t0, t0));
    acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(t1, t1));
    acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(t2, t2));
    acc3 = _mm256_add_ps(acc3, _mm256_mul_ps(t3, t3));
  }
  const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(acc0, acc1), _mm256_hadd_ps(acc2, acc3));
  return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
}

template <int Cols>
__attribute__((target("avx2"))) void avx2ExactTwoNearest(const float* query, const cv::Mat& indexed,
                                                         TwoNearest& best) {
  const int rows = indexed.rows;
  int j = 0;
  for (; j + 4 <= rows; j += 4) {
    const __m128 d = fourDistances<Cols>(query, indexed.ptr<float>(j), indexed.ptr<float>(j + 1),
                                         indexed.ptr<float>(j + 2), indexed.ptr<float>(j + 3));
    // Most rows are farther than the current second: one test for all four.
    // A NaN compares false and is never taken, as in offer.
    if (_mm_movemask_ps(_mm_cmp_ps(d, _mm_set1_ps(best.dist[1]), _CMP_LE_OQ)) == 0) continue;
    alignas(16) float lane[4];
    _mm_store_ps(lane, d);
    for (int r = 0; r < 4; ++r) best.offer(lane[r], j + r);
  }
  for (; j < rows; ++j) best.offer(avx2Distance(query, indexed.ptr<float>(j), Cols), j);
}

__attribute__((target("avx2"))) void avx2Distances64(const float* query, const float* const* rows,
                                                     int count, int cols, float* out) {
  int i = 0;
  for (; i + 4 <= count; i += 4)
    _mm_storeu_ps(out + i,
                  fourDistances<64>(query, rows[i], rows[i + 1], rows[i + 2], rows[i + 3]));
  for (; i < count; ++i) out[i] = avx2Distance(query, rows[i], cols);
}

__attribute__((target("avx2"))) void avx2Distances(const float* query, const float* const* rows,
                                                   int count, int cols, float* out) {
  for (int i = 0; i < count; ++i) out[i] = avx2Distance(query, rows[i], cols);
}

__attribute__((target("avx2"))) void avx2ExactTwoNearestAnyLength(const float* query,
                                                                  const cv::Mat& indexed,
                                                                  TwoNearest& best) {
  for (int j = 0; j < indexed.rows; ++j)
    best.offer(avx2Distance(query, indexed.ptr<float>(j), indexed.cols), j);
}
#endif

void scalarDistances(const float* query, const float* const* rows, int count, int cols,
                     float* out) {
  for (int i = 0; i < count; ++i) out[i] = scalarDistance(query, rows[i], cols);
}

bool useAvx2(DistanceKernel kernel, int cols) {
#ifdef WAYMARK_DISTANCE_HAVE_AVX2
  return kernel != DistanceKernel::kScalar && cols % kLanes == 0 && cpuHasAvx2();
#else
  (void)kernel;
  (void)cols;
  return false;
#endif
}

}  // namespace

bool distanceKernelAvailable(DistanceKernel kernel) {
  if (kernel != DistanceKernel::kAvx2) return true;
#ifdef WAYMARK_DISTANCE_HAVE_AVX2
  return cpuHasAvx2();
#else
  return false;
#endif
}

float squaredDistance(const float* a, const float* b, int cols, DistanceKernel kernel) {
#ifdef WAYMARK_DISTANCE_HAVE_AVX2
  if (useAvx2(kernel, cols)) return avx2Distance(a, b, cols);
#endif
  (void)kernel;
  return scalarDistance(a, b, cols);
}

DistanceFunction distanceFunction(DistanceKernel kernel, int cols) {
#ifdef WAYMARK_DISTANCE_HAVE_AVX2
  if (useAvx2(kernel, cols)) return avx2Distance;
#endif
  (void)kernel;
  (void)cols;
  return scalarDistance;
}

DistancesFunction distancesFunction(DistanceKernel kernel, int cols) {
#ifdef WAYMARK_DISTANCE_HAVE_AVX2
  if (useAvx2(kernel, cols)) return cols == 64 ? avx2Distances64 : avx2Distances;
#endif
  (void)kernel;
  (void)cols;
  return scalarDistances;
}

TwoNearest exactTwoNearest(const float* query, const cv::Mat& indexed, DistanceKernel kernel) {
  CV_Assert(indexed.type() == CV_32F || indexed.empty());
  TwoNearest best;
#ifdef WAYMARK_DISTANCE_HAVE_AVX2
  if (useAvx2(kernel, indexed.cols)) {
    if (indexed.cols == 64)
      avx2ExactTwoNearest<64>(query, indexed, best);
    else
      avx2ExactTwoNearestAnyLength(query, indexed, best);
    return best;
  }
#endif
  (void)kernel;
  for (int j = 0; j < indexed.rows; ++j)
    best.offer(scalarDistance(query, indexed.ptr<float>(j), indexed.cols), j);
  return best;
}

}  // namespace waymark
