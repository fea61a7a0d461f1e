#include "waymark/features/kd_forest.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define WAYMARK_FOREST_HAVE_AVX2 1
#endif

// The split statistics are plain float sums: no fused multiply-add, so that
// every target sums the same bits.
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace waymark {
namespace {

// Rows whose mean and variance choose a node's split.
constexpr int kSampleRows = 100;
// The split dimension is drawn from this many dimensions of largest variance.
// Fewer candidates give trees whose cells follow the data more closely, more
// give trees that differ more. With 64 checks on SURF descriptors of real
// frame pairs (tools/matcher-recall), two or three found the true nearest
// clearly more often than four or five; three keeps the trees more varied.
constexpr int kCandidateDims = 3;
// A cell is passed over only when its bound exceeds the second best distance
// by more than the rounding of the bound's float sums.
constexpr float kBoundSlack = 1.0f + 1e-5f;

std::uint64_t nextRandom(std::uint64_t& state) {
  // splitmix64
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int randomBelow(std::uint64_t& state, int n) {
  return static_cast<int>(nextRandom(state) % static_cast<std::uint64_t>(n));
}

// The dimensions of largest variance over the rows data[order[0..count)],
// at most kCandidateDims of them and only those that vary, largest first and
// of equal ones the lower first, into dims; returns how many. Leaves the sum
// of every column in s1 and overwrites s2. Each sum is added row by row in
// that order, so every vector width gives the same floats.
using RankColumns = int (*)(const float* data, std::size_t stride, const int* order, int count,
                            int cols, float* s1, float* s2, int* dims);

__attribute__((always_inline)) inline void sumColumns(const float* data, std::size_t stride,
                                                      const int* order, int count, int cols,
                                                      float* __restrict s1, float* __restrict s2) {
  std::fill(s1, s1 + cols, 0.0f);
  std::fill(s2, s2 + cols, 0.0f);
  for (int p = 0; p < count; ++p) {
    const float* __restrict row = data + static_cast<std::size_t>(order[p]) * stride;
    for (int c = 0; c < cols; ++c) {
      const float v = row[c];
      s1[c] += v;
      s2[c] += v * v;
    }
  }
  // count^2 times the variance, which ranks the columns as the variance
  // does; -1 for a column that does not vary.
  const float n = static_cast<float>(count);
  for (int c = 0; c < cols; ++c) {
    const float v = n * s2[c] - s1[c] * s1[c];
    s2[c] = v > 0.0f ? v : -1.0f;
  }
}

int rankColumnsScalar(const float* data, std::size_t stride, const int* order, int count, int cols,
                      float* s1, float* s2, int* dims) {
  sumColumns(data, stride, order, count, cols, s1, s2);
  int ranked = 0;
  for (; ranked < kCandidateDims; ++ranked) {
    int at = -1;
    float largest = -1.0f;
    for (int c = 0; c < cols; ++c) {
      if (s2[c] > largest) {
        largest = s2[c];
        at = c;
      }
    }
    if (at < 0) break;
    dims[ranked] = at;
    s2[at] = -1.0f;
  }
  return ranked;
}

#ifdef WAYMARK_FOREST_HAVE_AVX2
__attribute__((target("avx2"))) int rankColumnsAvx2(const float* data, std::size_t stride,
                                                    const int* order, int count, int cols,
                                                    float* s1, float* s2, int* dims) {
  if (cols % 8 != 0) return rankColumnsScalar(data, stride, order, count, cols, s1, s2, dims);
  // 32 columns at a time, their sums held in registers over all the rows.
  const __m256 n = _mm256_set1_ps(static_cast<float>(count));
  for (int c0 = 0; c0 < cols; c0 += 32) {
    const int blocks = std::min(4, (cols - c0) / 8);
    __m256 a1[4], a2[4];
    for (int k = 0; k < 4; ++k) a1[k] = a2[k] = _mm256_setzero_ps();
    for (int p = 0; p < count; ++p) {
      const float* row = data + static_cast<std::size_t>(order[p]) * stride + c0;
      for (int k = 0; k < 4; ++k) {
        if (k < blocks) {
          const __m256 v = _mm256_loadu_ps(row + 8 * k);
          a1[k] = _mm256_add_ps(a1[k], v);
          a2[k] = _mm256_add_ps(a2[k], _mm256_mul_ps(v, v));
        }
      }
    }
    for (int k = 0; k < blocks; ++k) {
      _mm256_storeu_ps(s1 + c0 + 8 * k, a1[k]);
      // As in sumColumns: count^2 times the variance, -1 where it is not
      // positive.
      const __m256 v = _mm256_sub_ps(_mm256_mul_ps(n, a2[k]), _mm256_mul_ps(a1[k], a1[k]));
      _mm256_storeu_ps(s2 + c0 + 8 * k,
                       _mm256_blendv_ps(_mm256_set1_ps(-1.0f), v,
                                        _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ)));
    }
  }
  int ranked = 0;
  for (; ranked < kCandidateDims; ++ranked) {
    __m256 m = _mm256_loadu_ps(s2);
    for (int c = 8; c < cols; c += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(s2 + c));
    m = _mm256_max_ps(m, _mm256_permute2f128_ps(m, m, 1));
    m = _mm256_max_ps(m, _mm256_shuffle_ps(m, m, 0x4E));
    m = _mm256_max_ps(m, _mm256_shuffle_ps(m, m, 0xB1));
    if (!(_mm256_cvtss_f32(m) > -1.0f)) break;
    int at = 0;
    for (int c = 0;; c += 8) {
      const int mask = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(s2 + c), m, _CMP_EQ_OQ));
      if (mask != 0) {
        at = c + __builtin_ctz(static_cast<unsigned>(mask));
        break;
      }
    }
    dims[ranked] = at;
    s2[at] = -1.0f;
  }
  return ranked;
}
#endif

#ifdef WAYMARK_FOREST_HAVE_AVX2
// rankColumnsAvx2 for rows of 64 floats: the 64 variances stay in registers
// while the three largest are picked, so that no pick waits for the stores of
// the one before.
__attribute__((target("avx2"))) int rankColumns64Avx2(const float* data, std::size_t stride,
                                                      const int* order, int count, int, float* s1,
                                                      float*, int* dims) {
  const __m256 n = _mm256_set1_ps(static_cast<float>(count));
  const __m256 none = _mm256_set1_ps(-1.0f);
  __m256 var[8];
  for (int half = 0; half < 2; ++half) {
    __m256 a1[4], a2[4];
    for (int k = 0; k < 4; ++k) a1[k] = a2[k] = _mm256_setzero_ps();
    for (int p = 0; p < count; ++p) {
      const float* row = data + static_cast<std::size_t>(order[p]) * stride + 32 * half;
      for (int k = 0; k < 4; ++k) {
        const __m256 v = _mm256_loadu_ps(row + 8 * k);
        a1[k] = _mm256_add_ps(a1[k], v);
        a2[k] = _mm256_add_ps(a2[k], _mm256_mul_ps(v, v));
      }
    }
    for (int k = 0; k < 4; ++k) {
      _mm256_storeu_ps(s1 + 32 * half + 8 * k, a1[k]);
      const __m256 v = _mm256_sub_ps(_mm256_mul_ps(n, a2[k]), _mm256_mul_ps(a1[k], a1[k]));
      var[4 * half + k] =
          _mm256_blendv_ps(none, v, _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ));
    }
  }
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  int ranked = 0;
  for (; ranked < kCandidateDims; ++ranked) {
    __m256 m =
        _mm256_max_ps(_mm256_max_ps(_mm256_max_ps(var[0], var[1]), _mm256_max_ps(var[2], var[3])),
                      _mm256_max_ps(_mm256_max_ps(var[4], var[5]), _mm256_max_ps(var[6], var[7])));
    m = _mm256_max_ps(m, _mm256_permute2f128_ps(m, m, 1));
    m = _mm256_max_ps(m, _mm256_shuffle_ps(m, m, 0x4E));
    m = _mm256_max_ps(m, _mm256_shuffle_ps(m, m, 0xB1));
    if (!(_mm256_cvtss_f32(m) > -1.0f)) break;
    std::uint64_t holding = 0;
    for (int k = 0; k < 8; ++k)
      holding |= static_cast<std::uint64_t>(static_cast<unsigned>(
                     _mm256_movemask_ps(_mm256_cmp_ps(var[k], m, _CMP_EQ_OQ))))
                 << (8 * k);
    const int at = __builtin_ctzll(holding);
    dims[ranked] = at;
    const __m256i target = _mm256_sub_epi32(_mm256_set1_epi32(at), lanes);
    for (int k = 0; k < 8; ++k)
      var[k] = _mm256_blendv_ps(
          var[k], none, _mm256_castsi256_ps(_mm256_cmpeq_epi32(target, _mm256_set1_epi32(8 * k))));
  }
  return ranked;
}
#endif

RankColumns rankColumns(DistanceKernel kernel, int cols) {
#ifdef WAYMARK_FOREST_HAVE_AVX2
  if (kernel != DistanceKernel::kScalar && distanceKernelAvailable(DistanceKernel::kAvx2))
    return cols == 64 ? rankColumns64Avx2 : rankColumnsAvx2;
#endif
  (void)cols;
  (void)kernel;
  return rankColumnsScalar;
}

}  // namespace

// What the build of every tree works in: sized once for the rows.
struct KdForest::BuildWork {
  explicit BuildWork(int rows, int cols)
      : sum(static_cast<std::size_t>(cols)),
        sumSq(static_cast<std::size_t>(cols)),
        pending(static_cast<std::size_t>(rows) + 1),
        above(static_cast<std::size_t>(rows)) {}
  std::vector<float> sum, sumSq;
  // A range still to be split, the node whose child reference will lead to
  // it and its side there (node -1 for the root).
  struct Pending {
    int begin, end;
    int parent, side;
  };
  std::vector<Pending> pending;
  // Per split node of the tree: the node above it and its side there.
  std::vector<std::pair<int, int>> above;
  int nodes = 0;  // split nodes of all trees built so far
};

KdForest::KdForest(const cv::Mat& data, int trees, std::uint64_t seed, int leafRows,
                   DistanceKernel kernel)
    : data_(data), kernel_(kernel) {
  CV_Assert(trees >= 1 && leafRows >= 1 &&
            (data.empty() || (data.dims == 2 && data.type() == CV_32F)));
  const int n = data.rows;
  if (n == 0) return;
  std::uint64_t rng = seed;
  order_.resize(static_cast<std::size_t>(trees) * static_cast<std::size_t>(n));
  // Fewer split nodes than rows per tree.
  nodes_.resize(static_cast<std::size_t>(trees) * static_cast<std::size_t>(n));
  BuildWork work(n, data.cols);
  for (int t = 0; t < trees; ++t) {
    const int begin = t * n;
    std::iota(order_.begin() + begin, order_.begin() + begin + n, 0);
    // Fisher-Yates: the sample of the upper nodes differs from tree to tree.
    for (int i = n - 1; i > 0; --i)
      std::swap(order_[begin + i], order_[begin + randomBelow(rng, i + 1)]);
    roots_.push_back(build(begin, begin + n, leafRows, rng, work));
  }
  nodes_.resize(static_cast<std::size_t>(work.nodes));
}

int KdForest::leafCode(int begin, int end) {
  if (end - begin == 1) return ~order_[static_cast<std::size_t>(begin)];
  leafRanges_.push_back(begin);
  leafRanges_.push_back(end);
  return ~(data_.rows + static_cast<int>(leafRanges_.size() / 2) - 1);
}

int KdForest::build(int begin, int end, int leafRows, std::uint64_t& rng, BuildWork& work) {
  const int cols = data_.cols;
  const float* const data = data_.ptr<float>();
  const std::size_t stride = data_.step1();
  const RankColumns rank = rankColumns(kernel_, cols);
  float* const sum = work.sum.data();
  int dims[kCandidateDims];
  BuildWork::Pending* const pending = work.pending.data();
  int pendingCount = 0;
  const int firstNode = work.nodes;
  int root = -1;
  pending[pendingCount++] = {begin, end, -1, 0};

  auto value = [&](int row, int dim) {
    return data[static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(dim)];
  };
  auto rankDims = [&](int b, int count) {
    return rank(data, stride, order_.data() + b, count, cols, sum, work.sumSq.data(), dims);
  };
  auto partitionAt = [&](int b, int e, int dim, float split) {
    return static_cast<int>(std::partition(order_.begin() + b, order_.begin() + e,
                                           [&](int row) { return value(row, dim) < split; }) -
                            order_.begin());
  };

  while (pendingCount > 0) {
    const BuildWork::Pending job = pending[--pendingCount];
    int& ref = job.parent < 0 ? root : nodes_[static_cast<std::size_t>(job.parent)].child[job.side];
    const int count = job.end - job.begin;
    int sampled = std::min(count, kSampleRows);
    int candidates = count > leafRows ? rankDims(job.begin, sampled) : 0;
    if (candidates == 0 && count > std::max(kSampleRows, leafRows)) {
      sampled = count;
      candidates = rankDims(job.begin, count);
    }
    if (candidates == 0) {
      // Few enough rows, or rows that are all the same: a leaf.
      ref = leafCode(job.begin, job.end);
      continue;
    }
    const int dim = dims[randomBelow(rng, candidates)];
    float split = sum[dim] / static_cast<float>(sampled);
    int middle = partitionAt(job.begin, job.end, dim, split);
    if (middle == job.begin || middle == job.end) {
      // The mean rounded onto an end of the range: split below the largest
      // value instead, which leaves rows on both sides.
      split = value(order_[static_cast<std::size_t>(job.begin)], dim);
      for (int p = job.begin; p < job.end; ++p)
        split = std::max(split, value(order_[static_cast<std::size_t>(p)], dim));
      middle = partitionAt(job.begin, job.end, dim, split);
    }
    // The cell in dimension dim: the nearest split above in that dimension
    // bounds it on one side, and that node's own cell on the other.
    float lo = -std::numeric_limits<float>::infinity();
    float hi = std::numeric_limits<float>::infinity();
    for (int a = job.parent, side = job.side; a >= 0;) {
      const Node& n = nodes_[static_cast<std::size_t>(a)];
      if (n.dim == dim) {
        lo = side == 0 ? n.lo : n.split;
        hi = side == 0 ? n.split : n.hi;
        break;
      }
      const std::pair<int, int>& up = work.above[static_cast<std::size_t>(a - firstNode)];
      side = up.second;
      a = up.first;
    }
    const int node = work.nodes++;
    Node& n = nodes_[static_cast<std::size_t>(node)];
    n.split = split;
    n.lo = lo;
    n.hi = hi;
    n.dim = dim;
    work.above[static_cast<std::size_t>(node - firstNode)] = {job.parent, job.side};
    ref = node;
    // Left first: a node's left child follows it.
    pending[pendingCount++] = {middle, job.end, node, 1};
    pending[pendingCount++] = {job.begin, middle, node, 0};
  }
  return root;
}

namespace {

// The open cells of one search, in slots 0..filled - 1: each slot holds the
// bound of a cell and its subtree, and every slot from `filled` on up to a
// whole vector holds an infinite bound. A cell taken out leaves its slot to
// the last one. The nearest cell is the one of smallest bound, of equal ones
// the one in the lowest slot, however the smallest is found.
class ScalarCells {
 public:
  ScalarCells(float* bounds, float*, int* open) : bounds_(bounds), open_(open) {}
  bool empty() const { return top_ == 0; }
  void push(float bound, int subtree) {
    bounds_[top_] = bound;
    open_[top_++] = subtree;
  }
  // The slot of the nearest cell and its bound; some slot must be filled.
  int nearest(float& bound) const {
    int at = 0;
    for (int i = 1; i < top_; ++i)
      if (bounds_[i] < bounds_[at]) at = i;
    bound = bounds_[at];
    return at;
  }
  // Takes the cell out of slot `at` and returns its subtree.
  int take(int at) {
    const int subtree = open_[at];
    --top_;
    bounds_[at] = bounds_[top_];
    open_[at] = open_[top_];
    bounds_[top_] = std::numeric_limits<float>::infinity();
    return subtree;
  }
  void clear() {
    std::fill(bounds_, bounds_ + top_, std::numeric_limits<float>::infinity());
    top_ = 0;
  }

 private:
  float* bounds_;
  int* open_;
  int top_ = 0;
};

#ifdef WAYMARK_FOREST_HAVE_AVX2
__attribute__((target("avx2"), always_inline)) inline __m256 smallestOfEight(__m256 m) {
  m = _mm256_min_ps(m, _mm256_permute2f128_ps(m, m, 1));
  m = _mm256_min_ps(m, _mm256_shuffle_ps(m, m, 0x4E));
  return _mm256_min_ps(m, _mm256_shuffle_ps(m, m, 0xB1));
}

// The same cells with the smallest bound of every 8 slots in groupLeast
// (infinite for the groups past the last, up to a whole vector of groups).
// The nearest cell is found in the first group holding the smallest bound.
class Avx2Cells {
 public:
  Avx2Cells(float* bounds, float* groupLeast, int* open)
      : bounds_(bounds), groupLeast_(groupLeast), open_(open) {}
  bool empty() const { return top_ == 0; }
  __attribute__((target("avx2"))) void push(float bound, int subtree) {
    float& least = groupLeast_[static_cast<unsigned>(top_) / 8];
    least = std::min(least, bound);
    bounds_[top_] = bound;
    open_[top_++] = subtree;
  }
  __attribute__((target("avx2"))) int nearest(float& bound) const {
    // The first two vectors of groups (128 cells) are always read: a count
    // of vectors that changes as cells come and go would be a branch the
    // predictor often misses.
    const __m256 first = _mm256_load_ps(groupLeast_);
    const __m256 second = _mm256_load_ps(groupLeast_ + 8);
    __m256 m = _mm256_min_ps(first, second);
    const int vectors = (top_ + 63) / 64;
    for (int v = 2; v < vectors; ++v) m = _mm256_min_ps(m, _mm256_load_ps(groupLeast_ + 8 * v));
    m = smallestOfEight(m);
    // The groups holding it, as bits, without a branch per vector.
    std::uint64_t holding =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(first, m, _CMP_EQ_OQ))) |
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(second, m, _CMP_EQ_OQ))) << 8;
    for (int v = 2; v < vectors && v < 8; ++v)
      holding |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_ps(
                     _mm256_cmp_ps(_mm256_load_ps(groupLeast_ + 8 * v), m, _CMP_EQ_OQ))))
                 << (8 * v);
    int group = 0;
    if (holding != 0) {
      group = __builtin_ctzll(holding);
    } else {
      // More than 512 open cells: find it vector by vector.
      for (int v = 8;; ++v) {
        const int mask =
            _mm256_movemask_ps(_mm256_cmp_ps(_mm256_load_ps(groupLeast_ + 8 * v), m, _CMP_EQ_OQ));
        if (mask != 0) {
          group = 8 * v + __builtin_ctz(static_cast<unsigned>(mask));
          break;
        }
      }
    }
    const int inGroup =
        _mm256_movemask_ps(_mm256_cmp_ps(_mm256_load_ps(bounds_ + 8 * group), m, _CMP_EQ_OQ));
    bound = _mm256_cvtss_f32(m);
    return 8 * group + __builtin_ctz(static_cast<unsigned>(inGroup));
  }
  __attribute__((target("avx2"))) int take(int at) {
    const int subtree = open_[at];
    --top_;
    bounds_[at] = bounds_[top_];
    open_[at] = open_[top_];
    bounds_[top_] = std::numeric_limits<float>::infinity();
    groupLeast_[static_cast<unsigned>(at) / 8] = leastOfGroup(static_cast<unsigned>(at) / 8);
    groupLeast_[static_cast<unsigned>(top_) / 8] = leastOfGroup(static_cast<unsigned>(top_) / 8);
    return subtree;
  }
  void clear() {
    std::fill(bounds_, bounds_ + top_, std::numeric_limits<float>::infinity());
    std::fill(groupLeast_, groupLeast_ + (top_ + 7) / 8, std::numeric_limits<float>::infinity());
    top_ = 0;
  }

 private:
  __attribute__((target("avx2"))) float leastOfGroup(int group) const {
    return _mm256_cvtss_f32(smallestOfEight(_mm256_load_ps(bounds_ + 8 * group)));
  }

  float* bounds_;
  float* groupLeast_;
  int* open_;
  int top_ = 0;
};
#endif

float* alignedTo32(std::vector<float>& v) {
  const auto p = reinterpret_cast<std::uintptr_t>(v.data());
  return reinterpret_cast<float*>((p + 31) & ~static_cast<std::uintptr_t>(31));
}

}  // namespace

void KdForest::prepare(Scratch::Lane& lane) const {
  const std::size_t rowCount = static_cast<std::size_t>(data_.rows);
  if (lane.visited.size() != rowCount) {
    lane.visited.assign(rowCount, 0);
    lane.query = 0;
  }
  if (++lane.query == 0) {
    std::fill(lane.visited.begin(), lane.visited.end(), 0);
    lane.query = 1;
  }
  if (lane.open.size() < nodes_.size()) {
    // Every slot of a group of 8 and every group of a vector of 8 groups,
    // and room to align both to 32 bytes.
    const std::size_t groups = (nodes_.size() + 7) / 8;
    lane.open.resize(groups * 8);
    lane.bounds.assign(groups * 8 + 8, std::numeric_limits<float>::infinity());
    lane.groupLeast.assign(std::max<std::size_t>((groups + 7) / 8, 2) * 8 + 8,
                           std::numeric_limits<float>::infinity());
  }
}

bool KdForest::useAvx2() const {
#ifdef WAYMARK_FOREST_HAVE_AVX2
  return kernel_ != DistanceKernel::kScalar && distanceKernelAvailable(DistanceKernel::kAvx2);
#else
  return false;
#endif
}

int KdForest::searchTwoNearest(const float* query, int maxChecks, TwoNearest& best,
                               Scratch& scratch) const {
  if (roots_.empty() || maxChecks <= 0) return 0;
  prepare(scratch.lanes[0]);
  return useAvx2() ? searchAvx2(query, maxChecks, best, scratch)
                   : searchScalar(query, maxChecks, best, scratch);
}

void KdForest::searchTwoNearestEach(const float* queries, std::size_t stride, int count,
                                    int maxChecks, TwoNearest* best, Scratch& scratch,
                                    int* checks) const {
  if (roots_.empty() || maxChecks <= 0 || count <= 0) {
    if (checks != nullptr) std::fill(checks, checks + std::max(count, 0), 0);
    return;
  }
  if (useAvx2())
    searchEachAvx2(queries, stride, count, maxChecks, best, scratch, checks);
  else
    searchEachScalar(queries, stride, count, maxChecks, best, scratch, checks);
}

// The search of one query, a cell at a time: step() descends from the cell at
// hand to the query's leaf, leaving the far side of every split for later,
// compares the leaf's rows and picks the next cell, until the search is done.
template <class Cells, bool kAvx2>
class KdForest::Walk {
 public:
  Walk(const KdForest& forest, const float* query, int maxChecks, const TwoNearest& best,
       Scratch::Lane& lane)
      : forest_(forest),
        nodes_(forest.nodes_.data()),
        data_(forest.data_.ptr<float>()),
        stride_(forest.data_.step1()),
        rowCount_(forest.data_.rows),
        cols_(forest.data_.cols),
        maxChecks_(maxChecks),
        distances_(distancesFunction(kAvx2 ? forest.kernel_ : DistanceKernel::kScalar, cols_)),
        cells_(alignedTo32(lane.bounds), alignedTo32(lane.groupLeast), lane.open.data()),
        query_(query),
        visited_(lane.visited.data()),
        stamp_(lane.query),
        best_(best),
        limit_(limitOf(best)),
        node_(forest.roots_[0]) {}

  bool running() const { return running_; }
  int checks() const { return checks_; }

  __attribute__((always_inline)) inline void step() {
    // The state the step changes is held in locals: the stores into the
    // cells and the visited stamps cannot change those, so they stay in
    // registers.
    Cells cells = cells_;
    int node = node_;
    const float bound = bound_;
    const float limit = limit_;
    // The far side differs from the cell only in the split dimension, where
    // its gap is the query's distance from the split plane.
    while (node >= 0) {
      const Node& n = nodes_[node];
      // Both children are fetched while the query's side is worked out.
      __builtin_prefetch(&nodes_[std::max(n.child[0], 0)]);
      __builtin_prefetch(&nodes_[std::max(n.child[1], 0)]);
      const float q = query_[n.dim];
      const float diff = q - n.split;
      const int side = diff < 0.0f ? 0 : 1;
      const float gap = std::max(std::max(q - n.hi, n.lo - q), 0.0f);
      const float farBound = std::max(0.0f, bound - gap * gap) + diff * diff;
      if (farBound <= limit) cells.push(farBound, n.child[1 - side]);
      node = n.child[side];
    }

    // A row already compared (reached through another tree) is written down
    // again and not counted, without a branch on it.
    int checks = checks_;
    int gathered = gatheredCount_;
    auto consider = [&](int r) {
      const int fresh = visited_[r] != stamp_;
      visited_[r] = stamp_;
      checks += fresh;
      gathered_[gathered] = data_ + static_cast<std::size_t>(r) * stride_;
      gatheredRows_[gathered] = r;
      gathered += fresh;
      if (gathered == kGathered) {
        compareGathered(gathered);
        gathered = 0;
      }
    };
    const int leaf = ~node;
    if (leaf < rowCount_) {
      if (checks < maxChecks_) consider(leaf);
    } else {
      const int* const range = forest_.leafRanges_.data() + 2 * (leaf - rowCount_);
      const int* const rowEnd = forest_.order_.data() + range[1];
      for (const int* row = forest_.order_.data() + range[0]; row < rowEnd && checks < maxChecks_;
           ++row)
        consider(*row);
    }
    checks_ = checks;
    gatheredCount_ = gathered;

    if (nextRoot_ < forest_.roots_.size()) {
      node_ = forest_.roots_[nextRoot_++];
      bound_ = 0.0f;
    } else if (cells.empty() || checks >= maxChecks_) {
      running_ = false;
    } else {
      float nearest;
      const int at = cells.nearest(nearest);
      bound_ = nearest;
      // The nearest cell left cannot beat the second best: neither can any
      // other.
      if (nearest > limit_)
        running_ = false;
      else
        node_ = cells.take(at);
    }
    cells_ = cells;
  }

  // The two nearest found; leaves the lane ready for the next query.
  TwoNearest finish() {
    if (gatheredCount_ > 0) compareGathered(gatheredCount_);
    gatheredCount_ = 0;
    cells_.clear();
    return best_;
  }

 private:
  // Cells of a larger bound are not kept.
  static float limitOf(const TwoNearest& b) { return b.dist[1] * kBoundSlack; }

  // Rows to compare are gathered so that their distances are computed
  // together. Until they are, the second best is larger than it will be, and
  // cells that could not beat it are explored too: those come after every
  // cell that could, so the two nearest found are the same.
  void compareGathered(int count) {
    float d[kGathered];
    distances_(query_, gathered_, count, cols_, d);
    // Most rows are farther than the second best: one test for all of them.
    const float second = best_.dist[1];
    bool any = false;
    for (int i = 0; i < count; ++i) any |= !(d[i] > second);
    if (any)
      for (int i = 0; i < count; ++i) best_.offer(d[i], gatheredRows_[i]);
    limit_ = limitOf(best_);
  }

  static constexpr int kGathered = 4;
  const KdForest& forest_;
  const Node* const nodes_;
  const float* const data_;
  const std::size_t stride_;
  const int rowCount_;
  const int cols_;
  const int maxChecks_;
  const DistancesFunction distances_;
  Cells cells_;
  const float* const query_;
  std::uint32_t* const visited_;
  const std::uint32_t stamp_;
  TwoNearest best_;
  float limit_;
  int checks_ = 0;
  const float* gathered_[kGathered];
  int gatheredRows_[kGathered];
  int gatheredCount_ = 0;
  // The cell to descend next: its subtree and bound.
  int node_;
  float bound_ = 0.0f;
  std::size_t nextRoot_ = 1;
  bool running_ = true;
};

namespace {

template <class Walk>
__attribute__((always_inline)) inline int searchOne(Walk& walk, TwoNearest& best) {
  while (walk.running()) walk.step();
  best = walk.finish();
  return walk.checks();
}

}  // namespace

template <class Cells, bool kAvx2>
__attribute__((always_inline)) inline void KdForest::searchEach(const float* queries,
                                                                std::size_t stride, int count,
                                                                int maxChecks, TwoNearest* best,
                                                                Scratch& scratch,
                                                                int* checks) const {
  using Search = Walk<Cells, kAvx2>;
  std::optional<Search> walks[2];
  int query[2] = {-1, -1};
  int next = 0;
  auto start = [&](int lane) {
    if (next >= count) return;
    prepare(scratch.lanes[lane]);
    walks[lane].emplace(*this, queries + static_cast<std::size_t>(next) * stride, maxChecks,
                        best[next], scratch.lanes[lane]);
    query[lane] = next++;
  };
  auto end = [&](int lane) {
    best[query[lane]] = walks[lane]->finish();
    if (checks != nullptr) checks[query[lane]] = walks[lane]->checks();
    walks[lane].reset();
    start(lane);
  };
  start(0);
  start(1);
  while (walks[0] && walks[1]) {
    walks[0]->step();
    walks[1]->step();
    if (!walks[0]->running()) end(0);
    if (!walks[1]->running()) end(1);
  }
  for (int lane = 0; lane < 2; ++lane) {
    while (walks[lane]) {
      walks[lane]->step();
      if (!walks[lane]->running()) end(lane);
    }
  }
}

int KdForest::searchScalar(const float* query, int maxChecks, TwoNearest& best,
                           Scratch& scratch) const {
  Walk<ScalarCells, false> walk(*this, query, maxChecks, best, scratch.lanes[0]);
  return searchOne(walk, best);
}

void KdForest::searchEachScalar(const float* queries, std::size_t stride, int count, int maxChecks,
                                TwoNearest* best, Scratch& scratch, int* checks) const {
  searchEach<ScalarCells, false>(queries, stride, count, maxChecks, best, scratch, checks);
}

#ifdef WAYMARK_FOREST_HAVE_AVX2
__attribute__((target("avx2"))) int KdForest::searchAvx2(const float* query, int maxChecks,
                                                         TwoNearest& best, Scratch& scratch) const {
  Walk<Avx2Cells, true> walk(*this, query, maxChecks, best, scratch.lanes[0]);
  return searchOne(walk, best);
}

__attribute__((target("avx2"))) void KdForest::searchEachAvx2(const float* queries,
                                                              std::size_t stride, int count,
                                                              int maxChecks, TwoNearest* best,
                                                              Scratch& scratch, int* checks) const {
  searchEach<Avx2Cells, true>(queries, stride, count, maxChecks, best, scratch, checks);
}
#else
int KdForest::searchAvx2(const float* query, int maxChecks, TwoNearest& best,
                         Scratch& scratch) const {
  return searchScalar(query, maxChecks, best, scratch);
}

void KdForest::searchEachAvx2(const float* queries, std::size_t stride, int count, int maxChecks,
                              TwoNearest* best, Scratch& scratch, int* checks) const {
  searchEachScalar(queries, stride, count, maxChecks, best, scratch, checks);
}
#endif

}  // namespace waymark
