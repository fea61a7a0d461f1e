// The robot's turn from the free region.
//
// Two laws:
//   - "ratenonzero": proportional to the difference of free pixels right and
//     left;
//   - "imagetrace": look for the widest free run of a row of the mask (first
//     the top row, the farthest from the robot), walk a corridor as wide as the
//     robot in perspective from the bottom centre toward it, and when the
//     corridor is blocked look again three rows beyond the blocking row. The
//     turn is the angle between the last traced line and straight ahead.
// Turns are whole degrees, positive to the right.
#pragma once

#include "floorseg/run_context.hpp"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace floorseg {

// Debug view of the walked corridor: level 3 for each blocked walk, level 2
// for the free walk.
inline const char* const kImageTraceTitle = "Image trace";

// Value painted along a walked corridor.
constexpr unsigned char kCorridorMark = 127;
// Direction value of a vertical line.
constexpr double kVerticalDirection = 9999.0;
// The search looks at no more rows than this per frame.
constexpr int kMaxTracePasses = 10;
// Free runs kept per scanned row; later runs of a row are ignored.
constexpr int kMaxRunsPerRow = 20;

// (90 / normNum) * (rightNum - leftNum).
double rateNonZeroTurn(double leftNum, double rightNum, double normNum);

// A turn in degrees truncated toward zero to whole degrees; NaN gives 0 and
// values beyond +-180 are clamped (only a degenerate working area yields them).
int truncateTurn(double degrees);

// Width in pixels of the robot's path at `row` of the working area:
// widthScale / (18.058 * row^-0.7243); 0 at row 0.
double corridorWidth(double widthScale, int row);

// 9999 when both x are equal, else -(point1.y - point2.y) / (point1.x - point2.x).
double lineDirection(cv::Point point1, cv::Point point2);

// The turn of the line point1 -> point2 from its direction value:
// 90 - atan(dir) in degrees for dir > 0, -90 - atan(dir) otherwise, truncated.
int turnFromDirection(double dir);

// A stretch of free pixels of one row.
struct FreeRun {
  cv::Point centre;
  int length = 0;
};

// The free runs of `row` of `mask`, left to right, at most kMaxRunsPerRow. A
// run opens at a 255 pixel and closes at the next 0 pixel or at the last
// column, which is then its end (so its length is one short).
std::vector<FreeRun> freeRunsOfRow(const cv::Mat& mask, int row);

// Walks the corridor of `widthScale` from point1 (bottom) up to the row below
// point2, row by row, painting kCorridorMark on a copy of `mask`; rows where
// the corridor does not fit between the image edges are skipped. Returns 1
// when no pixel of the corridor is 0 (the marked copy then replaces `mask`),
// 0 at the first 0 pixel. *y receives the row where the walk stopped.
int traceCorridor(RunContext& ctx, int* y, cv::Point point1, cv::Point point2, int widthScale,
                  cv::Mat& mask);

struct TraceResult {
  int turn = 0;
  cv::Point point1;  // start of the trace line, bottom centre
  cv::Point point2;  // target of the last traced line
  int passes = 0;
  bool free = false;  // the last walked corridor was free
};

// "imagetrace": closes `segmentedImg` in place (5 iterations), searches as
// described above (at most kMaxTracePasses) and leaves the corridor mark in
// `segmentedImg` when the last walk was free.
TraceResult imageTrace(RunContext& ctx, cv::Mat& segmentedImg);

// The overlay text of a turn: "TURN: +13 RIGHT", "TURN: -05 LEFT", "TURN: +00".
std::string turnText(int turn);

}  // namespace floorseg
