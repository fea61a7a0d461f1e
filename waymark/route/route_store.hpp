// The route store: what a teach run leaves on disk and a navigation run
// replays.
//
// Three OpenCV XML file storages and one JPEG per segment:
//   keypoint file    top-level map, one entry "segment%04d" per segment in
//                    recording order; each a block sequence of unnamed values,
//                    six per feature: x, y (reals), laplacian, size (ints),
//                    dir, hessian (reals), each group preceded by the comment
//                    "KeyPoint %06d" on a line of its own;
//   descriptor file  the same keys; 64 unnamed reals per feature, each group
//                    preceded by "Descriptor %06d";
//   segment-count    one entry "segmentNum" (int);
//   milestone image  the grey reference frame of segment s, dir +
//                    "/MilePointImg%06d.JPG".
// Group k of a segment in the descriptor file describes record k of the same
// segment in the keypoint file. Floats are stored widened to double and come
// back bit-exact (except -0.0, which reads as +0.0). The comment numbers are
// labels only; the readers ignore them.
//
// Files written by OpenCV's old C file-storage functions and by RouteWriter
// have the same node tree and read back the same; RouteWriter writes the very
// text that cv::FileStorage writes for its steps (storage_writer.hpp).
#pragma once

#include "waymark/features/feature_set.hpp"
#include "waymark/route/storage_writer.hpp"

#include <opencv2/core.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace waymark {

// Values per stored keypoint record.
constexpr int kKeypointValues = 6;

// Where a route lives, relative to the working directory: the three file
// storages and the directory of the milestone images.
inline const char* const kKeyPointsFile = "DataLoad/keyPoints.xml";
inline const char* const kDescriptorsFile = "DataLoad/descriptors.xml";
inline const char* const kSegNumFile = "DataLoad/segNum.xml";
inline const char* const kMilestoneDir = "MilePointImgs";

// The upright features of a route (the reference frame of every segment, all
// its features, SURF with upright descriptors), written by the teach phase
// for the "HISTOGRAM" replay into files of their own in the directory of the
// keypoint file; the three files above stay as they are without them.
inline const char* const kUprightKeyPointsName = "uprightKeyPoints.xml";
inline const char* const kUprightDescriptorsName = "uprightDescriptors.xml";
// The file `name` in the directory of `file` ("DataLoad/keyPoints.xml",
// "uprightKeyPoints.xml" -> "DataLoad/uprightKeyPoints.xml").
std::string fileBeside(const std::string& file, const std::string& name);

// "segment%04d": the node name of segment s in both XML files.
std::string segmentNodeName(int s);

// dir + "/MilePointImg%06d.JPG" (callers pass "MilePointImgs").
std::string milestoneImagePath(const std::string& dir, int s);

// The files of one route: the three file storages and the directory of its
// milestone images.
struct RoutePaths {
  std::string keyPoints = kKeyPointsFile;
  std::string descriptors = kDescriptorsFile;
  std::string segNum = kSegNumFile;
  std::string milestoneDir = kMilestoneDir;

  std::string milestone(int s) const { return milestoneImagePath(milestoneDir, s); }
  // The directories that hold these files ("." for a bare file name), each
  // once, in sorted order.
  std::vector<std::string> directories() const;
};

// The writer steps of a teach run, in the order the teach loop calls them:
// open (once), then per segment beginSegment, storeFeature per stored feature,
// endSegment; release (or the destructor) completes both files, which until
// then hold only a beginning of their text. After a failed open every later
// step is a no-op. Not copyable; movable.
class RouteWriter {
 public:
  RouteWriter() = default;
  RouteWriter(const RouteWriter&) = delete;
  RouteWriter& operator=(const RouteWriter&) = delete;
  RouteWriter(RouteWriter&&) noexcept = default;
  RouteWriter& operator=(RouteWriter&&) noexcept;  // completes this writer's files first
  ~RouteWriter();

  // Step 1: opens (replacing) both files for writing. False when either cannot
  // be opened; then neither stays open.
  bool open(const std::string& keyPointsFile, const std::string& descriptorsFile);
  bool isOpen() const;

  // Step 2: starts the node segmentNodeName(s) in both files.
  void beginSegment(int s);

  // Step 3: writes record r (comment "KeyPoint %06d" with n, then its six
  // values) to the keypoint file, then descriptor d[0 .. length-1] (comment
  // "Descriptor %06d" with n) to the descriptor file. length is 64 for the
  // SURF descriptors the readers expect.
  void storeFeature(const SurfPoint& r, const float* d, int length, int n);

  // Step 4: ends the current node in the keypoint file, then in the
  // descriptor file.
  void endSegment();

  // Clean-up: completes and closes both files (an open segment node is closed
  // first). Safe to call more than once.
  void release();

 private:
  std::unique_ptr<StorageWriter> keyPoints_;
  std::unique_ptr<StorageWriter> descriptors_;
  bool segmentOpen_ = false;
};

// Step 5: writes `image` (the grey reference frame) as JPEG to `path`. False
// when it cannot be written (for example a missing directory); never throws.
bool saveMilestoneImage(const std::string& path, const cv::Mat& image);

// Step 6: writes segNumFile with the one entry "segmentNum" = segments. False
// when the file cannot be written.
bool writeSegmentCount(const std::string& segNumFile, int segments);

// Readers. They never throw and never block: nullopt means the store cannot
// be used, and `error` (when given) says which file and why, as "route store
// file <path> cannot be used: <reason>". A file cannot be used when
//   - it is missing, not a regular file (a FIFO, a device, a directory), or
//     larger than kMaxStoreFileBytes;
//   - it is not in the plain XML form the writers produce (storage_syntax.hpp);
//   - the segment has no node (an index at or beyond the stored segments);
//   - the node is not a sequence, or its values are not a whole number of
//     records (6 values, or 64), or a value is not a finite number or is not
//     allowed in its field (see below).
// An existing node with no values gives an empty result.
//
// Fields of a keypoint record, as the writer stores them:
//   x, y       finite, within [-1, kMaxFrameSide + 1];
//   laplacian  -1, 0 or 1;
//   size       a whole number in [1, kMaxSurfSize];
//   dir, hessian  finite and within the float range.
// Descriptor values: finite and within the float range.

// The largest store file the readers take (64 MiB): a descriptor file holds
// about 1.6 KB of text per feature, so this is room for some 40 000 features.
constexpr std::size_t kMaxStoreFileBytes = std::size_t{64} << 20;

// The keypoint records of segment segIndex, in stored order.
std::optional<std::vector<SurfPoint>> readSegmentKeypoints(const std::string& keyPointsFile,
                                                           int segIndex,
                                                           std::string* error = nullptr);

// The descriptors of segment segIndex: N x 64 CV_32F, row k for record k
// (0 x 64 for a node without values).
std::optional<cv::Mat> readSegmentDescriptors(const std::string& descriptorsFile, int segIndex,
                                              std::string* error = nullptr);

// "segmentNum" of the segment-count file; 0 when the key is missing. nullopt
// when the file cannot be used, or the value is not a whole number in the int
// range.
std::optional<int> readSegmentCount(const std::string& segNumFile, std::string* error = nullptr);

// The whole route in one parse of each file: element s for segment s, for
// s = 0 .. segments - 1. The file must hold exactly these segment nodes and
// nothing else at its top level; otherwise (a segment count that does not
// match the stored segments, a node left from another route) nullopt.
std::optional<std::vector<std::vector<SurfPoint>>> readRouteKeypoints(
    const std::string& keyPointsFile, int segments, std::string* error = nullptr);
std::optional<std::vector<cv::Mat>> readRouteDescriptors(const std::string& descriptorsFile,
                                                         int segments,
                                                         std::string* error = nullptr);

// The largest milestone image file the reader takes (16 MiB).
constexpr std::size_t kMaxMilestoneFileBytes = std::size_t{16} << 20;

// The bytes of the milestone image at `path`, checked without decoding it: a
// regular file of at most kMaxMilestoneFileBytes holding a JPEG whose header
// gives `frameSize`. nullopt, with the reason in `error` ("milestone image
// <path> cannot be used: <reason>"), otherwise.
std::optional<std::string> readMilestoneFile(const std::string& path, cv::Size frameSize,
                                             std::string* error = nullptr);

// A whole route, read once, as the navigation phase replays it: segment s's
// features in segments[s] (about 280 bytes per feature) and its milestone
// image as stored (a JPEG of some tens of KB) in milestones[s], or, when that
// image cannot be used, nothing there and the reason in milestoneErrors[s]
// (the phase reports it when the segment first needs its image).
struct StoredRoute {
  std::vector<FeatureSet> segments;
  std::vector<std::string> milestones;
  std::vector<std::string> milestoneErrors;
};

// Which file made a whole route unusable.
enum class RouteReadFailure { None, KeyPoints, Descriptors };

// Reads the `segments` segments of `paths` into `route` with one parse of each
// file (readRouteKeypoints, readRouteDescriptors) and the milestone images of
// `frameSize` (readMilestoneFile). Descriptors fails also when a segment's
// keypoints and descriptors differ in number. On failure `error` says why.
RouteReadFailure readStoredRoute(const RoutePaths& paths, int segments, cv::Size frameSize,
                                 StoredRoute& route, std::string& error);

// Decodes milestone bytes from readMilestoneFile as a 3-channel image (empty
// when they cannot be decoded). Never throws.
cv::Mat decodeMilestone(const std::string& bytes);

}  // namespace waymark
