#include "waymark/features/surf.hpp"

#include "waymark/features/surf_internal.hpp"
#include "waymark/features/surf_pool.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace waymark {
namespace {

struct ExtractionWorkspace {
  // Two integral tables, used by turns. All threads read the table, so its
  // lines sit in several cores' caches; rewriting it in the very next call
  // would first take every line back from those caches, which costs more
  // than building it. By the call after that, the lines of the other table
  // have left the other cores' caches.
  surf::IntegralImage integral[2];
  int set = 0;
  std::vector<surf::Candidate> candidates;
  std::vector<float> dirs;         // by task (see `order`)
  std::vector<std::uint8_t> kept;  // by task
  std::vector<int> order;          // candidates by band of rows, then descending size (cost)
  std::vector<int> sizeStarts;     // counting-sort buckets for `order`
  std::vector<int> bandEnds;       // where each band's keypoints end in `order`
  std::vector<int> taskOf;         // inverse of `order`
  std::vector<int> rowCounts;      // keypoints by image row
  std::vector<int> bandOfRow;      // the band of keypoints of each image row
  cv::Mat descriptors;             // one row per task; grows, never shrinks
};

ExtractionWorkspace& workspace() {
  thread_local ExtractionWorkspace ws;
  return ws;
}

// Each thread samples the descriptor windows from quads of its own, built
// row by row as its windows reach them. Quads that one thread builds and
// another reads move between the two cores' caches in every call, and back
// again when they are rebuilt for the next frame; where cores share no
// cache, that costs far more than building the rows twice (at 2 threads,
// an office frame took 4.4 ms with shared quads and 3.85 ms with own ones).
struct ThreadQuads {
  surf::QuadImage image;
  std::uint64_t call = 0;        // the call its rows were built for
  int rowBegin = 0, rowEnd = 0;  // the rows built, one run
};

// A number for each extraction, to tell a thread's rows of one call from
// those of the one before.
std::uint64_t nextCall() {
  static std::atomic<std::uint64_t> calls{0};
  return calls.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The calling thread's quads of `grey`, holding at least the rows that kp's
// descriptor reads.
const surf::QuadImage& quadsFor(const cv::Mat& grey, std::uint64_t call,
                                const surf::Candidate& kp) {
  thread_local ThreadQuads own;
  int rowBegin = 0, rowEnd = 0;
  surf::windowRows(kp, grey.rows, rowBegin, rowEnd);
  if (own.call != call) {
    surf::sizeQuads(grey, own.image);
    own.call = call;
    own.rowBegin = own.rowEnd = rowBegin;
  }
  if (rowBegin < own.rowBegin) {
    surf::makeQuadRows(grey, rowBegin, own.rowBegin, own.image);
    own.rowBegin = rowBegin;
  }
  if (rowEnd > own.rowEnd) {
    surf::makeQuadRows(grey, own.rowEnd, rowEnd, own.image);
    own.rowEnd = rowEnd;
  }
  return own.image;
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

// Gives `m` `rows` descriptor rows, reusing its buffer when nobody else
// holds it and it is large enough; a buffer shared with a copy the caller
// kept is never written.
void fitDescriptorRows(cv::Mat& m, int rows) {
  const std::size_t bytes = static_cast<std::size_t>(rows) * kDescriptorLength * sizeof(float);
  const bool reusable = m.type() == CV_32F && m.cols == kDescriptorLength && m.dims == 2 &&
                        m.isContinuous() && m.u != nullptr && m.u->refcount == 1 &&
                        m.data == m.datastart &&
                        static_cast<std::size_t>(m.datalimit - m.datastart) >= bytes;
  if (reusable)
    m.resize(static_cast<std::size_t>(rows));
  else
    m = cv::Mat(rows, kDescriptorLength, CV_32F);
}

}  // namespace

SurfParams makeSurfParams() {
  SurfParams params;
  params.hessianThreshold = 500.0;
  params.extended = 0;
  params.nOctaves = 4;
  params.nOctaveLayers = 2;
  params.threads = 0;
  params.upright = false;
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
    fitDescriptorRows(out.descriptors, 0);
    return;
  }
  ws.set ^= 1;
  const surf::IntegralImage& integral = ws.integral[ws.set];
  surf::detectCandidates(grey, params, threads, ws.integral[ws.set], ws.candidates);

  const int count = static_cast<int>(ws.candidates.size());
  ws.dirs.resize(static_cast<std::size_t>(count));
  ws.kept.resize(static_cast<std::size_t>(count));
  if (ws.descriptors.rows < count || ws.descriptors.cols != kDescriptorLength)
    ws.descriptors.create(std::max(count, 2 * ws.descriptors.rows), kDescriptorLength, CV_32F);
  // One task per keypoint, the costliest first. Each thread owns the
  // keypoints of one band of image rows, so that it mostly reads table rows
  // it built itself in the detection. The bands hold equal numbers of
  // keypoints rather than of rows, so that the threads seldom need to help
  // each other: a helper reads the other band's table rows, which their
  // owner then has to take back from the helper's core when it rebuilds
  // them two calls later. A thread done with its band helps with the
  // others, costliest first there too. With only a handful of keypoints per
  // thread, a band's few large windows would decide when the call ends, so
  // then one band holds all and every thread takes the costliest left.
  // Every result goes to its own row, so the split does not affect the
  // output. (A counting sort by band, then size, larger first: stable and
  // allocation-free.)
  constexpr int kLeastKeypointsPerBand = 32;
  const bool byBands = count >= kLeastKeypointsPerBand * threads;
  int largest = 0;
  for (const surf::Candidate& kp : ws.candidates) largest = std::max(largest, kp.size);
  const int sizes = largest + 1;
  auto rowOf = [&](const surf::Candidate& kp) {
    return std::clamp(static_cast<int>(kp.y), 0, grey.rows - 1);
  };
  // The bands hold about equal numbers of keypoints: the rows above band b
  // hold about b / threads of them.
  ws.bandOfRow.assign(static_cast<std::size_t>(grey.rows), 0);
  if (byBands) {
    ws.rowCounts.assign(static_cast<std::size_t>(grey.rows), 0);
    for (const surf::Candidate& kp : ws.candidates)
      ++ws.rowCounts[static_cast<std::size_t>(rowOf(kp))];
    for (int y = 0, above = 0, band = 0; y < grey.rows; ++y) {
      ws.bandOfRow[static_cast<std::size_t>(y)] = band;
      above += ws.rowCounts[static_cast<std::size_t>(y)];
      while (band + 1 < threads && static_cast<std::int64_t>(above) * threads >=
                                       static_cast<std::int64_t>(band + 1) * count)
        ++band;
    }
  }
  auto bandOf = [&](const surf::Candidate& kp) {
    return ws.bandOfRow[static_cast<std::size_t>(rowOf(kp))];
  };
  auto bucketOf = [&](const surf::Candidate& kp) {
    return static_cast<std::size_t>(bandOf(kp) * sizes + (largest - kp.size));
  };
  ws.sizeStarts.assign(static_cast<std::size_t>(threads * sizes) + 1, 0);
  for (const surf::Candidate& kp : ws.candidates) ++ws.sizeStarts[bucketOf(kp) + 1];
  for (std::size_t k = 1; k < ws.sizeStarts.size(); ++k) ws.sizeStarts[k] += ws.sizeStarts[k - 1];
  ws.bandEnds.resize(static_cast<std::size_t>(threads));
  for (int band = 0; band < threads; ++band)
    ws.bandEnds[static_cast<std::size_t>(band)] =
        ws.sizeStarts[static_cast<std::size_t>((band + 1) * sizes)];
  ws.order.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::size_t bucket = bucketOf(ws.candidates[static_cast<std::size_t>(i)]);
    ws.order[static_cast<std::size_t>(ws.sizeStarts[bucket]++)] = i;
  }
  // Results go to the task's place in `order`, not the candidate's: each
  // thread then writes mostly its own stretch of lines (and the same one
  // from call to call), instead of sharing every line with the others.
  const std::uint64_t call = nextCall();
  surf::parallelStages(ws.bandEnds, threads, [&](int task) {
    const auto k = static_cast<std::size_t>(task);
    const surf::Candidate& kp = ws.candidates[static_cast<std::size_t>(ws.order[k])];
    // Upright features keep the keypoints that have an orientation, so that
    // both extractions give the same keypoints.
    ws.kept[k] = surf::computeOrientation(integral, kp, ws.dirs[k]) ? 1 : 0;
    if (params.upright) ws.dirs[k] = 0.0f;
    if (ws.kept[k])
      surf::computeDescriptor(quadsFor(grey, call, kp), kp, ws.dirs[k],
                              ws.descriptors.ptr<float>(task));
  });

  // The tasks in candidate order again.
  ws.taskOf.resize(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k)
    ws.taskOf[static_cast<std::size_t>(ws.order[static_cast<std::size_t>(k)])] = k;
  int kept = 0;
  for (int k = 0; k < count; ++k) kept += ws.kept[static_cast<std::size_t>(k)];
  out.keypoints.reserve(static_cast<std::size_t>(kept));
  fitDescriptorRows(out.descriptors, kept);
  int row = 0;
  for (int i = 0; i < count; ++i) {
    const int task = ws.taskOf[static_cast<std::size_t>(i)];
    const auto k = static_cast<std::size_t>(task);
    if (!ws.kept[k]) continue;
    const surf::Candidate& kp = ws.candidates[static_cast<std::size_t>(i)];
    out.keypoints.push_back({{kp.x, kp.y}, kp.laplacian, kp.size, ws.dirs[k], kp.hessian});
    std::copy_n(ws.descriptors.ptr<float>(task), kDescriptorLength,
                out.descriptors.ptr<float>(row));
    ++row;
  }
}

void describeUpright(const cv::Mat& grey, const std::vector<SurfPoint>& keypoints,
                     const SurfParams& params, FeatureSet& out) {
  if (grey.type() != CV_8UC1)
    CV_Error(cv::Error::StsBadArg, "SURF: the image must be 8-bit with one channel");
  if (&keypoints == &out.keypoints)
    CV_Error(cv::Error::StsBadArg, "SURF: the keypoints must not be the output's");
  const int longer = std::max(grey.cols, grey.rows);
  for (const SurfPoint& kp : keypoints) {
    if (!(kp.pt.x >= 0.0f && kp.pt.x < static_cast<float>(grey.cols) && kp.pt.y >= 0.0f &&
          kp.pt.y < static_cast<float>(grey.rows)) ||
        kp.size < 1 || kp.size > longer)
      CV_Error(cv::Error::StsBadArg, "SURF: a keypoint lies outside the image or has no size");
  }
  const int threads = surf::resolveThreadCount(params.threads < 0 ? 1 : params.threads);
  const int count = static_cast<int>(keypoints.size());
  out.keypoints.assign(keypoints.begin(), keypoints.end());
  fitDescriptorRows(out.descriptors, count);
  if (count == 0) return;

  const std::uint64_t call = nextCall();
  surf::parallelFor(count, threads, [&](int k) {
    SurfPoint& kp = out.keypoints[static_cast<std::size_t>(k)];
    kp.dir = 0.0f;
    const float size = static_cast<float>(kp.size);
    const surf::Candidate candidate{kp.pt.x,      kp.pt.y,    size, kp.size,
                                    kp.laplacian, kp.hessian, 0,    0};
    surf::computeDescriptor(quadsFor(grey, call, candidate), candidate, 0.0f,
                            out.descriptors.ptr<float>(k));
  });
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
