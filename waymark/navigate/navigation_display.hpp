// The two windows of the navigation phase, drawn anew for every live frame.
//
// "FEATURE CORESPOND" (`correspond`, w x 2h): the live frame above the
// segment's milestone image, a yellow line joining every kept pair.
// "NAVIGATION" (`navImg`, w x h): the live frame with the turn line from the
// bottom centre, the arrival bar at the right, and the status texts.
//
// The geometry (turn line end points and colour, bar rectangles and colour) is
// computed by plain functions so that it can be checked as values; the drawing
// functions only paint what those return.
#pragma once

#include "platform/platform.hpp"
#include "waymark/features/feature_set.hpp"
#include "waymark/startup/startup.hpp"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace waymark {

// Line from the bottom centre (w / 2, h) leaning by `finalTurn` degrees from
// the vertical (positive to the right) up to the image border, coloured from
// green (straight on) to red (20 degrees or more either way).
struct TurnLine {
  cv::Point startPoint;
  cv::Point targetPoint;  // on row 0, or on column 0 / column w
  cv::Scalar color;       // printLineColor (B, G, R)
};
TurnLine turnLineGeometry(int finalTurn, int w, int h);

// The bar that fills up as the live features approach their recorded
// positions: q = arrival threshold / match distance sum, capped at 1.
struct ArrivalBar {
  bool visible = false;  // only when q > 0
  cv::Rect background;   // black, (w - w/8, h/40, w/10, h - 20)
  cv::Rect fill;         // from the same top, height trunc((h - 20) * q)
  cv::Scalar fillColor;  // red (far) to green (arrived)
  float q = 0.0f;
};
ArrivalBar arrivalBarGeometry(double matchDistanceSum, int arrivalThreshold, int w, int h);

// Everything one display step shows.
struct NavigationView {
  const cv::Mat* frame = nullptr;      // live frame, w x h, 8-bit, 3 channels
  const cv::Mat* milestone = nullptr;  // milestone image, same size and type as the frame
  const PairList* ptpairs = nullptr;   // kept pairs: query = live, indexed = recorded
  const std::vector<SurfPoint>* replImgKeypoints = nullptr;
  const std::vector<SurfPoint>* mileStoneKeypoints = nullptr;
  int finalTurn = 0;
  double matchDistanceSum = 0.0;
  int arrivalThreshold = 0;
  cv::Scalar printTextColor{255, 0, 0};
  bool notCorrespond = false;
  bool lost = false;  // "LOST" instead of "NOT CORRESPONDENCE"
  int segIndex = 0;   // from 0; shown as segIndex + 1
  int segmentNum = 0;
  const OverlayFont* font = nullptr;
  // Threads the drawing may use, as SurfParams::threads counts them (0: all);
  // with more than one, the two images are drawn at once. The pixels are the
  // same for every count.
  int threads = 1;
};

// Draws both images completely anew, in this order: on `correspond` the frame
// (top half), the milestone (bottom half), the pair lines; on `navImg` the
// frame, the turn line, the bar background and fill, "TURN: %3d SEGMENT: %d/%d"
// at (5, 30) and, when `lost`, "LOST", else when `notCorrespond`, "NOT
// CORRESPONDENCE", at (20, h - 50).
// `correspond` must be w x 2h and `navImg` w x h of the frame's type (the
// phase makes them once); neither is reallocated.
void drawNavigationFrame(const NavigationView& view, cv::Mat& correspond, cv::Mat& navImg);

// drawNavigationFrame, then shows `navImg` in "NAVIGATION" and `correspond`
// in "FEATURE CORESPOND", in that order. No key wait.
void showNavigationFrame(platform::Platform& platform, const NavigationView& view,
                         cv::Mat& correspond, cv::Mat& navImg);

}  // namespace waymark
