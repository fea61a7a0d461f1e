#include "waymark/features/correspondence.hpp"

#include "waymark/features/descriptor_distance.hpp"
#include "waymark/features/kd_forest.hpp"
#include "waymark/features/surf_pool.hpp"

#include <opencv2/core/utility.hpp>
#include <opencv2/flann.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace waymark {

namespace {

// Pairs pass when the nearest squared distance is below this fraction of the
// second nearest.
constexpr double kRatio = 0.6;
// Pairs whose direction differs from the median by this much or more are dropped.
constexpr double kMaxDirectionSpread = 2.0;

// The index reads rows through the data pointer; a view into a larger matrix
// has to be made contiguous first.
cv::Mat contiguous(const cv::Mat& m) {
  return m.isContinuous() ? m : m.clone();
}

// The two nearest neighbours of one query, ordered as cv::flann::Index orders
// its results (by distance, then by indexed row) and admitted under the same
// rule (only when closer than the current second). The search reports every
// candidate through addPoint; keeping the two best in place spares the
// per-candidate tree allocations of the library's own result set.
class TwoNearestFlann final : public cvflann::ResultSet<float> {
 public:
  bool full() const override { return count_ == 2; }
  float worstDist() const override { return dist_[1]; }

  void addPoint(float dist, int index) override {
    if (!(dist < dist_[1])) return;
    if (count_ > 0 && dist == dist_[0] && index == index_[0]) return;
    if (count_ == 0 || dist < dist_[0] || (dist == dist_[0] && index < index_[0])) {
      dist_[1] = dist_[0];
      index_[1] = index_[0];
      dist_[0] = dist;
      index_[0] = index;
    } else {
      dist_[1] = dist;
      index_[1] = index;
    }
    count_ = std::min(count_ + 1, 2);
  }

  void copyTo(int* indices, float* dists) const {
    std::copy(index_, index_ + 2, indices);
    std::copy(dist_, dist_ + 2, dists);
  }

 private:
  float dist_[2] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
  int index_[2] = {-1, -1};
  int count_ = 0;
};

using FlannTrees = cvflann::KDTreeIndex<cvflann::L2<float>>;

// The tree node type, and so the type of the search's branch heap, is private
// to FlannTrees. An explicit instantiation may name a private member: this one
// hands out a pointer to the tree roots, whose type tells the node type.
struct TreeRootsTag {};
auto treeRootsMember(TreeRootsTag);
template <auto Member>
struct ExposeTreeRoots {
  friend auto treeRootsMember(TreeRootsTag) { return Member; }
};
template struct ExposeTreeRoots<&FlannTrees::tree_roots_>;
using FlannNodePtr =
    std::remove_pointer_t<std::remove_reference_t<decltype(std::declval<FlannTrees&>().*
                                                           treeRootsMember(TreeRootsTag{}))>>;
using FlannBranchHeap = cvflann::Heap<cvflann::BranchStruct<FlannNodePtr, float>>;

// The search keeps its unexplored branches in a heap taken from a pool with
// one heap per thread, and drops new branches once that heap holds as many
// as it has room for. The pool only ever enlarges a heap: a thread that once
// searched a larger index keeps more branches and can return other
// neighbours. Before a thread searches, this gives it a heap with room for
// exactly `rows` branches, the heap of a thread that has searched no larger
// index, so the result depends only on the trees and the query.
// Per thread: room for the two nearest of every row of a stripe, all empty.
std::vector<TwoNearest>& nearestOf(int rows) {
  thread_local std::vector<TwoNearest> nearest;
  nearest.assign(static_cast<std::size_t>(rows), TwoNearest{});
  return nearest;
}

void giveThreadBranchHeapFor(int rows) {
  const cv::Ptr<FlannBranchHeap> heap =
      FlannBranchHeap::getPooledInstance(cv::utils::getThreadID(), rows);
  if (heap->capacity() != rows) *heap = FlannBranchHeap(rows);
}

}  // namespace

// The randomized KD-trees that cv::flann::Index builds for KDTreeIndexParams(4)
// over L2 float data, held directly: without the wrapper's per-call parameter
// conversions and its set-based result set, and with the tree code compiled
// here, a 500 x 300 search takes about a quarter fewer instructions and the
// build about half.
struct DescriptorIndex::Trees {
  explicit Trees(const cv::Mat& data)
      : index(
            cvflann::Matrix<float>(const_cast<float*>(data.ptr<float>()),
                                   static_cast<size_t>(data.rows), static_cast<size_t>(data.cols)),
            cvflann::KDTreeIndexParams(4)),
        search(64) {
    index.buildIndex();
  }
  FlannTrees index;
  const cvflann::SearchParams search;
};

// Our trees are seeded with a constant: the same rows give the same trees.
constexpr std::uint64_t kForestSeed = 0x5EEDF0E57ull;
constexpr int kTrees = 4;
constexpr int kChecks = 64;

void findCorrespondences(const cv::Mat& queryDescriptors, const cv::Mat& indexedDescriptors,
                         PairList& pairs) {
  findCorrespondences(queryDescriptors, indexedDescriptors, pairs, kDefaultMatcher);
}

void findCorrespondences(const cv::Mat& queryDescriptors, const cv::Mat& indexedDescriptors,
                         PairList& pairs, Matcher matcher) {
  DescriptorIndex(indexedDescriptors, matcher).findCorrespondences(queryDescriptors, pairs, 1);
}

DescriptorIndex::DescriptorIndex() = default;
DescriptorIndex::~DescriptorIndex() = default;
DescriptorIndex::DescriptorIndex(DescriptorIndex&&) noexcept = default;
DescriptorIndex& DescriptorIndex::operator=(DescriptorIndex&&) noexcept = default;

DescriptorIndex::DescriptorIndex(const cv::Mat& indexedDescriptors, Matcher matcher)
    : matcher_(matcher), indexed_(contiguous(indexedDescriptors)) {
  // Without a second indexed row there is no second neighbour for the ratio
  // test (and FLANN refuses to search for two).
  if (indexed_.rows < 2) return;
  CV_Assert(indexed_.type() == CV_32F);
  switch (matcher_) {
    case Matcher::kKdTree:
      forest_ = std::make_unique<KdForest>(indexed_, kTrees, kForestSeed);
      break;
    case Matcher::kFlann:
      flann_ = std::make_unique<Trees>(indexed_);
      break;
    case Matcher::kExact:
      break;
  }
}

void DescriptorIndex::searchTwoNearest(const cv::Mat& queryDescriptors, cv::Mat& indices,
                                       cv::Mat& dists, int threads) const {
  CV_Assert(indexed_.rows >= 2 && queryDescriptors.type() == CV_32F &&
            queryDescriptors.cols == indexed_.cols);
  const cv::Mat m_object = contiguous(queryDescriptors);
  const int rows = m_object.rows;
  indices.create(rows, 2, CV_32S);
  dists.create(rows, 2, CV_32F);

  // A stripe below ~64 queries is not worth a thread.
  const int stripes = std::max(1, std::min(surf::resolveThreadCount(threads), rows / 64));
  surf::parallelFor(stripes, stripes, [&](int stripe) {
    const int begin = rows * stripe / stripes;
    const int end = rows * (stripe + 1) / stripes;
    // Each thread keeps its working memory from call to call (a frame's
    // search would otherwise allocate and clear it anew).
    thread_local KdForest::Scratch scratch;
    if (matcher_ == Matcher::kFlann) giveThreadBranchHeapFor(indexed_.rows);
    auto store = [&](int i, const TwoNearest& nearest) {
      std::copy(nearest.index, nearest.index + 2, indices.ptr<int>(i));
      std::copy(nearest.dist, nearest.dist + 2, dists.ptr<float>(i));
    };
    if (matcher_ == Matcher::kKdTree) {
      // The rows' searches overlap two at a time (the same neighbours as one
      // at a time).
      std::vector<TwoNearest>& nearest = nearestOf(end - begin);
      forest_->searchTwoNearestEach(m_object.ptr<float>(begin), m_object.step1(), end - begin,
                                    kChecks, nearest.data(), scratch);
      for (int i = begin; i < end; ++i) store(i, nearest[static_cast<std::size_t>(i - begin)]);
      return;
    }
    int i = begin;
    for (; i < end; ++i) {
      const float* query = m_object.ptr<float>(i);
      int* index = indices.ptr<int>(i);
      float* dist = dists.ptr<float>(i);
      if (matcher_ == Matcher::kFlann) {
        TwoNearestFlann nearest;
        flann_->index.findNeighbors(nearest, query, flann_->search);
        nearest.copyTo(index, dist);
        continue;
      }
      store(i, exactTwoNearest(query, indexed_));
    }
  });
}

void DescriptorIndex::findCorrespondences(const cv::Mat& queryDescriptors, PairList& pairs,
                                          int threads) const {
  if (indexed_.rows < 2 || queryDescriptors.rows < 1) return;
  cv::Mat m_indices, m_dists;
  searchTwoNearest(queryDescriptors, m_indices, m_dists, threads);
  for (int i = 0; i < m_indices.rows; ++i) {
    const float* dist = m_dists.ptr<float>(i);
    if (dist[0] < kRatio * dist[1]) {
      pairs.push_back({i, m_indices.ptr<int>(i)[0]});
    }
  }
}

float pairDirection(cv::Point2f q, cv::Point2f t, int h) {
  // Every step rounds to float, as the recorded turns were computed.
  const float dx = t.x - q.x;
  const float dy = static_cast<float>(h) + t.y - q.y;
  const float a = static_cast<float>(std::atan2(static_cast<double>(dy), static_cast<double>(dx)));
  return static_cast<float>(a * 180.0 / 3.14159265);
}

void filterByDirection(const std::vector<SurfPoint>& queryKeypoints,
                       const std::vector<SurfPoint>& indexedKeypoints, const PairList& pairsIn,
                       PairList& pairsOut, int h) {
  const std::size_t pairCount = pairsIn.size();
  if (pairCount == 0) return;

  std::vector<float> smerVect(pairCount);
  for (std::size_t p = 0; p < pairCount; ++p) {
    const SurfPoint& q = queryKeypoints.at(static_cast<std::size_t>(pairsIn[p].query));
    const SurfPoint& t = indexedKeypoints.at(static_cast<std::size_t>(pairsIn[p].indexed));
    smerVect[p] = pairDirection(q.pt, t.pt, h);
  }

  std::vector<float> smerVectSort = smerVect;
  std::sort(smerVectSort.begin(), smerVectSort.end());
  const float median = smerVectSort[pairCount / 2];  // upper middle value for an even count

  for (std::size_t p = 0; p < pairCount; ++p) {
    const float difference = smerVect[p] - median;
    if (std::fabs(difference) < kMaxDirectionSpread) pairsOut.push_back(pairsIn[p]);
  }
}

}  // namespace waymark
