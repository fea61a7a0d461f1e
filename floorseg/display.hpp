// What the operator sees: the turn drawn on the working area, and the
// composite "original + segmented" with the working area above and the
// segmentation result below.
#pragma once

#include <opencv2/core.hpp>

#include <string>

namespace floorseg {

inline const char* const kOutputWindow = "original + segmented";

// Size of the composite and of each of its halves.
inline const cv::Size kCompositeSize{320, 364};
inline const cv::Size kCompositeHalfSize{320, 182};

// Draws on `workingArea` in place: the red trace line point1 -> point2
// (thickness 4) when `drawTraceLine`, then `textToPaint` in blue at (20, 30),
// Hershey simplex, scale 1, thickness 4.
void drawOverlay(cv::Mat& workingArea, bool drawTraceLine, cv::Point point1, cv::Point point2,
                 const std::string& textToPaint);

// The composite picture: `workingArea` scaled (nearest neighbour) into the top
// half; into the bottom half either `segmented3Img` (when `colourResult`) or
// `segmentedImg` as grey, scaled the same way.
cv::Mat buildComposite(const cv::Mat& workingArea, const cv::Mat& segmentedImg,
                       const cv::Mat& segmented3Img, bool colourResult);

}  // namespace floorseg
