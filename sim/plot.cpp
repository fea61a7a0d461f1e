/*
 * Draws a world and the runs in it from above, as a colour image or as a grid of characters. Both
 * drawings take their frame from the same rectangle around the world and convert metres to pixels
 * or cells through a local function that measures y down from the top edge, because rows count
 * downwards. They paint in layers, boxes first, then walls, then tracks with their marks, so the
 * order of the loops decides what stays visible where things overlap. Nothing is kept between
 * calls.
 */
#include "sim/plot.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace sim {

namespace {

// The floor area covered by the walls and boxes, with a margin.
cv::Rect2d worldBounds(const World& world) {
  // The limits start inverted, minimum at plus infinity and maximum at minus infinity, so the
  // first point included sets all four.
  double minX = std::numeric_limits<double>::infinity(), minY = minX;
  double maxX = -minX, maxY = -minX;
  const auto include = [&](cv::Point2d p) {
    minX = std::min(minX, p.x);
    minY = std::min(minY, p.y);
    maxX = std::max(maxX, p.x);
    maxY = std::max(maxY, p.y);
  };
  for (const WallFace& face : world.faces) {
    include(face.a);
    include(face.b);
  }
  // The start counts as well, which keeps the rectangle finite for a world without faces: a start
  // at (1, 2) alone gives 0.4 by 0.4 m from (0.8, 1.8).
  include({world.start.x, world.start.y});
  const double margin = 0.2;
  return {minX - margin, minY - margin, maxX - minX + 2 * margin, maxY - minY + 2 * margin};
}

}  // namespace

cv::Mat plotTrajectories(const World& world, const std::vector<PlotTrack>& tracks,
                         const std::string& title, int pixelsPerMetre) {
  const cv::Rect2d bounds = worldBounds(world);
  // The title takes 30 rows and each track 20 more, so two tracks push the map down by 70.
  const int legendHeight = 30 + 20 * static_cast<int>(tracks.size());
  // A narrow map still gets 360 columns for the title and labels; its scale stays the same and the
  // rest is left white.
  const int width = std::max(360, static_cast<int>(std::ceil(bounds.width * pixelsPerMetre)));
  const int mapHeight = static_cast<int>(std::ceil(bounds.height * pixelsPerMetre));
  cv::Mat image(legendHeight + mapHeight, width, CV_8UC3, cv::Scalar::all(255));
  // With a 2.4 m high map from y = -1.2 at 120 pixels per metre, y = 1.2 lands on the row just
  // below the legend area and y = -1.2 lands 288 rows lower.
  const auto toPixel = [&](double x, double y) {
    return cv::Point(static_cast<int>(std::lround((x - bounds.x) * pixelsPerMetre)),
                     legendHeight + static_cast<int>(std::lround((bounds.y + bounds.height - y) *
                                                                 pixelsPerMetre)));
  };

  // One-metre grid.
  for (double x = std::ceil(bounds.x); x <= bounds.x + bounds.width; x += 1.0)
    cv::line(image, toPixel(x, bounds.y), toPixel(x, bounds.y + bounds.height),
             cv::Scalar::all(225), 1);
  // Starting at the first whole metre inside the bounds ties the lines to world coordinates: from
  // -1.2 they lie at -1, 0, 1 and so on.
  for (double y = std::ceil(bounds.y); y <= bounds.y + bounds.height; y += 1.0)
    cv::line(image, toPixel(bounds.x, y), toPixel(bounds.x + bounds.width, y), cv::Scalar::all(225),
             1);

  for (const Box& box : world.boxes) {
    std::vector<cv::Point> polygon;
    for (const cv::Point2d& corner : box.corners()) polygon.push_back(toPixel(corner.x, corner.y));
    cv::fillConvexPoly(image, polygon, cv::Scalar::all(150), cv::LINE_AA);
  }
  for (const auto& wall : world.wallSegments)
    cv::line(image, toPixel(wall.first.x, wall.first.y), toPixel(wall.second.x, wall.second.y),
             cv::Scalar::all(0), 3, cv::LINE_AA);

  for (const PlotTrack& track : tracks) {
    // Without samples the marks are skipped too, but the track keeps its legend entry, so the
    // legend height above still fits.
    if (track.samples == nullptr) continue;
    std::vector<cv::Point> line;
    for (const TrajectorySample& s : *track.samples)
      if (s.moving) line.push_back(toPixel(s.pose.x, s.pose.y));
    // A line needs two points; a track with a single moving sample shows only the filled dot that
    // marks where its movement begins.
    if (line.size() >= 2) cv::polylines(image, line, false, track.colour, 2, cv::LINE_AA);
    if (!line.empty()) cv::circle(image, line.front(), 5, track.colour, cv::FILLED, cv::LINE_AA);
    for (const Pose& mark : track.marks)
      cv::circle(image, toPixel(mark.x, mark.y), 6, track.colour, 2, cv::LINE_AA);
  }

  // Drawn last, so the title and legend stay on top of a track that leaves the bounds upwards.
  cv::putText(image, title, {8, 20}, cv::FONT_HERSHEY_SIMPLEX, 0.55, cv::Scalar::all(0), 1,
              cv::LINE_AA);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const int y = 40 + 20 * static_cast<int>(i);
    cv::line(image, {10, y - 4}, {40, y - 4}, tracks[i].colour, 3, cv::LINE_AA);
    cv::putText(image, tracks[i].label, {48, y}, cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar::all(0),
                1, cv::LINE_AA);
  }
  return image;
}

std::string asciiPlot(const World& world, const std::vector<PlotTrack>& tracks, int columns) {
  const cv::Rect2d bounds = worldBounds(world);
  // The lower limit also keeps the division below valid when a caller passes zero or a negative
  // number.
  columns = std::max(columns, 10);
  const double cell = bounds.width / columns;  // metres per character column
  // Characters are about twice as tall as wide.
  const int rows = std::max(1, static_cast<int>(std::ceil(bounds.height / (2 * cell))));
  std::vector<std::string> grid(rows, std::string(columns, ' '));
  const auto put = [&](double x, double y, char c) {
    // The epsilon keeps points on a cell border in the same cell whatever the rounding.
    const int col = static_cast<int>(std::floor((x - bounds.x) / cell + 1e-9));
    const int row =
        static_cast<int>(std::floor((bounds.y + bounds.height - y) / (2 * cell) + 1e-9));
    // Tracks may leave the bounds, which come from the world alone; such points are dropped here
    // instead of indexing outside the grid.
    if (col >= 0 && col < columns && row >= 0 && row < rows) grid[row][col] = c;
  };

  for (const Box& box : world.boxes) {
    std::vector<cv::Point2f> polygon;
    for (const cv::Point2d& corner : box.corners()) polygon.emplace_back(corner);
    for (int row = 0; row < rows; ++row)
      for (int col = 0; col < columns; ++col) {
        const cv::Point2f centre(
            static_cast<float>(bounds.x + (col + 0.5) * cell),
            static_cast<float>(bounds.y + bounds.height - (row + 0.5) * 2 * cell));
        // A cell belongs to the box when its centre is inside the outline or on it, for which the
        // test returns 1 or 0.
        if (cv::pointPolygonTest(polygon, centre, false) >= 0) grid[row][col] = 'B';
      }
  }
  for (const auto& wall : world.wallSegments) {
    const cv::Point2d along = wall.second - wall.first;
    // Steps of at most half a column leave no gaps in the wall: 0.99 m with 0.04 m cells gives 50
    // + 1 = 51 steps. The added one also keeps the divisor above zero for a wall of no length.
    const int steps = static_cast<int>(std::ceil(std::hypot(along.x, along.y) / (cell / 2))) + 1;
    for (int i = 0; i <= steps; ++i) {
      const cv::Point2d p = wall.first + along * (static_cast<double>(i) / steps);
      put(p.x, p.y, '#');
    }
  }
  for (const PlotTrack& track : tracks) {
    if (track.samples == nullptr) continue;
    for (const TrajectorySample& s : *track.samples)
      if (s.moving) put(s.pose.x, s.pose.y, track.symbol);
    // Marks go in after the track's own samples, so its symbol cannot hide them, though a later
    // track still can.
    for (const Pose& mark : track.marks) put(mark.x, mark.y, '*');
  }

  std::ostringstream out;
  for (const std::string& line : grid) {
    // Trailing blanks are cut; a row of blanks only has no such position and becomes an empty
    // line, which keeps the vertical scale.
    const std::size_t end = line.find_last_not_of(' ');
    out << (end == std::string::npos ? std::string() : line.substr(0, end + 1)) << '\n';
  }
  std::ostringstream scale;
  scale.precision(3);
  scale << cell;
  out << "one column = " << scale.str() << " m, one line = " << 2 * cell << " m\n";
  for (const PlotTrack& track : tracks)
    out << "  " << track.symbol << "  " << track.label << (track.marks.empty() ? "" : " (* marks)")
        << '\n';
  return out.str();
}

}  // namespace sim
