// surf-dump: runs our SURF on one image and writes what it found, or times it.
//
//   surf-dump [--size WxH] IMAGE [OUT]
//       Reads IMAGE as 8-bit BGR, converts it to grey as extractFeatures does
//       (optionally area-resizes the grey image to W x H first) and writes an
//       OpenCV file storage to OUT (.yml, .yml.gz, .xml, ...; YAML on standard
//       output when OUT is missing) with the nodes
//         image        IMAGE's file name
//         width/height size of the grey image
//         keypoints    N x 6 CV_64F: x, y, laplacian, size, dir, hessian
//         descriptors  N x 64 CV_32F, row k for keypoint k
//   surf-dump --repeat N [--threads T] [--size WxH] IMAGE
//       Runs the extraction on the grey image N times after one warm-up run
//       and prints "median ms M keypoints K". Only the extraction is timed
//       (not reading, grey conversion or resizing). T as in SurfParams::threads
//       (0 = all hardware threads, the default).
// Exit status: 0 on success, 2 on a usage error, 1 when the image cannot be
// read or the output cannot be written.

#include "waymark/features/surf.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: surf-dump [--size WxH] IMAGE [OUT]\n"
               "       surf-dump --repeat N [--threads T] [--size WxH] IMAGE\n");
  return 2;
}

bool parseInt(const std::string& text, int& value) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0 || v > 1000000) return false;
  value = static_cast<int>(v);
  return true;
}

bool parseSize(const std::string& text, cv::Size& size) {
  const std::size_t x = text.find('x');
  return x != std::string::npos && parseInt(text.substr(0, x), size.width) &&
         parseInt(text.substr(x + 1), size.height) && size.width > 0 && size.height > 0;
}

cv::Mat featureMatrix(const waymark::FeatureSet& set) {
  cv::Mat k(static_cast<int>(set.keypoints.size()), 6, CV_64F);
  for (int i = 0; i < k.rows; ++i) {
    const waymark::SurfPoint& p = set.keypoints[static_cast<std::size_t>(i)];
    double* row = k.ptr<double>(i);
    row[0] = p.pt.x;
    row[1] = p.pt.y;
    row[2] = p.laplacian;
    row[3] = p.size;
    row[4] = p.dir;
    row[5] = p.hessian;
  }
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 0, threads = 0;
  cv::Size size;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeat" || arg == "--threads" || arg == "--size") {
      if (i + 1 >= argc) return usage();
      const std::string value = argv[++i];
      const bool ok = arg == "--size"     ? parseSize(value, size)
                      : arg == "--repeat" ? parseInt(value, repeat) && repeat > 0
                                          : parseInt(value, threads);
      if (!ok) return usage();
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage();
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty() || positional.size() > (repeat > 0 ? 1u : 2u)) return usage();

  const std::string& imagePath = positional[0];
  const cv::Mat frame = cv::imread(imagePath, cv::IMREAD_COLOR);
  if (frame.empty()) {
    std::fprintf(stderr, "surf-dump: cannot read image %s\n", imagePath.c_str());
    return 1;
  }
  waymark::SurfParams params = waymark::makeSurfParams();
  params.threads = threads;
  waymark::FeatureSet features;
  cv::Mat grey;
  waymark::extractFeatures(frame, grey, params, features);
  if (size.area() > 0 && size != grey.size()) {
    cv::Mat resized;
    cv::resize(grey, resized, size, 0, 0, cv::INTER_AREA);
    grey = resized;
    waymark::detectAndDescribe(grey, params, features);
  }

  if (repeat > 0) {
    std::vector<double> ms;
    for (int r = 0; r < repeat; ++r) {
      const auto start = std::chrono::steady_clock::now();
      waymark::detectAndDescribe(grey, params, features);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    std::sort(ms.begin(), ms.end());
    const std::size_t n = ms.size();
    const double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2.0;
    std::printf("median ms %.3f keypoints %zu\n", median, features.keypoints.size());
    return 0;
  }

  const bool toStdout = positional.size() == 1;
  const std::string out = toStdout ? std::string(".yml") : positional[1];
  cv::FileStorage fs;
  try {
    fs.open(out, cv::FileStorage::WRITE | (toStdout ? cv::FileStorage::MEMORY : 0));
  } catch (const cv::Exception& e) {
    std::fprintf(stderr, "surf-dump: cannot write %s: %s\n", out.c_str(), e.what());
    return 1;
  }
  if (!fs.isOpened()) {
    std::fprintf(stderr, "surf-dump: cannot write %s\n", out.c_str());
    return 1;
  }
  fs << "image" << std::filesystem::path(imagePath).filename().string();
  fs << "width" << grey.cols << "height" << grey.rows;
  fs << "keypoints" << featureMatrix(features);
  fs << "descriptors"
     << (features.descriptors.empty() ? cv::Mat(0, waymark::kDescriptorLength, CV_32F)
                                      : features.descriptors);
  if (toStdout) {
    std::cout << fs.releaseAndGetString();
  } else {
    fs.release();
  }
  return 0;
}
