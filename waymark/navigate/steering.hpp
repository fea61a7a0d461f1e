// Steering laws of the navigation phase: the turn of the robot from the
// filtered pairs between the live frame (query) and the segment's recorded
// features (indexed), and the match distance sum that tells how far the live
// features still are from their recorded positions.
//
// Sign convention: the turn is positive (right) when the live features lie to
// the right of their recorded positions, negative when they lie to the left.
#pragma once

#include "waymark/features/correspondence.hpp"
#include "waymark/features/feature_set.hpp"
#include "waymark/navigate/navigation_mode.hpp"

#include <opencv2/core.hpp>

#include <vector>

namespace waymark {

// sqrt(dx^2 + 2 dy^2) with dx = q.x - t.x, dy = q.y - t.y, in single precision
// (each difference, square and the sum rounded to float). The vertical
// difference counts twice.
float weightedDisplacement(cv::Point2f q, cv::Point2f t);

// Returns the turn of one frame from `ptpairs` (query = live, indexed =
// recorded) by the law `mode`, in degrees, positive to the right. Adds every
// pair's weightedDisplacement to matchDistanceSum (the caller resets it per
// frame). w, h: size of the grey live frame; sideBand: w / 25.
//
//   kAngle:       (int)(mean pairDirection with offset h) - 90, in -90 ... 89.
//   kQualitative: live points outside the central band w/2 +- sideBand vote
//                 right or left when their recorded partner lies beyond the band
//                 on the other side, or more than sideBand pixels from them
//                 towards the centre; 31 when right votes exceed left votes by
//                 more than ptpairs.size() / 15, -31 in the opposite case, else 0.
//
// The navigation phase calls it only with more than four pairs; with none,
// kAngle gives 0.
int computeTurn(NavigationMode mode, const PairList& ptpairs,
                const std::vector<SurfPoint>& replImgKeypoints,
                const std::vector<SurfPoint>& mileStoneKeypoints, int w, int h, int sideBand,
                double& matchDistanceSum);

}  // namespace waymark
