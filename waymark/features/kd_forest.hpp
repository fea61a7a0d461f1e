// Randomized KD-trees for the approximate two nearest descriptors.
//
// Several KD-trees over the same rows, each split differently at random: at
// every node the split dimension is drawn from the three dimensions of largest
// variance (estimated from up to 100 of the node's rows) and the split value
// is the mean there; each leaf holds one row (rows that cannot be told apart
// share a leaf). A search descends every tree to the leaf of the query, then
// keeps visiting the unexplored cell that lies nearest the query over all
// trees, until it has compared a given number of distinct rows. The distance
// of a cell is an exact lower bound of the distance of every row in it (the
// per-dimension gaps of the cell, as they are known along its path), so the
// search visits cells in the order of that bound and stops early once no cell
// can hold a row nearer than the second best.
//
// The trees depend only on the rows and the seed: the same rows and seed give
// the same trees, and the same query the same neighbours, on every call and
// with every kernel (the split statistics are float sums in one fixed order,
// the distances those of descriptor_distance.hpp).
#pragma once

#include "waymark/features/descriptor_distance.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace waymark {

class KdForest {
 public:
  // Working memory of one search thread, reused from query to query.
  class Scratch {
   private:
    friend class KdForest;
    // What one query's search works in; a pair of queries uses both.
    struct Lane {
      std::vector<std::uint32_t> visited;  // per row: the query count when last compared
      std::uint32_t query = 0;
      // The cells left unexplored, in no order: their bounds (infinite past
      // the last one, up to a whole number of vectors), the smallest bound
      // of each 8, and their subtrees. Every cell is the far side of a split
      // that the query passed, and a node is passed at most once per query,
      // so there are at most as many as split nodes. The float arrays have
      // room to start on a 32-byte boundary.
      std::vector<float> bounds;
      std::vector<float> groupLeast;
      std::vector<int> open;
    };
    Lane lanes[2];
  };

  KdForest() = default;
  // Builds `trees` trees over the rows of `data` (N x D CV_32F), splitting
  // every node of more than `leafRows` rows. Reads the rows in place: the
  // caller keeps `data` alive and unchanged while the forest is used.
  // `kernel` chooses the instructions of the build's sums and of the search's
  // distances; every kernel gives the same trees and the same neighbours.
  KdForest(const cv::Mat& data, int trees, std::uint64_t seed, int leafRows = 1,
           DistanceKernel kernel = DistanceKernel::kAutomatic);

  int rows() const { return data_.rows; }

  // The two nearest rows to the D floats at `query` among at most
  // `maxChecks` distinct rows compared (the first leaf of every tree
  // included); with maxChecks >= rows() it is exact. Rows already in `best`
  // stay candidates. Returns the number of rows compared.
  int searchTwoNearest(const float* query, int maxChecks, TwoNearest& best, Scratch& scratch) const;

  // The two nearest rows to each of `count` queries, query i being the D
  // floats at queries + i * stride, into best[i] (whose rows stay candidates,
  // as in searchTwoNearest). Each query is searched exactly as
  // searchTwoNearest would search it alone (the same rows compared, the same
  // neighbours): two searches at a time take turns, a cell each, so that the
  // waits of one overlap the work of the other, and a search that is done
  // hands its turn to the next query. When `checks` is given, checks[i] is
  // the number of rows compared for query i.
  void searchTwoNearestEach(const float* queries, std::size_t stride, int count, int maxChecks,
                            TwoNearest* best, Scratch& scratch, int* checks = nullptr) const;

 private:
  // A split node. A child reference c >= 0 is another split node; c < 0 is a
  // leaf: ~c < rows() is the one row of the leaf; otherwise, with
  // k = ~c - rows(), the leaf holds order_[leafRanges_[2k], leafRanges_[2k + 1]).
  // The node's cell spans [lo, hi) in its split dimension (infinite where no
  // split above it bounds that dimension), so a query's gap to the cell in
  // that dimension needs no walk up the tree.
  struct Node {
    float split;   // rows with a value below it lie left, the others right
    float lo, hi;  // the cell in dimension dim
    int dim;       // split dimension
    int child[2];  // left and right
  };

  struct BuildWork;
  int build(int begin, int end, int leafRows, std::uint64_t& rng, BuildWork& work);
  template <class Cells, bool kAvx2>
  class Walk;
  void prepare(Scratch::Lane& lane) const;
  bool useAvx2() const;
  int searchScalar(const float* query, int maxChecks, TwoNearest& best, Scratch& scratch) const;
  int searchAvx2(const float* query, int maxChecks, TwoNearest& best, Scratch& scratch) const;
  template <class Cells, bool kAvx2>
  void searchEach(const float* queries, std::size_t stride, int count, int maxChecks,
                  TwoNearest* best, Scratch& scratch, int* checks) const;
  void searchEachScalar(const float* queries, std::size_t stride, int count, int maxChecks,
                        TwoNearest* best, Scratch& scratch, int* checks) const;
  void searchEachAvx2(const float* queries, std::size_t stride, int count, int maxChecks,
                      TwoNearest* best, Scratch& scratch, int* checks) const;
  int leafCode(int begin, int end);

  cv::Mat data_;
  DistanceKernel kernel_ = DistanceKernel::kAutomatic;
  std::vector<Node> nodes_;
  std::vector<int> roots_;       // a child reference per tree
  std::vector<int> order_;       // the rows of every tree, leaf by leaf
  std::vector<int> leafRanges_;  // leaves of several rows: begin and end in order_
};

}  // namespace waymark
