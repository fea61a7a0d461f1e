// Image steps that both segmentations share: the smoothing of the working area
// at the start of every frame and the morphological closing used by the
// channel masks, the intersection and the corridor search.
#pragma once

#include "floorseg/run_context.hpp"

#include <opencv2/core.hpp>

namespace floorseg {

// Debug view title of the smoothed working area.
inline const char* const kFilteredTitle = "Filtrace";

// The 5 x 5 elliptic closing element with its anchor at the top-left cell, as
// used by every closing of the navigator (it shifts the result up and left).
cv::Mat closingElement();

// Closing with closingElement(), replicated borders, in place.
void closeInPlace(cv::Mat& image, int iterations);

// The same closing by the portable loops, or with AVX2 where the processor
// has it (kAutomatic picks the widest one available).
enum class ClosingPath { kAutomatic, kPortable, kAvx2 };
bool closingPathAvailable(ClosingPath path);
void closeInPlace(cv::Mat& image, int iterations, ClosingPath path);

// 9 x 9 Gaussian smoothing of the working area (sigma derived from the
// aperture, borders replicated from the working area alone), then the debug
// view "Filtrace" (level 3). Returns `img`, which is ctx.images.img.
cv::Mat smoothWorkingArea(RunContext& ctx, const cv::Mat& workingArea);

}  // namespace floorseg
