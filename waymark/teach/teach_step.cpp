/*
 * Fixes a segment's reference features once, then matches later frames against them, writes
 * matched reference features to the route and composes a picture of the match. start must run
 * before the segment's first processTeachFrame; beginning and ending the writer's segment is left
 * to the caller. The mask carries state between calls, so a position written for one frame is
 * skipped in later ones.
 */
#include "waymark/teach/teach_step.hpp"

#include "waymark/startup/thin_line.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <string>

namespace waymark {
namespace {

const cv::Scalar kBlue(255, 0, 0);
const cv::Scalar kRed(0, 0, 255);
const cv::Scalar kYellow(0, 255, 255);

// Flag of the mask pixel a reference position rounds to; positions on the
// far edge (rounding to column w or row h) use the nearest pixel.
uchar& maskFlag(cv::Mat& mask, cv::Point2f pt) {
  // With 320 columns, x = 319.6 rounds to 320 and is clamped to 319. The mask must not be empty,
  // or the upper bound would be -1.
  const int row = std::clamp(cvRound(pt.y), 0, mask.rows - 1);
  const int col = std::clamp(cvRound(pt.x), 0, mask.cols - 1);
  return mask.at<uchar>(row, col);
}

}  // namespace

void TeachSegment::start(int segmentIndex, const cv::Mat& frame, const SurfParams& params) {
  index = segmentIndex;
  frame.copyTo(imageCopy);
  referenceIndex = DescriptorIndex();  // lets the extraction reuse the descriptor buffer
  extractFeatures(imageCopy, image, params, reference);
  referenceIndex = DescriptorIndex(reference.descriptors, matcher);
  // create keeps an existing buffer of the same size, flags included, so setTo has to clear what
  // the previous segment left.
  mileStoneMask.create(frame.rows, frame.cols, CV_8UC1);
  mileStoneMask.setTo(0);
}

TeachFrameResult processTeachFrame(const cv::Mat& frame, int subSegment, TeachSegment& segment,
                                   const SurfParams& params, const OverlayFont& font,
                                   TeachFrameWork& work, RouteWriter& writer) {
  const int w = frame.cols;
  const int h = frame.rows;
  TeachFrameResult result;
  extractFeatures(frame, work.object, params, work.current);
  result.noFeatures = work.current.empty() || segment.reference.empty();

  work.correspond.create(2 * h, w, frame.type());
  frame.copyTo(work.correspond(cv::Rect(0, 0, w, h)));
  segment.imageCopy.copyTo(work.correspond(cv::Rect(0, h, w, h)));

  if (!result.noFeatures) {
    work.ptpairsOld.clear();
    work.ptpairs.clear();
    segment.referenceIndex.findCorrespondences(work.current.descriptors, work.ptpairsOld,
                                               params.threads);
    filterByDirection(work.current.keypoints, segment.reference.keypoints, work.ptpairsOld,
                      work.ptpairs, h);
    const int length = segment.reference.descriptors.cols;
    result.keptPairs = static_cast<int>(work.ptpairs.size());
    for (int p = 0; p < result.keptPairs; ++p) {
      const int objectIndex = work.ptpairs[static_cast<std::size_t>(p)].query;
      const int imageIndex = work.ptpairs[static_cast<std::size_t>(p)].indexed;
      const SurfPoint& o = work.current.keypoints[static_cast<std::size_t>(objectIndex)];
      const SurfPoint& m = segment.reference.keypoints[static_cast<std::size_t>(imageIndex)];
      // Drawn before the mask check, so a pair whose feature is already stored still gets its
      // line. With h = 240, a reference y of 100.4 ends at row 340.
      drawThinLine(work.correspond, cv::Point(cvRound(o.pt.x), cvRound(o.pt.y)),
                   cv::Point(cvRound(m.pt.x), cvRound(static_cast<float>(h) + m.pt.y)), kYellow);
      uchar& written = maskFlag(segment.mileStoneMask, m.pt);
      // Features at (10.2, 20.4) and (9.8, 19.6) share column 10, row 20, so the second is
      // skipped. Skipped pairs leave gaps in the comment numbers: storing pairs 0 and 2 but not 1
      // gives 0 and 2.
      if (written == 1) continue;
      writer.storeFeature(m, segment.reference.descriptors.ptr<float>(imageIndex), length, p);
      written = 1;
      ++result.storedFeatures;
    }
  }

  // The texts follow the lines so that no line crosses them.
  if (result.noFeatures)
    drawOverlayText(work.correspond, "NO FEATURE POINTS", cv::Point(20, 50), font, kRed);
  drawOverlayText(work.correspond, "SEGMENT: " + std::to_string(segment.index),
                  cv::Point(20, h + 30), font, kBlue);
  drawOverlayText(work.correspond, "SUB-SEGMENT: " + std::to_string(subSegment), cv::Point(20, 30),
                  font, kBlue);
  return result;
}

}  // namespace waymark
