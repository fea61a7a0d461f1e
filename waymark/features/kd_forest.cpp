#include "waymark/features/kd_forest.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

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

}  // namespace

KdForest::KdForest(const cv::Mat& data, int trees, std::uint64_t seed, int leafRows) : data_(data) {
  CV_Assert(trees >= 1 && leafRows >= 1 &&
            (data.empty() || (data.dims == 2 && data.type() == CV_32F)));
  const int n = data.rows;
  if (n == 0) return;
  std::uint64_t rng = seed;
  order_.resize(static_cast<std::size_t>(trees) * static_cast<std::size_t>(n));
  nodes_.reserve(static_cast<std::size_t>(trees) * static_cast<std::size_t>(2 * n));
  for (int t = 0; t < trees; ++t) {
    const int begin = t * n;
    std::iota(order_.begin() + begin, order_.begin() + begin + n, 0);
    // Fisher-Yates: the sample of the upper nodes differs from tree to tree.
    for (int i = n - 1; i > 0; --i)
      std::swap(order_[begin + i], order_[begin + randomBelow(rng, i + 1)]);
    roots_.push_back(build(begin, begin + n, leafRows, rng));
  }
}

int KdForest::build(int begin, int end, int leafRows, std::uint64_t& rng) {
  const int cols = data_.cols;
  std::vector<double> sum(static_cast<std::size_t>(cols)), sumSq(static_cast<std::size_t>(cols));
  int dims[kCandidateDims];
  struct Pending {
    int node, begin, end;
  };
  std::vector<Pending> pending;
  const int root = static_cast<int>(nodes_.size());
  nodes_.push_back({});
  pending.push_back({root, begin, end});

  // The dimensions of largest variance over order_[b, b + count), at most
  // kCandidateDims of them and only those that vary, into dims[0..]; the
  // means go to `sum`.
  auto rankDims = [&](int b, int count) {
    double* __restrict s1 = sum.data();
    double* __restrict s2 = sumSq.data();
    std::fill(s1, s1 + cols, 0.0);
    std::fill(s2, s2 + cols, 0.0);
    for (int p = b; p < b + count; ++p) {
      const float* __restrict row = data_.ptr<float>(order_[p]);
      for (int c = 0; c < cols; ++c) {
        const double v = row[c];
        s1[c] += v;
        s2[c] += v * v;
      }
    }
    int ranked = 0;
    for (int c = 0; c < cols; ++c) {
      s1[c] /= count;
      const double variance = s2[c] / count - s1[c] * s1[c];
      s2[c] = variance;
      if (!(variance > 0.0)) continue;
      // Insertion into the short list, largest first; a tie keeps the lower
      // dimension first.
      if (ranked == kCandidateDims && !(variance > s2[dims[ranked - 1]])) continue;
      int at = std::min(ranked, kCandidateDims - 1);
      while (at > 0 && variance > s2[dims[at - 1]]) {
        dims[at] = dims[at - 1];
        --at;
      }
      dims[at] = c;
      ranked = std::min(ranked + 1, kCandidateDims);
    }
    return ranked;
  };
  auto partitionAt = [&](int b, int e, int dim, float split) {
    return static_cast<int>(
        std::partition(order_.begin() + b, order_.begin() + e,
                       [&](int row) { return data_.ptr<float>(row)[dim] < split; }) -
        order_.begin());
  };

  while (!pending.empty()) {
    const Pending job = pending.back();
    pending.pop_back();
    const int count = job.end - job.begin;
    int candidates = count > leafRows ? rankDims(job.begin, std::min(count, kSampleRows)) : 0;
    if (candidates == 0 && count > std::max(kSampleRows, leafRows))
      candidates = rankDims(job.begin, count);
    if (candidates == 0) {
      // Few enough rows, or rows that are all the same: a leaf.
      nodes_[job.node] = {-1, 0.0f, {job.begin, job.end}};
      continue;
    }
    const int dim = dims[randomBelow(rng, candidates)];
    float split = static_cast<float>(sum[dim]);
    int middle = partitionAt(job.begin, job.end, dim, split);
    if (middle == job.begin || middle == job.end) {
      // The mean rounded onto an end of the range: split below the largest
      // value instead, which leaves rows on both sides.
      split = data_.ptr<float>(order_[job.begin])[dim];
      for (int p = job.begin; p < job.end; ++p)
        split = std::max(split, data_.ptr<float>(order_[p])[dim]);
      middle = partitionAt(job.begin, job.end, dim, split);
    }
    const int left = static_cast<int>(nodes_.size());
    nodes_.push_back({});
    nodes_.push_back({});
    nodes_[job.node] = {dim, split, {left, left + 1}};
    pending.push_back({left + 1, middle, job.end});
    pending.push_back({left, job.begin, middle});
  }
  return root;
}

// The heap keeps an entry of infinite bound just past its end, so that a
// node's right child can always be read.
void KdForest::Scratch::push(Branch b) {
  if (holeOnTop) {
    holeOnTop = false;
    siftDown(0, b);
    return;
  }
  std::size_t i = static_cast<std::size_t>(heapSize++);
  heap[i + 1].bound = std::numeric_limits<float>::infinity();
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!(b.bound < heap[parent].bound)) break;
    heap[i] = heap[parent];
    i = parent;
  }
  heap[i] = b;
}

void KdForest::Scratch::siftDown(std::size_t i, Branch b) {
  const std::size_t n = static_cast<std::size_t>(heapSize);
  Branch* const h = heap.data();
  for (;;) {
    std::size_t c = 2 * i + 1;
    if (c >= n) break;
    c += static_cast<std::size_t>(h[c + 1].bound < h[c].bound);
    if (!(h[c].bound < b.bound)) break;
    h[i] = h[c];
    i = c;
  }
  h[i] = b;
}

void KdForest::Scratch::closeHole() {
  if (!holeOnTop) return;
  holeOnTop = false;
  --heapSize;
  const Branch last = heap[static_cast<std::size_t>(heapSize)];
  heap[static_cast<std::size_t>(heapSize)].bound = std::numeric_limits<float>::infinity();
  if (heapSize > 0) siftDown(0, last);
}

int KdForest::searchTwoNearest(const float* query, int maxChecks, TwoNearest& best,
                               Scratch& scratch, DistanceKernel kernel) const {
  if (roots_.empty() || maxChecks <= 0) return 0;
  const std::size_t rowCount = static_cast<std::size_t>(data_.rows);
  if (scratch.visited.size() != rowCount) {
    scratch.visited.assign(rowCount, 0);
    scratch.query = 0;
  }
  if (++scratch.query == 0) {
    std::fill(scratch.visited.begin(), scratch.visited.end(), 0);
    scratch.query = 1;
  }
  scratch.gap2.assign(static_cast<std::size_t>(data_.cols), 0.0f);
  if (scratch.steps.size() < nodes_.size()) {
    scratch.heap.resize(nodes_.size() + 1);
    scratch.steps.resize(nodes_.size());
  }
  scratch.heap[0].bound = std::numeric_limits<float>::infinity();
  scratch.heapSize = 0;
  scratch.holeOnTop = false;
  scratch.stepCount = 0;
  const DistanceFunction distance = distanceFunction(kernel, data_.cols);

  int checks = 0;
  for (int root : roots_)
    descend(query, root, 0.0f, -1, maxChecks, checks, best, scratch, distance);
  while (scratch.heapSize > 0 && checks < maxChecks) {
    const Scratch::Branch top = scratch.heap[0];
    // The nearest cell left cannot beat the second best: neither can any other.
    if (top.bound > best.dist[1] * kBoundSlack) break;
    scratch.holeOnTop = true;
    descend(query, scratch.steps[static_cast<std::size_t>(top.step)].node, top.bound, top.step,
            maxChecks, checks, best, scratch, distance);
    scratch.closeHole();
  }
  return checks;
}

void KdForest::descend(const float* query, int node, float bound, int step, int maxChecks,
                       int& checks, TwoNearest& best, Scratch& scratch,
                       DistanceFunction distance) const {
  Scratch::Step* const steps = scratch.steps.data();
  float* const gap2 = scratch.gap2.data();
  // The cell's gap in a dimension is set by the last split in that dimension
  // that its path crossed; along a path such gaps only grow.
  for (int s = step; s >= 0; s = steps[s].parent)
    gap2[steps[s].dim] = std::max(gap2[steps[s].dim], steps[s].gap2);
  const Node* const nodes = nodes_.data();
  while (nodes[node].dim >= 0) {
    const Node& n = nodes[node];
    const float diff = query[n.dim] - n.split;
    const int side = diff < 0.0f ? 0 : 1;
    const float planeGap2 = diff * diff;
    const float farBound = std::max(0.0f, bound - gap2[n.dim]) + planeGap2;
    if (!(farBound > best.dist[1] * kBoundSlack)) {
      const int s = scratch.stepCount++;
      steps[s] = {n.child[1 - side], step, n.dim, planeGap2};
      scratch.push({farBound, s});
    }
    node = n.child[side];
  }
  const Node& leaf = nodes[node];
  for (int p = leaf.child[0]; p < leaf.child[1] && checks < maxChecks; ++p) {
    const int row = order_[static_cast<std::size_t>(p)];
    if (scratch.visited[static_cast<std::size_t>(row)] == scratch.query) continue;
    scratch.visited[static_cast<std::size_t>(row)] = scratch.query;
    ++checks;
    best.offer(distance(query, data_.ptr<float>(row), data_.cols), row);
  }
  for (int s = step; s >= 0; s = steps[s].parent) gap2[steps[s].dim] = 0.0f;
}

}  // namespace waymark
