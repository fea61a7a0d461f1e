// Internal stages of the SURF extraction (see surf.hpp for the contract).
//
// Stage order: integral image -> response layers -> maxima with sub-pixel and
// scale interpolation -> sort -> orientation -> descriptor. The float and
// double rounding of every stage is chosen to reproduce OpenCV's SURF bit for
// bit; each place where the order of operations matters says so.
#pragma once

#include "waymark/features/surf.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

// Around the vector kernels: every product must round on its own, also where
// the target has FMA, and GCC 12's own AVX-512 conversion intrinsics trip
// -Wuninitialized. Clang files switch contraction off with
// `#pragma clang fp contract(off)` at the top instead.
#if defined(__GNUC__) && !defined(__clang__)
#define WAYMARK_BEGIN_UNFUSED_VECTOR_CODE                                                  \
  _Pragma("GCC push_options") _Pragma("GCC optimize(\"fp-contract=off\")")                 \
      _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wuninitialized\"") \
          _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define WAYMARK_END_UNFUSED_VECTOR_CODE _Pragma("GCC diagnostic pop") _Pragma("GCC pop_options")
#else
#define WAYMARK_BEGIN_UNFUSED_VECTOR_CODE
#define WAYMARK_END_UNFUSED_VECTOR_CODE
#endif

namespace waymark::surf {

// Integral image with one zero row and column in front: at(y, x) is the sum
// of the pixels in rows < y and columns < x. Stored modulo 2^32: a box sum
// taken from four corners is exact as long as the box itself sums below 2^32,
// which holds for any box of a 8-bit image up to 4096 x 4096.
struct IntegralImage {
  int width = 0;   // image width; the table has width + 1 columns
  int height = 0;  // image height; the table has height + 1 rows
  std::vector<std::uint32_t> table;

  int stride() const { return width + 1; }
  const std::uint32_t* row(int y) const {
    return table.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride());
  }
  // Sum of the pixels in columns [x0, x1) and rows [y0, y1).
  int boxSum(int x0, int y0, int x1, int y1) const {
    const std::uint32_t* top = row(y0);
    const std::uint32_t* bottom = row(y1);
    return static_cast<int>(bottom[x1] - top[x1] - bottom[x0] + top[x0]);
  }
};

void computeIntegral(const cv::Mat& grey, IntegralImage& out);

struct QuadImage;  // below

// A keypoint as the detector finds it, before orientation.
struct Candidate {
  float x, y;       // sub-pixel centre in pixels
  float sizeExact;  // interpolated filter side, before rounding
  int size;         // rounded filter side
  int laplacian;    // sign of the trace
  float hessian;    // det at the discrete maximum
  int octave;
  int layer;
};

// Output order: descending hessian, then larger size, higher octave, larger
// y, smaller x; the layer only breaks ties that cannot happen in practice, so
// that the order is total and independent of how the work was split.
bool outputOrder(const Candidate& a, const Candidate& b);

// How the detector computes its responses and scans for maxima. All give
// identical results: kScalar one cell at a time, kAvx2 8 and kAvx512 16
// cells at a time. kAutomatic takes the widest the CPU has; a path the CPU
// lacks falls back to kScalar.
enum class ResponsePath { kAutomatic, kScalar, kAvx2, kAvx512 };
bool responsePathAvailable(ResponsePath path);

// Finds all candidates, sorted in output order. Uses up to `threads` threads.
// Buffers live in the calling thread's workspace.
void detectCandidates(const IntegralImage& integral, const SurfParams& params, int threads,
                      std::vector<Candidate>& out, ResponsePath path = ResponsePath::kAutomatic);
// The det responses of the calling thread's last detection (for tests):
// one list per layer, octave by octave, of its computed cells row by row.
// The AVX-512 path evaluates the lowest and highest layer of each octave
// only around the cells it compares with them: their lists are empty.
void lastResponses(std::vector<std::vector<float>>& layers);
// The same from the grey image: also builds `integral` and `quads` (the
// same bits as computeTables), with fewer hand-offs between threads than
// computeTables followed by the call above.
void detectCandidates(const cv::Mat& grey, const SurfParams& params, int threads,
                      IntegralImage& integral, QuadImage& quads, std::vector<Candidate>& out);
// The same without the quads, for callers that build their own.
void detectCandidates(const cv::Mat& grey, const SurfParams& params, int threads,
                      IntegralImage& integral, std::vector<Candidate>& out);

// Orientation in degrees, [0, 360). Returns false when the keypoint must be
// dropped (its Haar box does not fit in the image, or no sample lies inside).
// allowVector = false forces the portable window sums (for tests; the result
// is the same).
bool computeOrientation(const IntegralImage& integral, const Candidate& kp, float& dir,
                        bool allowVector = true);

// The grey image with every pixel's 2 x 2 neighbourhood packed into one
// 32-bit word, so that bilinear sampling needs a single (vector) load:
// byte 0 = I(y, x), 1 = I(y, x + 1), 2 = I(y + 1, x), 3 = I(y + 1, x + 1),
// with zeros beyond the last column and row.
struct QuadImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> quads;  // row-major, width per row

  std::uint8_t pixel(int x, int y) const {
    return static_cast<std::uint8_t>(quads[static_cast<std::size_t>(y) * width + x] & 0xFFu);
  }
  std::uint32_t quad(int x, int y) const {
    return quads[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                 static_cast<std::size_t>(x)];
  }
};

void makeQuads(const cv::Mat& grey, QuadImage& out);
// makeQuads in parts: sizeQuads sizes `out` for `grey`, makeQuadRows then
// fills rows [rowBegin, rowEnd) (any rows, on any thread).
void sizeQuads(const cv::Mat& grey, QuadImage& out);
void makeQuadRows(const cv::Mat& grey, int rowBegin, int rowEnd, QuadImage& out);

// computeIntegral and makeQuads of one image, by bands of rows on up to
// `threads` threads; the same bits as those two.
void computeTables(const cv::Mat& grey, int threads, IntegralImage& integral, QuadImage& quads);

// How the descriptor window is resampled. All give identical results.
// kReference builds the whole window and shrinks it with cv::resize (the
// plain statement, for tests); the others fold samples into the area sums
// directly, one row at a time (kScalar) or 8 (kAvx2) or 16 (kAvx512) rows at
// a time. kAutomatic takes the widest the CPU has; a path the CPU lacks falls
// back to kScalar.
enum class WindowSampling { kAutomatic, kReference, kScalar, kAvx2, kAvx512 };
bool windowSamplingAvailable(WindowSampling sampling);

// The descriptor window's n x n samples of keypoint kp at orientation dir,
// row by row, before their rounding to 8 bits (kReference and kScalar:
// OpenCV's running sums in double; kAvx2 and kAvx512: their exact sampler,
// the one of the border columns and of the second try near rounding ties,
// over the whole window). For tests: a coordinate one ulp off shows here
// long before it changes a rounded pixel.
void windowSamples(const QuadImage& grey, const Candidate& kp, float dir, WindowSampling sampling,
                   std::vector<float>& out);

// Rows [rowBegin, rowEnd) of the quad image hold every quad that
// computeDescriptor and windowSamples read for kp, whatever its direction,
// in an image of `imageRows` rows.
void windowRows(const Candidate& kp, int imageRows, int& rowBegin, int& rowEnd);

// 64-float descriptor of a keypoint with orientation `dir`, written to `desc`.
void computeDescriptor(const QuadImage& grey, const Candidate& kp, float dir, float* desc,
                       WindowSampling sampling = WindowSampling::kAutomatic);

}  // namespace waymark::surf
