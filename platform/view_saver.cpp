/*
 * Numbers the images of each window title and writes them as PNG files, converting depths other
 * than 8- and 16-bit unsigned first.
 */
#include "platform/view_saver.hpp"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <iostream>
#include <system_error>

namespace platform {

std::string ViewSaver::directoryName(const std::string& title) {
  // Unprefixed, these titles would resolve to dir_ itself or its parent; ".." becomes "_..".
  if (title.empty() || title == "." || title == "..") return "_" + title;
  std::string name = title;
  for (char& c : name)
    if (c == '/' || c == '\0') c = '_';
  return name;
}

void ViewSaver::save(const std::string& title, const cv::Mat& image) {
  if (image.empty()) return;
  // The number is taken before writing, so a failed write leaves a gap.
  const int index = nextIndex_[title]++;
  const std::filesystem::path windowDir = dir_ / directoryName(title);
  char fileName[32];
  std::snprintf(fileName, sizeof fileName, "%06d.png", index);

  cv::Mat written;
  switch (image.depth()) {
    case CV_8U:
    case CV_16U:
      written = image;
      break;
    case CV_32F:
    case CV_64F:
      // Values saturate: 1.0 gives 255, and so does 1.2.
      image.convertTo(written, CV_8U, 255.0);
      break;
    default:
      image.convertTo(written, CV_8U);
      break;
  }

  std::error_code ec;
  std::filesystem::create_directories(windowDir, ec);
  bool ok = !ec;
  if (ok) {
    try {
      ok = cv::imwrite((windowDir / fileName).string(), written);
    } catch (const cv::Exception&) {
      ok = false;
    }
  }
  // Only the first failure is reported; later images are still attempted.
  if (!ok && !warned_) {
    warned_ = true;
    std::cerr << "cannot save views: writing " << (windowDir / fileName).string() << " failed"
              << std::endl;
  }
}

}  // namespace platform
