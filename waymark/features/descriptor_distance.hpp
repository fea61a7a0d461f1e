// Squared Euclidean distances between descriptor rows, and the exact two
// nearest rows of a set.
//
// Every distance here is summed in one fixed order, whatever instructions the
// CPU offers: lane k (k = 0..7) adds (a[c] - b[c])^2 over the columns
// c = k, k + 8, k + 16, ... in ascending order (each square and each sum
// rounded to float on its own), and the eight lanes are then added as
// ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)). So the scalar and the
// AVX2 kernels give the same float bit for bit, and a search gives the same
// neighbours on every machine.
#pragma once

#include <opencv2/core.hpp>

#include <limits>

namespace waymark {

// Which instructions compute the distances. kAutomatic takes AVX2 where the
// CPU has it and the row length is a multiple of 8, and the scalar kernel
// otherwise; an explicit kAvx2 that cannot run falls back to kScalar too.
enum class DistanceKernel { kAutomatic, kScalar, kAvx2 };

// Whether `kernel` really runs on this CPU (kAutomatic and kScalar always do).
bool distanceKernelAvailable(DistanceKernel kernel);

// The squared distance of two rows of `cols` floats, in the order above.
float squaredDistance(const float* a, const float* b, int cols,
                      DistanceKernel kernel = DistanceKernel::kAutomatic);

// squaredDistance with the kernel chosen once, for loops over many rows.
using DistanceFunction = float (*)(const float* a, const float* b, int cols);
DistanceFunction distanceFunction(DistanceKernel kernel, int cols);

// squaredDistance of `query` to each of the `count` rows rows[i], into
// out[i], with the kernel chosen once; several rows at a time where it can.
using DistancesFunction = void (*)(const float* query, const float* const* rows, int count,
                                   int cols, float* out);
DistancesFunction distancesFunction(DistanceKernel kernel, int cols);

// The two best rows offered so far, ordered by distance and then by row, so
// that the outcome does not depend on the order of the offers. Rows at an
// infinite or NaN distance are never taken; an empty place keeps row -1 at an
// infinite distance.
struct TwoNearest {
  int index[2] = {-1, -1};
  float dist[2] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};

  bool full() const { return index[1] >= 0; }

  void offer(float d, int row) {
    if (precedes(d, row, dist[0], index[0])) {
      dist[1] = dist[0];
      index[1] = index[0];
      dist[0] = d;
      index[0] = row;
    } else if (row != index[0] && precedes(d, row, dist[1], index[1])) {
      dist[1] = d;
      index[1] = row;
    }
  }

 private:
  static bool precedes(float d, int row, float otherDist, int otherRow) {
    return d < otherDist || (d == otherDist && otherRow >= 0 && row < otherRow);
  }
};

// The exact two nearest rows of `indexed` (N x cols CV_32F, any step) to the
// `cols` floats at `query`: every row is compared. Ties go to the lower row.
TwoNearest exactTwoNearest(const float* query, const cv::Mat& indexed,
                           DistanceKernel kernel = DistanceKernel::kAutomatic);

}  // namespace waymark
