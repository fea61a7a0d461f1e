// The work of one frame of the teach phase that needs no platform: the
// segment's reference set, the match of a later frame against it, the
// composite image and the route writer calls. teachPhase runs it between its
// frame reads and key waits; the tests and bench/bench_teach.cpp run it alone.
#pragma once

#include "waymark/features/correspondence.hpp"
#include "waymark/features/feature_set.hpp"
#include "waymark/features/surf.hpp"
#include "waymark/route/route_store.hpp"
#include "waymark/startup/startup.hpp"

#include <opencv2/core.hpp>

namespace waymark {

// The segment being recorded. For frames of w x h pixels:
struct TeachSegment {
  int index = 0;         // segment number, from 0
  cv::Mat imageCopy;     // the reference frame as it came from the capture
  cv::Mat image;         // its grey version: the features' source, the milestone image
  FeatureSet reference;  // features of `image`
  // Index over the reference descriptors, built once per segment: every later
  // frame of the segment is searched against the same set.
  DescriptorIndex referenceIndex;
  Matcher matcher = kDefaultMatcher;  // the search referenceIndex is built for
  cv::Mat mileStoneMask;  // h x w CV_8UC1: 1 where a written feature's rounded position lies

  // Starts segment `index` from `frame`: copies it, extracts the reference set
  // and clears the mask.
  void start(int segmentIndex, const cv::Mat& frame, const SurfParams& params);
};

// Working buffers of the frame loop, reused from frame to frame.
struct TeachFrameWork {
  cv::Mat object;      // grey version of the current frame
  FeatureSet current;  // features of `object`
  cv::Mat correspond;  // w x 2h composite: current frame above, reference frame below
  PairList ptpairsOld;
  PairList ptpairs;
};

struct TeachFrameResult {
  bool noFeatures = false;  // the current or the reference set has no feature
  int keptPairs = 0;        // pairs kept by the direction filter
  int storedFeatures = 0;   // reference features written for this frame
};

// One current frame of a segment (the frame must have the reference frame's
// size and type): extracts the current set, composes work.correspond, matches
// the current set against the reference set, draws a yellow line for every
// kept pair, writes through `writer` each kept pair's reference feature whose
// rounded position is not yet flagged in the mask (comment number: the pair's
// position in the kept list), flags it, and draws the texts ("NO FEATURE
// POINTS" when there is nothing to match, "SEGMENT: <index>" over the
// reference frame, "SUB-SEGMENT: <subSegment>" over the current frame).
// A position that rounds to column w or row h is flagged at the nearest pixel
// of the mask.
TeachFrameResult processTeachFrame(const cv::Mat& frame, int subSegment, TeachSegment& segment,
                                   const SurfParams& params, const OverlayFont& font,
                                   TeachFrameWork& work, RouteWriter& writer);

}  // namespace waymark
