/*
 * Paints square BGR tiles from random numbers. proceduralTexture seeds one generator and hands it
 * by reference to the painter chosen by the kind. Each painter draws colours, positions and sizes
 * from that single sequence, so adding, removing or reordering a draw changes everything painted
 * after it for the same seed. seedFromText turns a name into such a seed, so that a texture can be
 * tied to a text.
 */
#include "sim/textures.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace sim {

namespace {

// The upper bound is exclusive: 0 and 256 cover the full range of a channel.
cv::Scalar randomColour(cv::RNG& rng, int low, int high) {
  return cv::Scalar(rng.uniform(low, high), rng.uniform(low, high), rng.uniform(low, high));
}

cv::Mat carpet(cv::RNG& rng, int size) {
  cv::Mat image(size, size, CV_8UC3, cv::Scalar(120, 150, 170));
  // Broad, faint brightness blotches (periodic, so the tiles meet without a
  // seam), then fine fibres; both well inside a +-30 range.
  const int cells = 8;
  cv::Mat coarse(cells, cells, CV_32F);
  rng.fill(coarse, cv::RNG::UNIFORM, cv::Scalar(-14), cv::Scalar(14));
  cv::Mat tiled;
  // The 8 x 8 grid is repeated three times each way and enlarged, and only the middle copy is
  // kept. The cubic interpolation at the edges of that copy then sees the wrapped neighbours,
  // which is what makes opposite edges match. At size 512 the enlarged image is 1536 wide and
  // texels 512 to 1023 are kept.
  cv::repeat(coarse, 3, 3, tiled);
  cv::resize(tiled, tiled, cv::Size(3 * size, 3 * size), 0, 0, cv::INTER_CUBIC);
  cv::Mat blotches;
  cv::cvtColor(tiled(cv::Rect(size, size, size, size)), blotches, cv::COLOR_GRAY2BGR);
  cv::Mat fibres(size, size, CV_32FC3);
  rng.fill(fibres, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(6));
  cv::GaussianBlur(fibres, fibres, cv::Size(3, 3), 0);
  cv::Mat sum;
  // Summed in floating point because the offsets are negative as often as positive; the conversion
  // back rounds and clamps to 0..255.
  image.convertTo(sum, CV_32FC3);
  sum += blotches + fibres;
  sum.convertTo(image, CV_8UC3);
  return image;
}

cv::Mat blobs(cv::RNG& rng, int size) {
  cv::Mat image(size, size, CV_8UC3, randomColour(rng, 90, 170));
  const int shapes = size / 3;
  for (int i = 0; i < shapes; ++i) {
    // Large shapes first, small ones over them: features at every scale.
    const double scale = 1.0 - static_cast<double>(i) / shapes;
    // The squared scale makes the radius fall quickly at first. At size 512 there are 170 shapes:
    // the first has radius 71, the one halfway 25 and the last 10. The minimum of 3 matters only
    // for small textures.
    const int radius = std::max(3, static_cast<int>(size * (0.02 + 0.12 * scale * scale)));
    const cv::Point centre(rng.uniform(0, size), rng.uniform(0, size));
    const cv::Scalar colour = randomColour(rng, 0, 256);
    switch (rng.uniform(0, 3)) {
      case 0:
        cv::ellipse(image, centre, cv::Size(radius, rng.uniform(radius / 3 + 1, radius + 1)),
                    rng.uniform(0.0, 180.0), 0, 360, colour, cv::FILLED, cv::LINE_AA);
        break;
      case 1:
        cv::rectangle(image, centre - cv::Point(radius, radius / 2),
                      centre + cv::Point(radius, radius / 2), colour, cv::FILLED);
        break;
      default:
        cv::circle(image, centre, radius, colour, std::max(2, radius / 4), cv::LINE_AA);
        break;
    }
  }
  cv::GaussianBlur(image, image, cv::Size(3, 3), 0);
  return image;
}

cv::Mat bricks(cv::RNG& rng, int size) {
  cv::Mat image(size, size, CV_8UC3, cv::Scalar(70, 75, 80));
  const int rows = 8;
  const int brickHeight = size / rows;
  const int brickWidth = size / 4;
  for (int r = 0; r < rows; ++r) {
    const int shift = (r % 2) * brickWidth / 2;
    // Starts one brick left of the image so that the shifted rows are filled from the edge. At
    // size 512 bricks are 128 wide and odd rows shift by 64, so brick -1 covers x = -61 to 61 and
    // is clipped at 0.
    for (int c = -1; c < 5; ++c) {
      const cv::Point topLeft(c * brickWidth + shift + 3, r * brickHeight + 3);
      const cv::Point bottomRight(topLeft.x + brickWidth - 6, topLeft.y + brickHeight - 6);
      const int red = rng.uniform(120, 200);
      cv::rectangle(image, topLeft, bottomRight,
                    cv::Scalar(rng.uniform(40, 80), rng.uniform(50, 100), red), cv::FILLED);
    }
  }
  // Signed 16-bit values keep the negative half of the noise until the sum is clamped back to 8
  // bits.
  cv::Mat grain(size, size, CV_16SC3);
  rng.fill(grain, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(10));
  cv::Mat sum;
  image.convertTo(sum, CV_16SC3);
  sum += grain;
  sum.convertTo(image, CV_8UC3);
  cv::GaussianBlur(image, image, cv::Size(3, 3), 0);
  return image;
}

cv::Mat panels(cv::RNG& rng, int size) {
  cv::Mat image(size, size, CV_8UC3, randomColour(rng, 60, 200));
  const int panelCount = 3;
  // The division rounds down: at size 512 three panels of 170 cover 510 columns, and the last two
  // keep the base colour.
  const int panelWidth = size / panelCount;
  for (int p = 0; p < panelCount; ++p) {
    const cv::Rect panel(p * panelWidth, 0, panelWidth, size);
    image(panel).setTo(randomColour(rng, 50, 220));
    cv::rectangle(image, panel, cv::Scalar(30, 30, 30), 4);
    // A poster on some panels: a few shapes inside a light frame.
    if (rng.uniform(0, 3) != 0) {
      const cv::Rect poster(panel.x + panelWidth / 5, size / 5, panelWidth * 3 / 5, size / 3);
      image(poster).setTo(cv::Scalar(230, 230, 225));
      for (int i = 0; i < 6; ++i) {
        // Only the centres are confined to the poster, so a circle near its border can reach onto
        // the panel around it.
        const cv::Point centre(rng.uniform(poster.x, poster.x + poster.width),
                               rng.uniform(poster.y, poster.y + poster.height));
        cv::circle(image, centre, rng.uniform(4, poster.width / 5), randomColour(rng, 0, 200),
                   cv::FILLED, cv::LINE_AA);
      }
    }
  }
  return image;
}

}  // namespace

std::uint64_t seedFromText(const std::string& text) {
  std::uint64_t hash = 1469598103934665603ull;
  // The unsigned char keeps bytes above 127 from being sign-extended before the XOR. The
  // multiplication is meant to wrap at 64 bits, which is well defined for unsigned values.
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

cv::Mat proceduralTexture(const std::string& kind, std::uint64_t seed, int size) {
  // Seed 0 is replaced by 1, so those two seeds give the same texture.
  cv::RNG rng(seed == 0 ? 1 : seed);
  if (kind == "carpet") return carpet(rng, size);
  if (kind == "blobs") return blobs(rng, size);
  if (kind == "bricks") return bricks(rng, size);
  if (kind == "panels") return panels(rng, size);
  return {};
}

}  // namespace sim
