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
#include "waymark/features/matcher.hpp"

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace waymark {

// Appends to `pairs` (which is not cleared first) one pair (i, j) for every
// query row i whose nearest indexed row j passes the ratio test: squared
// distance to the nearest < 0.6 x squared distance to the second nearest,
// strictly. Query rows come out in ascending order, each at most once; an
// indexed row may appear in several pairs.
//
// The two nearest indexed rows come from the search `matcher` names (see
// matcher.hpp), built anew on every call. The default search is approximate:
// 4 randomized KD-trees, 2 nearest neighbours, at most 64 indexed rows
// compared per query.
//
// Both matrices are N x 64 CV_32F (one descriptor per row, the same column
// count). Precondition: both hold >= 1 row; the callers skip the search
// otherwise. An indexed set of a single row has no second neighbour and so
// yields no pairs (nothing is appended); an empty matrix likewise.
void findCorrespondences(const cv::Mat& queryDescriptors, const cv::Mat& indexedDescriptors,
                         PairList& pairs);
void findCorrespondences(const cv::Mat& queryDescriptors, const cv::Mat& indexedDescriptors,
                         PairList& pairs, Matcher matcher);

class KdForest;

// The search of findCorrespondences over one indexed descriptor set, kept for
// many searches. A phase whose indexed set stays the same for a whole segment
// (the recorded set while navigating, the reference set while teaching) builds
// it once per segment instead of once per frame; each search is then the
// search and ratio test of findCorrespondences.
class DescriptorIndex {
 public:
  DescriptorIndex();
  // Copies nothing when `indexedDescriptors` (N x 64 CV_32F) is contiguous; the
  // caller keeps it alive and unchanged while the index is used. With fewer
  // than two rows there is no second neighbour for the ratio test, and no
  // search finds anything.
  explicit DescriptorIndex(const cv::Mat& indexedDescriptors, Matcher matcher = kDefaultMatcher);
  ~DescriptorIndex();
  DescriptorIndex(DescriptorIndex&&) noexcept;
  DescriptorIndex& operator=(DescriptorIndex&&) noexcept;

  int rows() const { return indexed_.rows; }
  Matcher matcher() const { return matcher_; }

  // Appends (query row, indexed row) for every query row whose nearest indexed
  // descriptor passes the ratio test, in ascending query order, as
  // findCorrespondences does. The search is split over up to `threads` threads
  // (0: all hardware threads); each query row is searched on its own, so the
  // result does not depend on the split.
  void findCorrespondences(const cv::Mat& queryDescriptors, PairList& pairs, int threads = 1) const;

  // The two nearest indexed rows of every query row and their squared
  // distances, nearest first: rows x 2 CV_32S and CV_32F. Requires rows() >= 2;
  // split over threads as findCorrespondences is.
  //   kKdTree  the rows found by KdForest (4 trees, 64 checks) and their
  //            distances as descriptor_distance.hpp sums them.
  //   kFlann   the output of cv::flann::Index::knnSearch(query, indices, dists,
  //            2, SearchParams(64)) on an index built with KDTreeIndexParams(4)
  //            from the same rows after the same cv::theRNG() state, run on a
  //            thread that has searched no larger cv::flann index (a thread
  //            that has keeps more branches and can find other rows), whatever
  //            our own threads searched before.
  //   kExact   the true two nearest (ties to the lower row), distances as
  //            descriptor_distance.hpp sums them.
  void searchTwoNearest(const cv::Mat& queryDescriptors, cv::Mat& indices, cv::Mat& dists,
                        int threads = 1) const;

 private:
  struct Trees;
  Matcher matcher_ = kDefaultMatcher;
  cv::Mat indexed_;
  std::unique_ptr<Trees> flann_;
  std::unique_ptr<KdForest> forest_;
};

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
// of the sorted directions. `pairsIn` is left unchanged; when it is empty
// nothing is appended. Every index of `pairsIn` must be valid in
// its keypoint vector.
void filterByDirection(const std::vector<SurfPoint>& queryKeypoints,
                       const std::vector<SurfPoint>& indexedKeypoints, const PairList& pairsIn,
                       PairList& pairsOut, int h);

}  // namespace waymark
