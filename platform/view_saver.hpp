// Lossless copies of every image shown in a window.
#pragma once

#include <opencv2/core.hpp>

#include <filesystem>
#include <map>
#include <string>

namespace platform {

// Writes image n shown in window T as <dir>/<T>/<n as six digits>.png, n
// counted from 0 per window. Images are written as a window would show them:
// 8- and 16-bit images unchanged, floating-point images scaled by 255 to 8
// bits, other depths saturated to 8 bits.
class ViewSaver {
 public:
  explicit ViewSaver(std::filesystem::path dir) : dir_(std::move(dir)) {}

  void save(const std::string& title, const cv::Mat& image);

  // The file name a window title maps to: path separators and other characters
  // that cannot be part of one directory name are replaced by '_'.
  static std::string directoryName(const std::string& title);

 private:
  std::filesystem::path dir_;
  std::map<std::string, int> nextIndex_;
  bool warned_ = false;
};

}  // namespace platform
