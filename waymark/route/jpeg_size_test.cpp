/*
 * Checks jpegFrameSize against JPEGs that OpenCV encodes on the spot, so no image files are
 * needed. One test compares the size read with the size of the encoded matrix; the other cuts or
 * patches the bytes of one good JPEG, or passes short strings, and expects no size.
 */
#include "waymark/route/jpeg_size.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <string>
#include <vector>

namespace waymark {
namespace {

std::string encoded(const cv::Mat& image, const std::vector<int>& params = {}) {
  std::vector<uchar> bytes;
  cv::imencode(".jpg", image, bytes, params);
  return std::string(bytes.begin(), bytes.end());
}

TEST(JpegFrameSize, ReadsTheSizeOfEveryKindOfJpeg) {
  // cv::Mat takes rows before columns, so Mat(480, 640) is 640 wide. The width 4100 is 0x1004 and
  // needs both bytes of its field; read in the wrong order they would give 1040.
  const struct {
    const char* name;
    cv::Mat image;
    std::vector<int> params;
  } cases[] = {
      {"grey 640 x 480", cv::Mat(480, 640, CV_8UC1, cv::Scalar(7)), {}},
      {"colour 1 x 1", cv::Mat(1, 1, CV_8UC3, cv::Scalar(1, 2, 3)), {}},
      {"tall 17 x 300", cv::Mat(300, 17, CV_8UC1, cv::Scalar(200)), {}},
      {"progressive",
       cv::Mat(123, 321, CV_8UC3, cv::Scalar(5, 6, 7)),
       {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
      {"wide, above 255", cv::Mat(2, 4100, CV_8UC1, cv::Scalar(0)), {}},
  };
  for (const auto& c : cases) {
    const std::optional<cv::Size> size = jpegFrameSize(encoded(c.image, c.params));
    ASSERT_TRUE(size.has_value()) << c.name;
    EXPECT_EQ(*size, c.image.size()) << c.name;
  }
}

TEST(JpegFrameSize, GivesNothingWithoutAWholeFrameHeader) {
  const std::string jpeg = encoded(cv::Mat(48, 64, CV_8UC1, cv::Scalar(9)));
  std::size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  std::string zeroWidth = jpeg;
  // Counted from the marker's 0xFF, the length is at 2, the precision at 4, the height at 5 and
  // the width at 7.
  zeroWidth[sof + 7] = zeroWidth[sof + 8] = 0;
  std::string scanFirst = jpeg;
  scanFirst[sof + 1] = '\xDA';  // the scan starts before any frame header
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not a JPEG", "\x89PNG\r\n\x1a\n"},
      {"only the start marker", "\xFF\xD8"},
      {"cut inside the frame header", jpeg.substr(0, sof + 6)},
      {"cut inside a segment before it", jpeg.substr(0, 8)},
      {"zero width", zeroWidth},
      {"scan before the frame header", scanFirst},
      {"garbage after the start marker", "\xFF\xD8junk"},
  };
  for (const auto& c : cases) EXPECT_FALSE(jpegFrameSize(c.bytes).has_value()) << c.name;
}

}  // namespace
}  // namespace waymark
