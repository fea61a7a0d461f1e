#include "floorseg/steering.hpp"

#include "floorseg/debug_view.hpp"
#include "floorseg/image_steps.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace floorseg {
namespace {

// The fixed approximation of pi the turn law was tuned with.
constexpr double kPi = 3.141592;
// Rows the next search looks beyond the row where a walk was blocked.
constexpr int kStepPastBlock = 3;

}  // namespace

double rateNonZeroTurn(double leftNum, double rightNum, double normNum) {
  return (90 / normNum) * (rightNum - leftNum);
}

int truncateTurn(double degrees) {
  // A one-pixel working area has a normaliser of 0; its ratio is no turn.
  if (std::isnan(degrees)) return 0;
  return static_cast<int>(std::clamp(degrees, -180.0, 180.0));
}

double corridorWidth(double widthScale, int row) {
  const double p = std::pow(static_cast<double>(row), -0.7243);
  return widthScale / (p * 18.058);
}

double lineDirection(cv::Point point1, cv::Point point2) {
  if (point1.x == point2.x) return kVerticalDirection;
  return -static_cast<double>(point1.y - point2.y) / static_cast<double>(point1.x - point2.x);
}

int turnFromDirection(double dir) {
  const double degrees = std::atan(dir) * 180 / kPi;
  return static_cast<int>(dir > 0 ? 90 - degrees : -90 - degrees);
}

std::vector<FreeRun> freeRunsOfRow(const cv::Mat& mask, int row) {
  std::vector<FreeRun> runs;
  const int w = mask.cols;
  const unsigned char* pixels = mask.ptr<unsigned char>(row);
  bool open = false;
  int start = 0;
  for (int x = 0; x < w; ++x) {
    if (pixels[x] == 255 && !open) {
      open = true;
      start = x;
    }
    if (open && (pixels[x] == 0 || x == w - 1)) {
      open = false;
      if (static_cast<int>(runs.size()) < kMaxRunsPerRow)
        runs.push_back(FreeRun{cv::Point((start + x) / 2, row), x - start});
    }
  }
  return runs;
}

int traceCorridor(RunContext& ctx, int* y, cv::Point point1, cv::Point point2, int widthScale,
                  cv::Mat& mask) {
  const int w = mask.cols;
  // A target on the start row leaves nothing to walk (and no slope).
  const double k = point1.y == point2.y ? 0.0
                                        : static_cast<double>(point1.x - point2.x) /
                                              static_cast<double>(point1.y - point2.y);
  const double q = point2.x - point2.y * k;
  // The columns [from, to) of the corridor at `row`; false when it does not fit.
  auto corridorAt = [&](int row, int* from, int* to) {
    const int xc = static_cast<int>(k * row + q);
    const int half = static_cast<int>(corridorWidth(widthScale, row) / 2.0);
    *from = xc - half;
    *to = xc + half;
    return xc - half >= 0 && xc + half < w;
  };

  // The walk only reads the mask. The mark goes on afterwards, on the rows
  // walked up to and including the blocking pixel: on a copy for the view
  // when the corridor is blocked, into the mask itself when it is free.
  *y = point1.y;
  int blockedColumn = -1;
  while (*y > point2.y) {
    int from = 0, to = 0;
    if (corridorAt(*y, &from, &to) && from < to) {
      const unsigned char* free = mask.ptr<unsigned char>(*y);
      const void* zero = std::memchr(free + from, 0, static_cast<std::size_t>(to - from));
      if (zero) {
        blockedColumn = static_cast<int>(static_cast<const unsigned char*>(zero) - free);
        break;
      }
    }
    --*y;
  }
  const bool blocked = blockedColumn >= 0;
  auto markCorridor = [&](cv::Mat& image) {
    for (int row = point1.y; row > *y || (blocked && row == *y); --row) {
      int from = 0, to = 0;
      if (!corridorAt(row, &from, &to)) continue;
      if (blocked && row == *y) to = blockedColumn + 1;
      unsigned char* traced = image.ptr<unsigned char>(row);
      for (int i = from; i < to; ++i) traced[i] = kCorridorMark;
    }
  };
  if (blocked) {
    if (ctx.debugLevel >= 3) {
      cv::Mat imgWithTrace = mask.clone();
      markCorridor(imgWithTrace);
      showDebugImage(ctx, kImageTraceTitle, imgWithTrace, 0, 0, 0, 3);
    }
    return 0;
  }
  markCorridor(mask);
  showDebugImage(ctx, kImageTraceTitle, mask, 0, 0, 0, 2);
  return 1;
}

TraceResult imageTrace(RunContext& ctx, cv::Mat& segmentedImg) {
  closeInPlace(segmentedImg, 5);

  const int w = segmentedImg.cols;
  const int h = segmentedImg.rows;
  TraceResult result;
  result.point1 = cv::Point(w / 2, h - 1);
  int y = 0;
  int previousRow = 1;
  int traced = 0;
  while (traced == 0 && previousRow != y && result.passes < kMaxTracePasses) {
    previousRow = y;
    ++result.passes;
    std::vector<FreeRun> navigPoint = freeRunsOfRow(segmentedImg, y);
    std::stable_sort(navigPoint.begin(), navigPoint.end(),
                     [](const FreeRun& a, const FreeRun& b) { return a.length > b.length; });
    result.point2 = navigPoint.empty() ? cv::Point(w / 2, 0) : navigPoint.front().centre;
    traced = traceCorridor(ctx, &y, result.point1, result.point2, w / 10, segmentedImg);
    y = std::max(y - kStepPastBlock, 0);
  }
  result.free = traced == 1;
  result.turn = turnFromDirection(lineDirection(result.point1, result.point2));
  return result;
}

std::string turnText(int turn) {
  char textToPaint[40];
  if (turn > 0)
    std::snprintf(textToPaint, sizeof textToPaint, "TURN: +%02d RIGHT", turn);
  else if (turn < 0)
    std::snprintf(textToPaint, sizeof textToPaint, "TURN: -%02d LEFT", std::abs(turn));
  else
    std::snprintf(textToPaint, sizeof textToPaint, "TURN: +%02d", 0);
  return textToPaint;
}

}  // namespace floorseg
