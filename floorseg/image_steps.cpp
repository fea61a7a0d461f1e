#include "floorseg/image_steps.hpp"

#include "floorseg/debug_view.hpp"
#include "floorseg/gaussian.hpp"

#include <emmintrin.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the mask packing reads 8 pixels as one little-endian word"
#endif

namespace floorseg {
namespace {

// A 0/255 mask as bits: row y starts at word y * stride, pixel x of a row is
// bit x % 64 of its word x / 64, and the row's last word (stride = words + 1)
// is room for the border right of the last pixel.
struct PackedMask {
  int w = 0;
  int h = 0;
  int words = 0;
  int stride = 0;
  std::vector<std::uint64_t> bits;  // h * stride words and one spare
};

// Packs `mask`; false when a pixel is neither 0 nor 255. *uniform tells
// whether every pixel is 0 or every pixel is 255.
bool packMask(const cv::Mat& mask, PackedMask& packed, bool* uniform) {
  const int w = mask.cols;
  packed.w = w;
  packed.h = mask.rows;
  packed.words = (w + 63) / 64;
  packed.stride = packed.words + 1;
  packed.bits.assign(static_cast<std::size_t>(packed.h) * packed.stride + 1, 0);
  const int wholeWords = w / 64;
  const __m128i zero = _mm_setzero_si128();
  __m128i oddBytes = zero;
  std::uint64_t odd = 0;
  std::uint64_t anySet = 0;
  std::uint64_t allSet = ~std::uint64_t{0};
  const std::uint64_t tailBits =
      w % 64 == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << (w % 64)) - 1;
  for (int y = 0; y < mask.rows; ++y) {
    const std::uint8_t* in = mask.ptr<std::uint8_t>(y);
    std::uint64_t* out = packed.bits.data() + static_cast<std::size_t>(y) * packed.stride;
    for (int i = 0; i < wholeWords; ++i) {
      std::uint64_t word = 0;
      for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 64 * i + 16 * k));
        // A 0/255 byte equals its own sign spread over the byte.
        oddBytes = _mm_or_si128(oddBytes, _mm_xor_si128(v, _mm_cmpgt_epi8(zero, v)));
        word |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))) << (16 * k);
      }
      out[i] = word;
      anySet |= word;
      allSet &= word;
    }
    for (int x = 64 * wholeWords; x < w; ++x) {
      odd |= static_cast<std::uint64_t>(in[x] != 0 && in[x] != 255);
      if (in[x]) out[x / 64] |= std::uint64_t{1} << (x % 64);
    }
    if (wholeWords < packed.words) {
      anySet |= out[wholeWords];
      allSet &= out[wholeWords] | ~tailBits;
    }
  }
  *uniform = anySet == 0 || allSet == ~std::uint64_t{0};
  odd |= static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(oddBytes, zero)) != 0xFFFF);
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

void unpackMask(const PackedMask& packed, cv::Mat& mask) {
  const int w = mask.cols;
  for (int y = 0; y < mask.rows; ++y) {
    const std::uint64_t* in = packed.bits.data() + static_cast<std::size_t>(y) * packed.stride;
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

// The largest n the packed path takes: every offset (at most 4n) then stays
// within a row's border word.
constexpr int kMaxPackedIterations = 15;

// n dilations (Dilate) or erosions (Erode) of the packed mask by the element,
// in place. The anchor is the element's top-left cell, so every offset lies
// right of or below the pixel and the replicated border is a clamp to the last
// column and row; n clamped passes then equal one clamped pass of the n-fold
// element. The image is handled as one long run of words: a shift by s < 64
// takes the low bits of the next word, which for a row's last word is its
// border word (the border word's own result is never used).
template <typename Op>
__attribute__((always_inline)) inline void bitMorphologyBody(PackedMask& packed, int n, Op op) {
  const int w = packed.w;
  const int h = packed.h;
  const int words = packed.words;
  const std::size_t stride = static_cast<std::size_t>(packed.stride);
  const std::size_t total = static_cast<std::size_t>(h) * stride;
  std::uint64_t* g = packed.bits.data();
  for (int y = 0; y < h; ++y) {
    std::uint64_t* row = g + y * stride;
    const bool lastSet = (row[(w - 1) / 64] >> ((w - 1) % 64)) & 1u;
    const std::uint64_t fill = lastSet ? ~std::uint64_t{0} : 0;
    if (w % 64 != 0) {
      const std::uint64_t inside = (std::uint64_t{1} << (w % 64)) - 1;
      row[words - 1] = (row[words - 1] & inside) | (fill & ~inside);
    }
    row[words] = fill;
  }

  // pairs: pixels x and x + 1; widths[k]: the operation over the columns
  // x + 2n - 2k .. x + 2n + 2k.
  const int widthCount = n + 1;
  // Every word is written before it is read; only the spare one is set here.
  const std::unique_ptr<std::uint64_t[]> pairStore(new std::uint64_t[total + 1]);
  const std::unique_ptr<std::uint64_t[]> widthStore(
      new std::uint64_t[static_cast<std::size_t>(widthCount) * total]);
  std::uint64_t* const pairs = pairStore.get();
  std::uint64_t* const widths = widthStore.get();
  pairs[total] = 0;
  for (std::size_t i = 0; i < total; ++i) pairs[i] = op(g[i], (g[i] >> 1) | (g[i + 1] << 63));
  auto shifted = [](const std::uint64_t* in, std::size_t i, int s) {
    return s == 0 ? in[i] : (in[i] >> s) | (in[i + 1] << (64 - s));
  };
  {
    std::uint64_t* m0 = widths;
    for (std::size_t i = 0; i < total; ++i) m0[i] = shifted(g, i, 2 * n);
  }
  for (int k = 1; k < widthCount; ++k) {
    const std::uint64_t* prev = widths + (k - 1) * total;
    std::uint64_t* cur = widths + k * total;
    const int left = 2 * n - 2 * k;
    const int right = 2 * n + 2 * k - 1;
    const std::uint64_t* p = pairs;
    for (std::size_t i = 0; i < total; ++i)
      cur[i] = op(prev[i], op(shifted(p, i, left), (p[i] >> right) | (p[i + 1] << (64 - right))));
  }

  // Row y of the result: row min(y + d, h - 1) of widths[halfWidth(d) / 2]
  // for every d.
  auto widthRow = [&](int d, int row) {
    return widths + (elementHalfWidth(n, d) / 2) * total + row * stride;
  };
  std::copy(widthRow(0, 0), widthRow(0, 0) + total, g);
  for (int d = 1; d <= 4 * n; ++d) {
    const int inside = std::max(h - d, 0);  // rows whose row y + d exists
    const std::uint64_t* src = widthRow(d, std::min(d, h - 1));
    if (inside > 0)
      for (std::size_t i = 0; i < inside * stride; ++i) g[i] = op(g[i], src[i]);
    const std::uint64_t* last = widthRow(d, h - 1);
    for (int y = inside; y < h; ++y)
      for (int i = 0; i < words; ++i) g[y * stride + i] = op(g[y * stride + i], last[i]);
  }
}

// The same loops compiled for the baseline instruction set and for AVX2.
template <typename Op>
void bitMorphologyPortable(PackedMask& packed, int n, Op op) {
  bitMorphologyBody(packed, n, op);
}

template <typename Op>
__attribute__((target("avx2"))) void bitMorphologyAvx2(PackedMask& packed, int n, Op op) {
  bitMorphologyBody(packed, n, op);
}

bool cpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

template <typename Op>
void bitMorphology(PackedMask& packed, int n, Op op, ClosingPath path) {
  if (path == ClosingPath::kAutomatic)
    path = cpuHasAvx2() ? ClosingPath::kAvx2 : ClosingPath::kPortable;
  if (path == ClosingPath::kAvx2)
    bitMorphologyAvx2(packed, n, op);
  else
    bitMorphologyPortable(packed, n, op);
}

}  // namespace

cv::Mat closingElement() {
  return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5), cv::Point(0, 0));
}

bool closingPathAvailable(ClosingPath path) {
  return path != ClosingPath::kAvx2 || cpuHasAvx2();
}

void closeInPlace(cv::Mat& image, int iterations) {
  closeInPlace(image, iterations, ClosingPath::kAutomatic);
}

void closeInPlace(cv::Mat& image, int iterations, ClosingPath path) {
  CV_Assert(closingPathAvailable(path));
  CV_Assert(image.type() == CV_8UC1);
  if (image.empty() || iterations <= 0) return;
  PackedMask packed;
  bool uniform = false;
  if (iterations > kMaxPackedIterations || !packMask(image, packed, &uniform)) {
    // Not a 0/255 mask: the general closing.
    cv::morphologyEx(image, image, cv::MORPH_CLOSE, closingElement(), cv::Point(0, 0), iterations,
                     cv::BORDER_REPLICATE);
    return;
  }
  // A mask of one value is its own closing.
  if (uniform) return;
  bitMorphology(packed, iterations, Dilate{}, path);
  bitMorphology(packed, iterations, Erode{}, path);
  unpackMask(packed, image);
}

cv::Mat smoothWorkingArea(RunContext& ctx, const cv::Mat& workingArea) {
  cv::Mat& img = ctx.images.img;
  // Only the working area's own pixels: the rows above it stay out.
  gaussianBlur9(workingArea, img);
  showDebugImage(ctx, kFilteredTitle, img, 0, 0, 0, 3);
  return img;
}

}  // namespace floorseg
