// libFuzzer target for the route store readers: any byte string, taken as a
// keypoint, descriptor or segment-count file, as a milestone image or as a
// commit journal, must read back as a valid result or as nothing, never crash,
// hang or throw.
#include "waymark/route/jpeg_size.hpp"
#include "waymark/route/route_commit.hpp"
#include "waymark/route/route_store.hpp"
#include "waymark/route/storage_syntax.hpp"

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The readers take paths, so each input goes through a file of this process,
// removed again when the process exits.
struct InputFile {
  // The process id in the name keeps fuzzing processes that run side by side from overwriting each
  // other's input.
  std::string path = (std::filesystem::temp_directory_path() /
                      ("fuzz_route_store_" + std::to_string(::getpid()) + ".xml"))
                         .string();
  ~InputFile() { std::remove(path.c_str()); }
};

const std::string& inputPath() {
  // Built on the first call and reused for later inputs. A normal exit runs its destructor and
  // removes the file; std::abort in check() runs no destructors, so the file with the failing
  // input stays on disk.
  static const InputFile file;
  return file.path;
}

void check(bool condition, const char* what) {
  // Aborting, unlike assert, works in builds with NDEBUG too, and libFuzzer reports it as a crash
  // of the current input.
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void checkKeypoints(const std::vector<waymark::SurfPoint>& keypoints) {
  for (const waymark::SurfPoint& p : keypoints) {
    check(std::isfinite(p.dir) && std::isfinite(p.hessian), "keypoint fields finite");
    // A NaN coordinate fails these comparisons, so pt needs no isfinite test of its own. One pixel
    // of slack is allowed on both sides of the frame.
    check(p.pt.x >= -1.0f && p.pt.x <= waymark::kMaxFrameSide + 1.0f && p.pt.y >= -1.0f &&
              p.pt.y <= waymark::kMaxFrameSide + 1.0f,
          "keypoint coordinates in range");
    check(p.laplacian >= -1 && p.laplacian <= 1, "laplacian -1, 0 or 1");
    check(p.size >= 1 && p.size <= waymark::kMaxSurfSize, "size in the SURF sizes");
  }
}

void checkDescriptors(const cv::Mat& descriptors) {
  // Width and type come first because at<float> below is valid for CV_32F data alone. A matrix
  // without rows skips the loops but must still have this width and type.
  check(descriptors.cols == waymark::kDescriptorLength, "descriptor columns");
  check(descriptors.type() == CV_32F, "descriptor type");
  for (int i = 0; i < descriptors.rows; ++i)
    for (int j = 0; j < descriptors.cols; ++j)
      check(std::isfinite(descriptors.at<float>(i, j)), "descriptor values finite");
}

// Taken as a commit journal of the default route: only the route's own
// renames may ever be accepted.
void checkJournal(const std::string& text) {
  const waymark::RoutePaths route;
  std::vector<waymark::StagedFile> files;
  std::string reason;
  const waymark::JournalContent content = waymark::parseCommitJournal(text, route, files, reason);
  // Renames handed back with another result could be carried out by a caller that looks at the
  // list alone, so the list must be empty then.
  if (content != waymark::JournalContent::Complete) {
    check(files.empty(), "no renames from a journal that is not applied");
    return;
  }
  for (const waymark::StagedFile& file : files) {
    const std::string final = file.final.string();
    const bool store =
        final == route.keyPoints || final == route.descriptors || final == route.segNum;
    // Having the length of milestone 0's path limits how much can follow the prefix, and the ban
    // on ".." keeps the name from climbing out of the milestone directory.
    const bool milestone = final.size() == route.milestone(0).size() &&
                           final.rfind(route.milestoneDir + "/MilePointImg", 0) == 0 &&
                           final.find("..") == std::string::npos;
    check(store || milestone, "journal renames only the route's files");
    check(file.staged == waymark::stagedPath(file.final), "journal renames from staging only");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = inputPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  // An input that could not be stored says nothing about the readers, so it is passed over and not
  // reported.
  if (file == nullptr) return 0;
  // For size 0 there is nothing to write and data may be null. Opening with "wb" has already
  // emptied the file, so the readers then see an empty one.
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);

  for (int segIndex : {0, 1}) {
    if (const auto keypoints = waymark::readSegmentKeypoints(path, segIndex))
      checkKeypoints(*keypoints);
    if (const auto descriptors = waymark::readSegmentDescriptors(path, segIndex))
      checkDescriptors(*descriptors);
  }
  // A route is whole or absent: when two segments are asked for, a result holding one would break
  // the check.
  for (int segments : {1, 2}) {
    if (const auto route = waymark::readRouteKeypoints(path, segments)) {
      check(route->size() == static_cast<std::size_t>(segments), "whole route segments");
      for (const auto& keypoints : *route) checkKeypoints(keypoints);
    }
    if (const auto route = waymark::readRouteDescriptors(path, segments)) {
      check(route->size() == static_cast<std::size_t>(segments), "whole route segments");
      for (const cv::Mat& descriptors : *route) checkDescriptors(descriptors);
    }
  }
  (void)waymark::readSegmentCount(path);

  // The explicit size keeps zero bytes inside the input, where a C string would end at the first.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)waymark::storageSyntaxError(bytes);
  if (const auto jpeg = waymark::jpegFrameSize(bytes))
    check(jpeg->width > 0 && jpeg->height > 0, "JPEG size positive");
  checkJournal(bytes);
  return 0;
}
