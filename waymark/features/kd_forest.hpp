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
// the same trees, and the same query the same neighbours, on every call.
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
    // A cell left unexplored, entered off the query's side of a split.
    struct Step {
      int node;
      int parent;  // the step before it on the cell's path, -1 for none
      int dim;     // the split's dimension
      float gap2;  // squared distance of the query from the split plane
    };
    struct Branch {
      float bound;  // lower bound of the distance of every row in the cell
      int step;
    };
    void push(Branch b);
    void siftDown(std::size_t i, Branch b);
    void closeHole();  // pops the top entry if no push has filled it

    std::vector<std::uint32_t> visited;  // per row: the query count when last compared
    std::uint32_t query = 0;
    // A binary min-heap on bound. While a popped cell is descended its entry
    // stays on top as a hole for the first cell the descent leaves.
    std::vector<Branch> heap;
    int heapSize = 0;
    bool holeOnTop = false;
    // Every step of the query; a node is passed at most once per query, so
    // both arrays hold as many entries as the forest has nodes.
    std::vector<Step> steps;
    int stepCount = 0;
    std::vector<float> gap2;  // per dimension, for the cell being descended
  };

  KdForest() = default;
  // Builds `trees` trees over the rows of `data` (N x D CV_32F), splitting
  // every node of more than `leafRows` rows. Reads the rows in place: the
  // caller keeps `data` alive and unchanged while the forest is used.
  KdForest(const cv::Mat& data, int trees, std::uint64_t seed, int leafRows = 1);

  int rows() const { return data_.rows; }

  // The two nearest rows to the D floats at `query` among at most
  // `maxChecks` distinct rows compared (the first leaf of every tree
  // included); with maxChecks >= rows() it is exact. Returns the number of
  // rows compared.
  int searchTwoNearest(const float* query, int maxChecks, TwoNearest& best, Scratch& scratch,
                       DistanceKernel kernel = DistanceKernel::kAutomatic) const;

 private:
  struct Node {
    int dim;       // split dimension; -1 for a leaf
    float split;   // rows with a value below it lie left, the others right
    int child[2];  // left and right child; for a leaf its range in order_
  };

  int build(int begin, int end, int leafRows, std::uint64_t& rng);
  void descend(const float* query, int node, float bound, int step, int maxChecks, int& checks,
               TwoNearest& best, Scratch& scratch, DistanceFunction distance) const;

  cv::Mat data_;
  std::vector<Node> nodes_;
  std::vector<int> roots_;
  std::vector<int> order_;  // the rows of every tree, leaf by leaf
};

}  // namespace waymark
