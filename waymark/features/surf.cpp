#include "waymark/features/surf.hpp"

#include "waymark/features/surf_internal.hpp"
#include "waymark/features/surf_pool.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace waymark {
namespace {

// Keypoints per orientation/descriptor task: small enough to balance the
// very uneven cost (it grows with size squared), large enough to keep the
// task overhead negligible.
constexpr int kKeypointsPerTask = 16;

struct ExtractionWorkspace {
  surf::IntegralImage integral;
  surf::QuadImage quads;
  std::vector<surf::Candidate> candidates;
  std::vector<float> dirs;
  std::vector<std::uint8_t> kept;
  cv::Mat descriptors;  // one row per candidate; grows, never shrinks
};

ExtractionWorkspace& workspace() {
  thread_local ExtractionWorkspace ws;
  return ws;
}

void checkParams(const SurfParams& params) {
  if (params.extended != 0)
    CV_Error(cv::Error::StsBadArg,
             "SURF: only the 64-float descriptor (extended = 0) is supported");
  if (params.nOctaves < 1 || params.nOctaves > 8)
    CV_Error(cv::Error::StsBadArg, "SURF: nOctaves must be in 1..8");
  if (params.nOctaveLayers < 1 || params.nOctaveLayers > 8)
    CV_Error(cv::Error::StsBadArg, "SURF: nOctaveLayers must be in 1..8");
}

}  // namespace

SurfParams makeSurfParams() {
  SurfParams params;
  params.hessianThreshold = 500.0;
  params.extended = 0;
  params.nOctaves = 4;
  params.nOctaveLayers = 2;
  params.threads = 0;
  return params;
}

void detectAndDescribe(const cv::Mat& grey, const SurfParams& params, FeatureSet& out) {
  if (grey.type() != CV_8UC1)
    CV_Error(cv::Error::StsBadArg, "SURF: the image must be 8-bit with one channel");
  checkParams(params);
  const int threads = surf::resolveThreadCount(params.threads < 0 ? 1 : params.threads);
  ExtractionWorkspace& ws = workspace();

  out.keypoints.clear();
  if (grey.empty()) {
    out.descriptors.release();
    return;
  }
  surf::computeIntegral(grey, ws.integral);
  surf::makeQuads(grey, ws.quads);
  surf::detectCandidates(ws.integral, params, threads, ws.candidates);

  const int count = static_cast<int>(ws.candidates.size());
  ws.dirs.resize(static_cast<std::size_t>(count));
  ws.kept.resize(static_cast<std::size_t>(count));
  if (ws.descriptors.rows < count || ws.descriptors.cols != kDescriptorLength)
    ws.descriptors.create(std::max(count, 2 * ws.descriptors.rows), kDescriptorLength, CV_32F);
  const int tasks = (count + kKeypointsPerTask - 1) / kKeypointsPerTask;
  surf::parallelFor(tasks, threads, [&](int t) {
    const int end = std::min(count, (t + 1) * kKeypointsPerTask);
    for (int i = t * kKeypointsPerTask; i < end; ++i) {
      const std::size_t k = static_cast<std::size_t>(i);
      const surf::Candidate& kp = ws.candidates[k];
      ws.kept[k] = surf::computeOrientation(ws.integral, kp, ws.dirs[k]) ? 1 : 0;
      if (ws.kept[k])
        surf::computeDescriptor(ws.quads, kp, ws.dirs[k], ws.descriptors.ptr<float>(i));
    }
  });

  int kept = 0;
  for (int i = 0; i < count; ++i) kept += ws.kept[static_cast<std::size_t>(i)];
  out.keypoints.reserve(static_cast<std::size_t>(kept));
  if (kept == 0) {
    out.descriptors.release();
    return;
  }
  out.descriptors.create(kept, kDescriptorLength, CV_32F);
  int row = 0;
  for (int i = 0; i < count; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    if (!ws.kept[k]) continue;
    const surf::Candidate& kp = ws.candidates[k];
    out.keypoints.push_back({{kp.x, kp.y}, kp.laplacian, kp.size, ws.dirs[k], kp.hessian});
    std::copy_n(ws.descriptors.ptr<float>(i), kDescriptorLength, out.descriptors.ptr<float>(row));
    ++row;
  }
}

void extractFeatures(const cv::Mat& frame, cv::Mat& grey, const SurfParams& params,
                     FeatureSet& out) {
  if (frame.depth() != CV_8U || (frame.channels() != 3 && frame.channels() != 1))
    CV_Error(cv::Error::StsBadArg, "extractFeatures: the frame must be 8-bit BGR or grey");
  if (frame.channels() == 3)
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  else
    frame.copyTo(grey);
  detectAndDescribe(grey, params, out);
}

}  // namespace waymark
