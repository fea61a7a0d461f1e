#include "waymark/route/jpeg_size.hpp"

#include <cstddef>

namespace waymark {

std::optional<cv::Size> jpegFrameSize(const std::string& bytes) {
  const auto byte = [&bytes](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const auto word = [&byte](std::size_t k) { return byte(k) << 8 | byte(k + 1); };
  if (bytes.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
  std::size_t k = 2;
  while (k + 1 < bytes.size()) {
    if (byte(k) != 0xFF) return std::nullopt;                 // not at a marker
    while (k + 1 < bytes.size() && byte(k + 1) == 0xFF) ++k;  // fill bytes
    if (k + 1 >= bytes.size()) break;
    const unsigned char marker = byte(k + 1);
    k += 2;
    // Markers without a length: TEM and the restart markers.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    // The image data starts, or ends, before any frame header.
    if (marker == 0xDA || marker == 0xD9 || marker == 0xD8) return std::nullopt;
    if (k + 2 > bytes.size()) return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(word(k));
    if (length < 2 || k + length > bytes.size()) return std::nullopt;
    // SOF0..SOF15, except DHT (C4), JPG (C8) and DAC (CC).
    const bool frameHeader =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frameHeader) {
      if (length < 7) return std::nullopt;
      const int height = word(k + 3);
      const int width = word(k + 5);
      if (width == 0 || height == 0) return std::nullopt;
      return cv::Size(width, height);
    }
    k += length;
  }
  return std::nullopt;
}

}  // namespace waymark
