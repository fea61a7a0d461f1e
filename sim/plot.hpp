// Top-down pictures of runs in a world: walls, boxes and trajectories, as a
// colour image (for a PNG) or as text (for a terminal or a log).
#pragma once

#include "sim/sim_platform.hpp"
#include "sim/world.hpp"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace sim {

struct PlotTrack {
  std::string label;
  // Only the samples taken while the robot moved are drawn.
  const std::vector<TrajectorySample>* samples = nullptr;
  cv::Scalar colour{0, 0, 0};  // B, G, R (image plot)
  char symbol = 'o';           // text plot
  std::vector<Pose> marks;     // arrivals or segment references: rings / '*'
};

// A white map, x to the right and y up, `pixelsPerMetre` to the metre, with a
// title and a legend above it.
cv::Mat plotTrajectories(const World& world, const std::vector<PlotTrack>& tracks,
                         const std::string& title, int pixelsPerMetre = 120);

// The same in `columns` characters per line: '#' walls, 'B' boxes, each
// track's symbol along it, '*' at its marks (later tracks over earlier ones),
// then one legend line per track.
std::string asciiPlot(const World& world, const std::vector<PlotTrack>& tracks, int columns = 100);

}  // namespace sim
