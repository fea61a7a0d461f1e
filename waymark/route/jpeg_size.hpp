// The frame size a JPEG file declares in its header, read without decoding.
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <string>

namespace waymark {

// Width and height from the first start-of-frame segment of the JPEG in
// `bytes` (baseline, progressive, lossless or arithmetic), or nullopt when the
// bytes do not start with a JPEG header that reaches such a segment before its
// scan data, or it declares a zero width or height.
std::optional<cv::Size> jpegFrameSize(const std::string& bytes);

}  // namespace waymark
