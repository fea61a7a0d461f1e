// libFuzzer target for the route store readers: any byte string, taken as a
// keypoint, descriptor or segment-count file, must read back as a valid result
// or as nothing, never crash, hang or throw.
#include "waymark/route/route_store.hpp"

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The readers take paths, so each input goes through a file of this process,
// removed again when the process exits.
struct InputFile {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("fuzz_route_store_" + std::to_string(::getpid()) + ".xml"))
                         .string();
  ~InputFile() { std::remove(path.c_str()); }
};

const std::string& inputPath() {
  static const InputFile file;
  return file.path;
}

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = inputPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);

  for (int segIndex : {0, 1}) {
    if (const auto keypoints = waymark::readSegmentKeypoints(path, segIndex)) {
      for (const waymark::SurfPoint& p : *keypoints)
        check(std::isfinite(p.pt.x) && std::isfinite(p.pt.y) && std::isfinite(p.dir) &&
                  std::isfinite(p.hessian),
              "keypoint fields finite");
    }
    if (const auto descriptors = waymark::readSegmentDescriptors(path, segIndex)) {
      check(descriptors->cols == waymark::kDescriptorLength, "descriptor columns");
      check(descriptors->type() == CV_32F, "descriptor type");
      for (int i = 0; i < descriptors->rows; ++i)
        for (int j = 0; j < descriptors->cols; ++j)
          check(std::isfinite(descriptors->at<float>(i, j)), "descriptor values finite");
    }
  }
  (void)waymark::readSegmentCount(path);
  return 0;
}
