// Correspondences between two feature sets: which features of a newer frame
// (the query set) are the features of a recorded or reference frame (the
// indexed set), and which of those pairs agree on one direction.
//
// The navigation phase queries the live set against the segment's recorded
// set; the teach phase queries each later frame against the segment's
// reference frame. Both call findCorrespondences, then filterByDirection on
// its output, and use only the filtered list.
#pragma once

#include "waymark/features/feature_set.hpp"

#include <opencv2/core.hpp>

#include <vector>

namespace waymark {

// Pairs as consecutive entries: (query index, indexed index), (query index,
// indexed index), ... The indices are rows of the two descriptor matrices and
// positions in the two keypoint vectors.
using PairList = std::vector<int>;

// Appends to `pairs` (which is not cleared first) one pair (i, j) for every
// query row i whose nearest indexed row j passes the ratio test: squared
// distance to the nearest < 0.6 x squared distance to the second nearest,
// strictly. Query rows come out in ascending order, each at most once; an
// indexed row may appear in several pairs.
//
// The search is approximate: an index of 4 randomized KD-trees built anew on
// every call, 2 nearest neighbours, at most 64 leaves checked per query
// (cv::flann::Index). Its randomness depends on how many indexes the process
// has built before, so two calls on the same data may differ where
// neighbours are close.
//
// Both matrices are N x 64 CV_32F (one descriptor per row, the same column
// count). Precondition: both hold >= 1 row; the callers skip the search
// otherwise. An indexed set of a single row has no second neighbour and so
// yields no pairs (nothing is appended); an empty matrix likewise.
void findCorrespondences(const cv::Mat& queryDescriptors, const cv::Mat& indexedDescriptors,
                         PairList& pairs);

// Direction in degrees of the line from query point q to its partner t drawn
// `h` pixels below it (the indexed frame shown under the query frame):
// atan2(h + t.y - q.y, t.x - q.x), computed in single precision and converted
// with 180 / 3.14159265. 90 means no sideways shift; below 90 the partner lies
// to the right of q, above 90 to the left. Strictly between 0 and 180 when
// both points lie inside frames of height h.
float pairDirection(cv::Point2f q, cv::Point2f t, int h);

// Appends to `pairsOut` the pairs of `pairsIn` whose direction (pairDirection
// with offset h, the frame height) differs from the median direction by less
// than 2.0 degrees, in their input order. The median is the upper middle value
// of the sorted directions. `pairsIn` is left unchanged; with fewer than one
// whole pair nothing is appended. Every index of `pairsIn` must be valid in
// its keypoint vector.
void filterByDirection(const std::vector<SurfPoint>& queryKeypoints,
                       const std::vector<SurfPoint>& indexedKeypoints, const PairList& pairsIn,
                       PairList& pairsOut, int h);

}  // namespace waymark
