// Helpers of the teach tests (teach_phase_test.cpp, teach_step_test.cpp):
// the test frame size, the overlay text masks and the route file checks.
#pragma once

#include "waymark/route/route_store.hpp"
#include "waymark/startup/startup.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace waymark::teach_test {

inline const cv::Size kFrameSize(320, 240);
inline const cv::Vec3b kBluePixel(255, 0, 0);
inline const cv::Vec3b kRedPixel(0, 0, 255);
inline const cv::Vec3b kYellowPixel(0, 255, 255);

// A frame without any feature.
inline cv::Mat uniformFrame() {
  return cv::Mat(kFrameSize, CV_8UC3, cv::Scalar(90, 90, 90));
}

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Pixels where `text` lands when drawn at `org` with the overlay font.
inline cv::Mat textMask(cv::Size size, const std::string& text, cv::Point org) {
  cv::Mat canvas = cv::Mat::zeros(size, CV_8UC1);
  drawOverlayText(canvas, text, org, makeOverlayFont(), cv::Scalar(255));
  return canvas;
}

// Number of pixels under `mask` that do not have `colour`, and pixels under it.
inline std::pair<int, int> mismatchesUnder(const cv::Mat& image, const cv::Mat& mask,
                                           cv::Vec3b colour) {
  int wrong = 0, total = 0;
  for (int y = 0; y < image.rows; ++y)
    for (int x = 0; x < image.cols; ++x) {
      if (!mask.at<uchar>(y, x)) continue;
      ++total;
      if (image.at<cv::Vec3b>(y, x) != colour) ++wrong;
    }
  return {wrong, total};
}

// Checks one XML route file against the route store's node tree: top-level
// keys segment0000 .. in order, block sequences of groups of `groupLength`
// values with the value types of the format, each group preceded by its
// "<label> %06d" comment on a line of its own. Returns each segment's comment
// numbers in file order.
inline void expectNodeTree(const std::string& path, int segments, int groupLength,
                           const std::string& label, std::vector<std::vector<int>>& comments) {
  comments.assign(static_cast<std::size_t>(segments), {});
  cv::FileStorage storage(path, cv::FileStorage::READ);
  ASSERT_TRUE(storage.isOpened()) << path;
  std::vector<cv::String> expectedKeys;
  for (int s = 0; s < segments; ++s) expectedKeys.push_back(segmentNodeName(s));
  EXPECT_EQ(storage.root().keys(), expectedKeys) << path;

  const std::string raw = readText(path);
  // "<!-- <label> dddddd -->" alone on its line (after the indentation).
  const std::string prefix = "<!-- " + label + " ";
  const std::string suffix = " -->";
  auto commentNumber = [&](const std::string& line) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) return -1;
    const std::string text = line.substr(start);
    if (text.size() != prefix.size() + 6 + suffix.size() || text.rfind(prefix, 0) != 0 ||
        text.compare(prefix.size() + 6, suffix.size(), suffix) != 0)
      return -1;
    const std::string digits = text.substr(prefix.size(), 6);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(digits);
  };
  for (int s = 0; s < segments; ++s) {
    SCOPED_TRACE(path + " " + segmentNodeName(s));
    const cv::FileNode node = storage[segmentNodeName(s)];
    const std::size_t values = node.size();
    if (values > 0) {
      EXPECT_TRUE(node.isSeq());
      EXPECT_EQ(*node.ptr() & cv::FileNode::FLOW, 0) << "a flow sequence";
      EXPECT_EQ(values % static_cast<std::size_t>(groupLength), 0u);
      std::size_t i = 0;
      for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it, ++i) {
        const std::size_t position = i % static_cast<std::size_t>(groupLength);
        const bool isInt = groupLength == kKeypointValues && (position == 2 || position == 3);
        ASSERT_EQ((*it).type(), isInt ? cv::FileNode::INT : cv::FileNode::REAL) << "value " << i;
      }
      EXPECT_EQ(i, values);
    }
    const std::string open = "<" + segmentNodeName(s) + ">";
    const std::string close = "</" + segmentNodeName(s) + ">";
    const std::size_t begin = raw.find(open);
    const std::size_t end = raw.find(close);
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::istringstream body(raw.substr(begin + open.size(), end - begin - open.size()));
    std::string line;
    while (std::getline(body, line)) {
      if (line.find("<!--") == std::string::npos) continue;
      const int number = commentNumber(line);
      ASSERT_GE(number, 0) << "not a comment line of its own: " << line;
      comments[static_cast<std::size_t>(s)].push_back(number);
    }
    EXPECT_EQ(comments[static_cast<std::size_t>(s)].size(),
              values / static_cast<std::size_t>(groupLength));
  }
}

}  // namespace waymark::teach_test
