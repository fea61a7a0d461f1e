// The 9 x 9 Gaussian smoothing of 8-bit images (sigma 1.7, the sigma of a 9 x 9
// aperture), with replicated borders taken from the image alone.
//
// The taps are the 8-bit fixed-point Gaussian {4, 13, 30, 51, 60, 51, 30, 13,
// 4} (they sum to 256) in both directions; the two passes are summed exactly
// and the sum is rounded once, half up, to 8 bits. That is bit for bit the
// image library's 9 x 9 Gaussian blur of 8-bit images.
#pragma once

#include <opencv2/core.hpp>

namespace floorseg {

// The portable loops, or the AVX2 and FMA instructions where the processor
// has them (kAutomatic picks the widest one available).
enum class GaussianPath { kAutomatic, kPortable, kAvx2 };

bool gaussianPathAvailable(GaussianPath path);

// dst = the smoothed `src` (8-bit, any number of channels, any size, may be a
// region of a larger image); dst is (re)allocated to src's size and type and
// must not share src's pixels.
void gaussianBlur9(const cv::Mat& src, cv::Mat& dst, GaussianPath path = GaussianPath::kAutomatic);

}  // namespace floorseg
