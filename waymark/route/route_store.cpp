/*
 * Writes a route to disk and reads it back: keypoints and descriptors in two file storages with
 * one sequence per segment, the segment count in a third, and one JPEG image per segment.
 * RouteWriter fills the first two in step, so that a feature has the same position in both. On the
 * way back the storages pass through readStore(), whose helpers throw InvalidStore at the first
 * bad value, which the caller sees as nullopt and a reason. readStoredRoute() joins the parts; it
 * refuses a route whose counts disagree, but only records an unusable image.
 */
#include "waymark/route/route_store.hpp"

#include <opencv2/imgcodecs.hpp>

#include "waymark/route/jpeg_size.hpp"
#include "waymark/route/regular_file.hpp"
#include "waymark/route/storage_syntax.hpp"
#include "waymark/route/storage_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace waymark {

namespace {

// `label` followed by n as %06d, without printf (two of these per stored
// feature).
std::string numberedLabel(const char* label, int n) {
  // Digits and sign are handled apart so that the zeros go between them: 42 becomes 000042 and -42
  // becomes -00042. Longer numbers are kept whole, as with printf, and 16 characters hold any
  // 32-bit int.
  char digits[16];
  const char* const end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  const bool negative = n < 0;
  const std::size_t length = static_cast<std::size_t>(end - digits) - (negative ? 1 : 0);
  std::string text(label);
  if (negative) text += '-';
  const std::size_t width = negative ? 5 : 6;  // the sign counts in the width of 6
  if (length < width) text.append(width - length, '0');
  text.append(digits + (negative ? 1 : 0), length);
  return text;
}

// `pattern` must take exactly one int. A text beyond 63 characters would be cut, which the two
// short patterns used here never reach.
std::string formatted(const char* pattern, int value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Why a store cannot be used; read into the caller's message.
struct InvalidStore {
  std::string reason;
};

// Parses `path` as a file storage; malformed XML throws cv::Exception.
cv::FileStorage openForReading(const std::string& path) {
  std::string text, reason;
  // The size limit and the syntax check come before the library's parser, so a file that fails
  // either never reaches it.
  if (!readRegularFile(path, kMaxStoreFileBytes, text, reason)) throw InvalidStore{reason};
  if (const std::optional<std::string> syntaxError = storageSyntaxError(text))
    throw InvalidStore{*syntaxError};
  cv::FileStorage fs;
  // MEMORY makes the library parse `text` itself instead of taking it for a file name.
  if (!fs.open(text, cv::FileStorage::READ | cv::FileStorage::MEMORY))
    throw InvalidStore{"it is not a valid file storage"};
  return fs;
}

// Returns its own argument, so the caller's node has to outlive the result.
const cv::FileNode& mapRoot(const cv::FileNode& root) {
  if (!root.isMap()) throw InvalidStore{"its top level is not a map"};
  return root;
}

// The top-level entry `name`. An empty sequence reads back as a node of type
// NONE, just like a lookup that found nothing, so presence is decided by the
// map's keys.
std::optional<cv::FileNode> topLevelEntry(const cv::FileStorage& fs, const std::string& name) {
  // Kept in a variable because mapRoot() hands back a reference: a temporary passed to it in the
  // loop header could be gone before the first step.
  const cv::FileNode root = fs.root();
  for (const cv::FileNode& entry : mapRoot(root))
    if (entry.name() == name) return entry;
  return std::nullopt;
}

// NONE is let through because an empty sequence reads back that way; a segment without features is
// valid.
void checkSequence(const cv::FileNode& node, const std::string& name) {
  if (!node.isSeq() && !node.isNone()) throw InvalidStore{"node " + name + " is not a sequence"};
}

// The values of segment node `name`: its elements, or none for an empty node.
cv::FileNode segmentValues(const cv::FileStorage& fs, const std::string& name) {
  const std::optional<cv::FileNode> node = topLevelEntry(fs, name);
  // A missing node is an error, while a node that is present but empty goes on as a segment with
  // no values.
  if (!node) throw InvalidStore{"it has no node " + name};
  checkSequence(*node, name);
  return *node;
}

// The segment number of node name "segment%04d", or -1 for any other name.
int segmentNumberOf(const std::string& name) {
  const std::string prefix = "segment";
  // At most 9 digits, so the sum below stays at or under 999999999 and cannot overflow an int.
  if (name.compare(0, prefix.size(), prefix) != 0 || name.size() > prefix.size() + 9) return -1;
  int s = 0;
  for (std::size_t k = prefix.size(); k < name.size(); ++k) {
    if (name[k] < '0' || name[k] > '9') return -1;
    s = s * 10 + (name[k] - '0');
  }
  // Formatting the number again admits one spelling per segment: segment0007 gives 7, but segment7
  // and segment00007 give -1, and so does a bare "segment", whose sum is 0. Numbers above 9999
  // simply grow longer, so segment12345 is accepted.
  return name == segmentNodeName(s) ? s : -1;
}

// The nodes of segments 0 .. segments - 1, from a top level that holds these
// and nothing else.
std::vector<cv::FileNode> routeSegments(const cv::FileStorage& fs, int segments) {
  const cv::FileNode root = fs.root();
  const std::size_t stored = mapRoot(root).size();
  // The sign is tested first, since a negative count would turn into a huge one in the cast.
  if (segments < 0 || stored != static_cast<std::size_t>(segments)) {
    throw InvalidStore{"it holds " + std::to_string(stored) + " segments, not the " +
                       std::to_string(segments) + " of the segment count"};
  }
  std::vector<cv::FileNode> nodes(stored);
  std::vector<bool> seen(stored, false);
  for (const cv::FileNode& entry : root) {
    const std::string name = entry.name();
    const int s = segmentNumberOf(name);
    // The number of entries already equals `segments`, so if each entry is in range and none
    // repeats, every slot of `nodes` gets filled. With 3 segments, the entries 0, 2, 2 fail at the
    // second 2 and never leave slot 1 empty.
    if (s < 0 || s >= segments || seen[static_cast<std::size_t>(s)]) {
      throw InvalidStore{"it holds node " + name + ", which is not one of the " +
                         std::to_string(segments) + " segments of the segment count"};
    }
    checkSequence(entry, name);
    seen[static_cast<std::size_t>(s)] = true;
    // Placed by number and not by position in the file, so the stored order of the nodes does not
    // matter.
    nodes[static_cast<std::size_t>(s)] = entry;
  }
  return nodes;
}

// Every value of a segment node as a double, in stored order; all of them
// must be finite numbers, and there must be a whole number of records.
std::vector<double> numbers(const cv::FileNode& values, std::size_t recordLength) {
  // `recordLength` must not be 0. An empty node returns early as zero records, before the raw
  // read.
  std::vector<double> numbers(values.size());
  if (numbers.empty()) return numbers;
  try {
    // One pass in the library instead of a node object per value; it accepts
    // only ints and reals.
    values.readRaw("d", numbers.data(), numbers.size() * sizeof(double));
  } catch (const cv::Exception&) {
    throw InvalidStore{"a value is not a number"};
  }
  for (std::size_t position = 0; position < numbers.size(); ++position)
    if (!std::isfinite(numbers[position]))
      throw InvalidStore{"value " + std::to_string(position) + " is not finite"};
  // With records of 6 values, 12 values make two records and 13 are refused, so callers can index
  // whole records without checking the end.
  if (numbers.size() % recordLength != 0) {
    throw InvalidStore{"node " + values.name() + " holds " + std::to_string(numbers.size()) +
                       " values, not a whole number of records of " + std::to_string(recordLength)};
  }
  return numbers;
}

// `position` counts values from 0 across the whole segment node, not within a record.
[[noreturn]] void refuseField(const char* field, std::size_t position, const std::string& what) {
  throw InvalidStore{std::string(field) + " (value " + std::to_string(position) + ") " + what};
}

float floatValue(double number, std::size_t position) {
  // Checked before the cast, because converting a double beyond the float range is undefined
  // behaviour. A value such as 1e39 is finite as a double, passes numbers() and is stopped here.
  if (std::fabs(number) > std::numeric_limits<float>::max())
    throw InvalidStore{"value " + std::to_string(position) + " is out of the float range"};
  return static_cast<float>(number);
}

float coordinate(const char* field, double number, std::size_t position) {
  // A NaN would slip through both comparisons; numbers() has already refused it.
  if (number < -1.0 || number > kMaxFrameSide + 1.0)
    refuseField(field, position, "lies outside [-1, " + std::to_string(kMaxFrameSide + 1) + "]");
  return static_cast<float>(number);
}

// A whole number in [low, high], as the writer stores its ints.
int wholeNumber(const char* field, double number, std::size_t position, int low, int high) {
  // The range is tested before the cast to int, which is undefined for values that do not fit. For
  // [-1, 1], 1.0 is accepted while 0.5 and 2.0 are refused.
  if (number != std::floor(number) || number < low || number > high) {
    refuseField(
        field, position,
        "is not a whole number in [" + std::to_string(low) + ", " + std::to_string(high) + "]");
  }
  return static_cast<int>(number);
}

// Reads the fields by position alone, so their order must stay that of
// RouteWriter::storeFeature(): x, y, laplacian, size, dir, hessian. The index passed along with
// each value only serves the message: with six values per record, the size in record 2 is reported
// as value 15.
std::vector<SurfPoint> keypointRecords(const cv::FileNode& node) {
  const std::vector<double> values = numbers(node, kKeypointValues);
  std::vector<SurfPoint> keypoints(values.size() / kKeypointValues);
  for (std::size_t k = 0; k < keypoints.size(); ++k) {
    const std::size_t i = k * kKeypointValues;
    SurfPoint& record = keypoints[k];
    record.pt.x = coordinate("x", values[i], i);
    record.pt.y = coordinate("y", values[i + 1], i + 1);
    record.laplacian = wholeNumber("laplacian", values[i + 2], i + 2, -1, 1);
    record.size = wholeNumber("size", values[i + 3], i + 3, 1, kMaxSurfSize);
    record.dir = floatValue(values[i + 4], i + 4);
    record.hessian = floatValue(values[i + 5], i + 5);
  }
  return keypoints;
}

cv::Mat descriptorRows(const cv::FileNode& node) {
  const std::vector<double> values = numbers(node, kDescriptorLength);
  // An empty segment gives a matrix of 0 rows, which agrees with an empty keypoint list when
  // readStoredRoute() compares the counts.
  cv::Mat descriptors(static_cast<int>(values.size() / kDescriptorLength), kDescriptorLength,
                      CV_32F);
  float* out = descriptors.ptr<float>();  // freshly allocated, so continuous
  for (std::size_t i = 0; i < descriptors.total(); ++i) out[i] = floatValue(values[i], i);
  return descriptors;
}

// Runs `read` on the storage at `path`; any failure, of the file or of the
// library's parser, becomes nullopt and the reason in `error`.
template <typename Result, typename Read>
std::optional<Result> readStore(const std::string& path, std::string* error, Read read) {
  std::string reason;
  try {
    cv::FileStorage fs = openForReading(path);
    // The nodes that `read` works on belong to `fs`, which closes when this block ends, so `read`
    // must return values of its own and not nodes.
    return read(fs);
  } catch (const InvalidStore& invalid) {
    reason = invalid.reason;
  } catch (const cv::Exception& e) {
    // This handler has to stand before the one for std::exception, the base class of
    // cv::Exception, or it would never run.
    reason = "it is not a valid file storage (" + e.msg + ")";
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (error) *error = "route store file " + path + " cannot be used: " + reason;
  return std::nullopt;
}

}  // namespace

// Writer and readers both take the node name from here, and segmentNumberOf() checks names against
// it, so a change of pattern makes stored routes unreadable.
std::string segmentNodeName(int s) {
  return formatted("segment%04d", s);
}

// For a bare file name the parent is empty and the result is `name` alone; an absolute `name`
// replaces the directory altogether.
std::string fileBeside(const std::string& file, const std::string& name) {
  return (std::filesystem::path(file).parent_path() / name).string();
}

// Segment 7 in directory d gives d/MilePointImg000007.JPG.
std::string milestoneImagePath(const std::string& dir, int s) {
  return dir + formatted("/MilePointImg%06d.JPG", s);
}

// The set drops repeated names and sorts the rest. Dropping them matters for RouteLock, which
// opens each listed directory separately: two exclusive locks on one directory would block each
// other. The sorted order lets runs with the same paths lock in the same sequence.
std::vector<std::string> RoutePaths::directories() const {
  std::set<std::string> dirs;
  for (const std::string& file : {keyPoints, descriptors, segNum}) {
    const std::filesystem::path dir = std::filesystem::path(file).parent_path();
    // A file name without a directory has an empty parent path, which open() could not use; "."
    // names the working directory instead.
    dirs.insert(dir.empty() ? std::string(".") : dir.string());
  }
  dirs.insert(milestoneDir.empty() ? std::string(".") : milestoneDir);
  return {dirs.begin(), dirs.end()};
}

// ---- writer -------------------------------------------------------------

RouteWriter::~RouteWriter() {
  release();
}

RouteWriter& RouteWriter::operator=(RouteWriter&& other) noexcept {
  if (this != &other) {
    // Completes the files this writer had open before it takes over the other's. The source is
    // left without writers and with its flag cleared, so its later release() does nothing.
    release();
    keyPoints_ = std::move(other.keyPoints_);
    descriptors_ = std::move(other.descriptors_);
    segmentOpen_ = std::exchange(other.segmentOpen_, false);
  }
  return *this;
}

// Opens both files or neither: if one fails, release() drops the other as well. Calling it on a
// writer in use first completes the earlier pair of files.
bool RouteWriter::open(const std::string& keyPointsFile, const std::string& descriptorsFile) {
  release();
  keyPoints_ = std::make_unique<StorageWriter>();
  descriptors_ = std::make_unique<StorageWriter>();
  if (keyPoints_->open(keyPointsFile) && descriptors_->open(descriptorsFile)) return true;
  release();
  return false;
}

// The pointers are tested first because they are null before open() and after release().
bool RouteWriter::isOpen() const {
  return keyPoints_ && keyPoints_->isOpen() && descriptors_ && descriptors_->isOpen();
}

void RouteWriter::beginSegment(int s) {
  if (!isOpen()) return;
  // A segment left open is closed here, so sequences never nest and endSegment() between two
  // segments may be left out.
  if (segmentOpen_) endSegment();
  const std::string segName = segmentNodeName(s);
  keyPoints_->beginSequence(segName);
  descriptors_->beginSequence(segName);
  segmentOpen_ = true;
}

// Does nothing outside a segment. `n` goes only into the comments in the files, and the readers
// find features by position. `length` has to equal kDescriptorLength, because descriptorRows()
// cuts the sequence into records of that size.
void RouteWriter::storeFeature(const SurfPoint& r, const float* d, int length, int n) {
  if (!isOpen() || !segmentOpen_) return;
  keyPoints_->comment(numberedLabel("KeyPoint ", n));
  // This order is the file format: keypointRecords() picks the fields by their offset.
  keyPoints_->writeReal(static_cast<double>(r.pt.x));
  keyPoints_->writeReal(static_cast<double>(r.pt.y));
  keyPoints_->writeInt(r.laplacian);
  keyPoints_->writeInt(r.size);
  keyPoints_->writeReal(static_cast<double>(r.dir));
  keyPoints_->writeReal(static_cast<double>(r.hessian));

  descriptors_->comment(numberedLabel("Descriptor ", n));
  for (int j = 0; d != nullptr && j < length; ++j)
    descriptors_->writeReal(static_cast<double>(d[j]));
}

void RouteWriter::endSegment() {
  if (!isOpen() || !segmentOpen_) return;
  keyPoints_->endSequence();
  descriptors_->endSequence();
  segmentOpen_ = false;
}

void RouteWriter::release() {
  // The open sequences must end while the writers still exist, before the resets complete the
  // files.
  endSegment();
  // Needed on its own, as endSegment() returns early and leaves the flag set when one of the
  // writers is not open.
  segmentOpen_ = false;
  keyPoints_.reset();  // the destructors complete the files
  descriptors_.reset();
}

// The library reports some failures by returning false and others by throwing; callers see false
// for both. The path's extension selects the image format.
bool saveMilestoneImage(const std::string& path, const cv::Mat& image) {
  try {
    return cv::imwrite(path, image);
  } catch (const cv::Exception&) {
    return false;
  }
}

bool writeSegmentCount(const std::string& segNumFile, int segments) {
  try {
    cv::FileStorage fsNumSeg(segNumFile, cv::FileStorage::WRITE);
    if (!fsNumSeg.isOpened()) return false;
    fsNumSeg << "segmentNum" << segments;
    // Closed inside the try block, so an exception from the library while it finishes the file
    // also ends as false.
    fsNumSeg.release();
    return true;
  } catch (const cv::Exception&) {
    return false;
  }
}

// ---- readers ------------------------------------------------------------

std::optional<std::vector<SurfPoint>> readSegmentKeypoints(const std::string& keyPointsFile,
                                                           int segIndex, std::string* error) {
  return readStore<std::vector<SurfPoint>>(keyPointsFile, error, [&](const cv::FileStorage& fs) {
    // Parses the whole file to get one segment; readRouteKeypoints() does it once for all
    // segments.
    return keypointRecords(segmentValues(fs, segmentNodeName(segIndex)));
  });
}

std::optional<cv::Mat> readSegmentDescriptors(const std::string& descriptorsFile, int segIndex,
                                              std::string* error) {
  return readStore<cv::Mat>(descriptorsFile, error, [&](const cv::FileStorage& fs) {
    return descriptorRows(segmentValues(fs, segmentNodeName(segIndex)));
  });
}

std::optional<int> readSegmentCount(const std::string& segNumFile, std::string* error) {
  return readStore<int>(segNumFile, error, [](const cv::FileStorage& fs) {
    const std::optional<cv::FileNode> node = topLevelEntry(fs, "segmentNum");
    // A storage without the entry counts as zero segments and not as an error, so the caller gets
    // 0 and no reason.
    if (!node) return 0;
    if (!node->isInt() && !node->isReal()) throw InvalidStore{"segmentNum is not a number"};
    const double count = node->real();
    if (!std::isfinite(count)) throw InvalidStore{"segmentNum is not finite"};
    // The count may be stored as an int or a real: 12 and 12.0 both give 12, while 12.5 is
    // refused. Negative numbers pass here and are turned down later by routeSegments().
    return wholeNumber("segmentNum", count, 0, std::numeric_limits<int>::min(),
                       std::numeric_limits<int>::max());
  });
}

std::optional<std::vector<std::vector<SurfPoint>>> readRouteKeypoints(
    const std::string& keyPointsFile, int segments, std::string* error) {
  return readStore<std::vector<std::vector<SurfPoint>>>(
      keyPointsFile, error, [&](const cv::FileStorage& fs) {
        std::vector<std::vector<SurfPoint>> route;
        for (const cv::FileNode& node : routeSegments(fs, segments))
          route.push_back(keypointRecords(node));
        return route;
      });
}

std::optional<std::vector<cv::Mat>> readRouteDescriptors(const std::string& descriptorsFile,
                                                         int segments, std::string* error) {
  return readStore<std::vector<cv::Mat>>(descriptorsFile, error, [&](const cv::FileStorage& fs) {
    std::vector<cv::Mat> route;
    for (const cv::FileNode& node : routeSegments(fs, segments))
      route.push_back(descriptorRows(node));
    return route;
  });
}

// Returns the file's bytes as they are; turning them into pixels is left to decodeMilestone(). The
// size must equal `frameSize` exactly in both directions.
std::optional<std::string> readMilestoneFile(const std::string& path, cv::Size frameSize,
                                             std::string* error) {
  std::string bytes, reason;
  if (readRegularFile(path, kMaxMilestoneFileBytes, bytes, reason)) {
    const std::optional<cv::Size> size = jpegFrameSize(bytes);
    if (!size) {
      reason = "it is not a JPEG image";
    } else if (*size != frameSize) {
      reason = "it is " + std::to_string(size->width) + " x " + std::to_string(size->height) +
               ", not " + std::to_string(frameSize.width) + " x " +
               std::to_string(frameSize.height) + " like the frames";
    } else {
      return bytes;
    }
  }
  if (error) *error = "milestone image " + path + " cannot be used: " + reason;
  return std::nullopt;
}

// Keypoints and descriptors are required, and the result tells which of the two failed, with the
// reason in `error`. A milestone image that cannot be used does not fail the route: its reason
// goes into milestoneErrors and the result can still be None.
RouteReadFailure readStoredRoute(const RoutePaths& paths, int segments, cv::Size frameSize,
                                 StoredRoute& route, std::string& error) {
  // Cleared first, so that a failed read never leaves an earlier route in the caller's object.
  route = StoredRoute();
  std::optional<std::vector<std::vector<SurfPoint>>> keypoints =
      readRouteKeypoints(paths.keyPoints, segments, &error);
  if (!keypoints) return RouteReadFailure::KeyPoints;
  std::optional<std::vector<cv::Mat>> descriptors =
      readRouteDescriptors(paths.descriptors, segments, &error);
  if (!descriptors) return RouteReadFailure::Descriptors;
  for (int s = 0; s < segments; ++s) {
    const std::size_t k = static_cast<std::size_t>(s);
    // Pairs index both with the same position, so the counts must agree.
    if ((*descriptors)[k].rows != static_cast<int>((*keypoints)[k].size())) {
      error = "segment " + std::to_string(s) + " has " + std::to_string((*keypoints)[k].size()) +
              " keypoints but " + std::to_string((*descriptors)[k].rows) + " descriptors";
      // Drops the segments appended before this one, so the caller never gets part of a route.
      route = StoredRoute();
      return RouteReadFailure::Descriptors;
    }
    FeatureSet features;
    // Moved out only after the counts were compared, since a moved-from list no longer tells its
    // size.
    features.keypoints = std::move((*keypoints)[k]);
    features.descriptors = std::move((*descriptors)[k]);
    route.segments.push_back(std::move(features));
    std::string reason;
    std::optional<std::string> image = readMilestoneFile(paths.milestone(s), frameSize, &reason);
    // One entry is added per segment even on failure, which keeps milestones and milestoneErrors
    // in line with segments. For a failed image the bytes are empty and the error text is set.
    route.milestones.push_back(image ? std::move(*image) : std::string());
    // Testing `image` again is valid after the move above: an optional whose content was moved out
    // still counts as holding a value.
    route.milestoneErrors.push_back(image ? std::string() : reason);
  }
  return RouteReadFailure::None;
}

cv::Mat decodeMilestone(const std::string& bytes) {
  try {
    // Wraps the bytes as a single row without copying them, so `bytes` must stay alive during the
    // call. The const_cast is there because the constructor wants a mutable pointer; imdecode only
    // reads from it.
    const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8UC1,
                          const_cast<char*>(bytes.data()));
    return cv::imdecode(encoded, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    // imdecode returns an empty matrix for data it cannot decode, so an exception is made to look
    // the same and callers need only test empty().
    return cv::Mat();
  }
}

}  // namespace waymark
