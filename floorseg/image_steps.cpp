#include "floorseg/image_steps.hpp"

#include "floorseg/debug_view.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the mask packing reads 8 pixels as one little-endian word"
#endif

namespace floorseg {
namespace {

// A 0/255 mask as bits, one row after the other in `words` 64-bit words each;
// pixel x of a row is bit x % 64 of word x / 64.

// Packs `mask`; false (and `bits` unspecified) when a pixel is neither 0 nor 255.
bool packMask(const cv::Mat& mask, std::uint64_t* bits, int words) {
  constexpr std::uint64_t kLow = 0x0101010101010101ULL;
  const int w = mask.cols;
  std::uint64_t odd = 0;
  for (int y = 0; y < mask.rows; ++y) {
    const std::uint8_t* in = mask.ptr<std::uint8_t>(y);
    std::uint64_t* out = bits + static_cast<std::size_t>(y) * words;
    std::fill(out, out + words, 0);
    int x = 0;
    for (; x + 8 <= w; x += 8) {
      std::uint64_t v;
      std::memcpy(&v, in + x, 8);
      const std::uint64_t low = (v >> 7) & kLow;  // bit 0 of byte k: pixel x + k is set
      odd |= v ^ (low * 0xFF);
      // Gathers bit 0 of every byte into the top byte, byte k at bit 56 + k.
      const std::uint64_t eight = (low * 0x0102040810204080ULL) >> 56;
      out[x / 64] |= eight << (x % 64);
    }
    for (; x < w; ++x) {
      odd |= static_cast<std::uint64_t>(in[x] != 0 && in[x] != 255);
      if (in[x]) out[x / 64] |= std::uint64_t{1} << (x % 64);
    }
  }
  return odd == 0;
}

// For every 8 bits, the 8 bytes of 0/255 they stand for (bit k -> byte k).
struct ByteMasks {
  std::uint64_t of[256];
  constexpr ByteMasks() : of() {
    for (int bitsValue = 0; bitsValue < 256; ++bitsValue)
      for (int k = 0; k < 8; ++k)
        if (bitsValue & (1 << k)) of[bitsValue] |= std::uint64_t{0xFF} << (8 * k);
  }
};
constexpr ByteMasks kByteMasks;

void unpackMask(const std::uint64_t* bits, int words, cv::Mat& mask) {
  const int w = mask.cols;
  for (int y = 0; y < mask.rows; ++y) {
    const std::uint64_t* in = bits + static_cast<std::size_t>(y) * words;
    std::uint8_t* out = mask.ptr<std::uint8_t>(y);
    int x = 0;
    for (; x + 8 <= w; x += 8) {
      const std::uint64_t v = kByteMasks.of[(in[x / 64] >> (x % 64)) & 0xFFu];
      std::memcpy(out + x, &v, 8);
    }
    for (; x < w; ++x) out[x] = ((in[x / 64] >> (x % 64)) & 1u) ? 255 : 0;
  }
}

struct Dilate {
  std::uint64_t operator()(std::uint64_t a, std::uint64_t b) const { return a | b; }
};
struct Erode {
  std::uint64_t operator()(std::uint64_t a, std::uint64_t b) const { return a & b; }
};

// Half width, around column 2n, of row d (0 .. 4n) of the element applied n
// times. The element is a 5 x 3 block on rows 1-3 and the middle column on
// rows 0 and 4; n of them add up to the blocks [2k, 4n - 2k] x [n - k, 3n + k]
// for k = 0 .. n, whose union has in each row the widest block's columns.
int elementHalfWidth(int n, int d) {
  return 2 * (n - std::max({0, n - d, d - 3 * n}));
}

// out[i] = bits s .. s + 63 of `in` from word i on (in needs the words beyond).
void shiftDown(const std::uint64_t* in, std::uint64_t* out, int words, int s) {
  const int wordShift = s / 64;
  const int bitShift = s % 64;
  in += wordShift;
  if (bitShift == 0) {
    std::copy(in, in + words, out);
    return;
  }
  for (int i = 0; i < words; ++i) out[i] = (in[i] >> bitShift) | (in[i + 1] << (64 - bitShift));
}

// n dilations (Dilate) or erosions (Erode) of the packed mask by the element,
// in place. The anchor is the element's top-left cell, so every offset lies
// right of or below the pixel and the replicated border is a clamp to the last
// column and row; n clamped passes then equal one clamped pass of the n-fold
// element. Each input row becomes n + 1 rows, the operation over the half
// widths 0, 2, .., 2n; each output row combines 4n + 1 of them from a ring.
template <typename Op>
void bitMorphology(std::uint64_t* bits, int w, int h, int n, Op op) {
  const int words = (w + 63) / 64;
  const int padWords = (4 * n + 63) / 64 + 1;
  const int rowWords = words + padWords;
  const int span = 4 * n + 1;
  const int widths = n + 1;
  std::vector<std::uint64_t> padded(static_cast<std::size_t>(rowWords) + 1);
  std::vector<std::uint64_t> pairs(static_cast<std::size_t>(rowWords));
  std::vector<std::uint64_t> shifted(static_cast<std::size_t>(rowWords));
  std::vector<std::uint64_t> ring(static_cast<std::size_t>(span) * widths * words);
  auto slot = [&](int row, int widthIndex) {
    return ring.data() + (static_cast<std::size_t>(row % span) * widths + widthIndex) * words;
  };

  auto prepareRow = [&](int row) {
    std::uint64_t* g = padded.data();
    const std::uint64_t* in = bits + static_cast<std::size_t>(row) * words;
    std::copy(in, in + words, g);
    // Everything right of the last pixel repeats it.
    const bool lastSet = (in[(w - 1) / 64] >> ((w - 1) % 64)) & 1u;
    const std::uint64_t fill = lastSet ? ~std::uint64_t{0} : 0;
    if (w % 64 != 0) {
      const std::uint64_t inside = (std::uint64_t{1} << (w % 64)) - 1;
      g[words - 1] = (g[words - 1] & inside) | (fill & ~inside);
    }
    std::fill(g + words, g + rowWords + 1, fill);
    // pairs: pixel x and x + 1.
    shiftDown(g, shifted.data(), rowWords, 1);
    for (int i = 0; i < rowWords; ++i) pairs[i] = op(g[i], shifted[i]);

    std::uint64_t* m0 = slot(row, 0);
    shiftDown(g, m0, words, 2 * n);
    for (int k = 1; k < widths; ++k) {
      const std::uint64_t* prev = slot(row, k - 1);
      std::uint64_t* cur = slot(row, k);
      // Half width 2k adds the pixel pairs at 2n - 2k and 2n + 2k - 1.
      shiftDown(pairs.data(), shifted.data(), words, 2 * n - 2 * k);
      for (int i = 0; i < words; ++i) cur[i] = op(prev[i], shifted[i]);
      shiftDown(pairs.data(), shifted.data(), words, 2 * n + 2 * k - 1);
      for (int i = 0; i < words; ++i) cur[i] = op(cur[i], shifted[i]);
    }
  };

  int prepared = 0;
  for (int y = 0; y < h; ++y) {
    const int last = std::min(y + span - 1, h - 1);
    while (prepared <= last) prepareRow(prepared++);
    std::uint64_t* out = bits + static_cast<std::size_t>(y) * words;
    const std::uint64_t* first = slot(y, elementHalfWidth(n, 0) / 2);
    std::copy(first, first + words, out);
    for (int d = 1; d < span; ++d) {
      const std::uint64_t* m = slot(std::min(y + d, h - 1), elementHalfWidth(n, d) / 2);
      for (int i = 0; i < words; ++i) out[i] = op(out[i], m[i]);
    }
  }
}

}  // namespace

cv::Mat closingElement() {
  return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5), cv::Point(0, 0));
}

void closeInPlace(cv::Mat& image, int iterations) {
  CV_Assert(image.type() == CV_8UC1);
  if (image.empty() || iterations <= 0) return;
  const int words = (image.cols + 63) / 64;
  std::vector<std::uint64_t> bits(static_cast<std::size_t>(words) * image.rows);
  if (!packMask(image, bits.data(), words)) {
    // Not a 0/255 mask: the general closing.
    cv::morphologyEx(image, image, cv::MORPH_CLOSE, closingElement(), cv::Point(0, 0), iterations,
                     cv::BORDER_REPLICATE);
    return;
  }
  bitMorphology(bits.data(), image.cols, image.rows, iterations, Dilate{});
  bitMorphology(bits.data(), image.cols, image.rows, iterations, Erode{});
  unpackMask(bits.data(), words, image);
}

cv::Mat smoothWorkingArea(RunContext& ctx, const cv::Mat& workingArea) {
  cv::Mat img;
  // ISOLATED: the rows above the working area must not bleed into the blur.
  cv::GaussianBlur(workingArea, img, cv::Size(9, 9), 0.0, 0.0,
                   cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  showDebugImage(ctx, kFilteredTitle, img, 0, 0, 0, 3);
  return img;
}

}  // namespace floorseg
