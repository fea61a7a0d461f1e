// SURF feature extraction: keypoints and 64-float descriptors of a grey frame.
//
// This is our own implementation of SURF (Bay et al., CVIU 2008) as OpenCV's
// legacy `cvExtractSURF` computes it: same box filters, same threshold and
// non-maximum test, same interpolation, orientation and descriptor, same
// output order. With the parameters of makeSurfParams() its output is meant to
// be bit-identical to OpenCV's (checked against stored OpenCV outputs by the
// tests in surf_reference_test.cpp).
//
// Output of one extraction (a FeatureSet, see feature_set.hpp):
//   - keypoints: one SurfPoint per feature, sorted by descending `hessian`;
//     ties go to the larger `size`, then the coarser octave, then the larger
//     `pt.y`, then the smaller `pt.x`.
//       pt        sub-pixel centre; pixel (column c, row r) has its centre at
//                 (c, r); y grows downwards.
//       laplacian sign of the box-filter Hessian trace at the detection:
//                 +1 = dark blob on a brighter surround, -1 = bright blob on a
//                 darker surround (0 only if the trace is exactly 0).
//       size      side in pixels of the box filter at the keypoint's scale,
//                 interpolated between layers and rounded (about 9..216); the
//                 equivalent Gaussian scale is s = 1.2 * size / 9.
//       dir       dominant orientation in degrees, [0, 360), image axes with y
//                 down: 0 = brighter towards +x, 90 = brighter towards +y
//                 (clockwise as seen on screen).
//       hessian   determinant of the box-filter Hessian at the discrete
//                 maximum, in grey levels squared; always > hessianThreshold.
//   - descriptors: N x 64 CV_32F, row k describes keypoint k, unit L2 length.
//     A 4 x 4 grid of cells over the oriented patch (cell rows along dir + 90
//     degrees, cell columns along dir), row-major, 4 floats per cell in the
//     order [sum dx, sum dy, sum |dx|, sum |dy|].
//   A frame without features (uniform, or smaller than the smallest detection
//   filter) gives N = 0: no keypoints and an empty descriptor matrix.
//
// Threads and memory: every function here may be called concurrently from
// several threads on different outputs (the input images are only read).
// One extraction spreads its work over a process-wide pool of worker threads
// (hardware threads - 1, started on first use) plus the calling thread.
// Working buffers are kept per thread (thread_local) and reused across calls:
// nothing is allocated per keypoint, and once the buffers have grown only a
// few small task records per frame. The calling thread's buffers take about
// 40 bytes per pixel (12 MB at 640 x 480, 0.7 GB at 4096 x 4096). Results
// never depend on the thread count, nor on which vector instructions (AVX2,
// AVX-512 or none) the CPU offers: those are picked at run time.
#pragma once

#include "waymark/features/feature_set.hpp"

#include <opencv2/core.hpp>

namespace waymark {

// Settings of one extraction.
struct SurfParams {
  // Candidates need a box-filter Hessian determinant strictly above this, in
  // grey levels squared (compared as a float). Default 500.0. Higher means
  // fewer, stronger keypoints; any finite value is accepted.
  double hessianThreshold = 500.0;
  // Descriptor variant: only 0 (64 floats) is supported; anything else throws
  // cv::Exception (StsBadArg) from detectAndDescribe.
  int extended = 0;
  // Number of octaves, 1..8 (default 4). Octave o samples every 2^o pixels
  // and uses filters of sides (9 + 6 l) * 2^o for its layers l; octaves whose
  // filters do not fit in the image find nothing. Out of range throws
  // cv::Exception (StsBadArg).
  int nOctaves = 4;
  // Detection layers per octave, 1..8 (default 2); each octave has
  // nOctaveLayers + 2 response layers. Out of range throws cv::Exception
  // (StsBadArg).
  int nOctaveLayers = 2;
  // Worker threads for one extraction: 0 = all hardware threads, 1 = run on
  // the calling thread only, n > 1 = at most n threads (including the caller).
  // Negative values count as 1 (default 0). The output is bit-identical for
  // every value.
  int threads = 0;
  // Upright features: every keypoint's `dir` is 0 and its descriptor is taken
  // along the image axes instead of its dominant orientation (for a camera
  // that does not roll, e.g. on a wheeled robot). The keypoints are those of
  // the rotation-invariant extraction, in the same order; only `dir` and the
  // descriptors differ. Default false.
  bool upright = false;
};

// The parameters used by both phases: threshold 500.0, extended 0, 4 octaves,
// 2 layers per octave, all hardware threads (as cvSURFParams(500.0, 0) set
// them, plus our thread count).
SurfParams makeSurfParams();

// Extracts the feature set of a camera frame.
//   frame   8-bit image, 3 channels (BGR) or 1 channel (grey), any size from
//           1 x 1 upwards. Other types throw cv::Exception (StsBadArg).
//   grey    receives the grey image the features come from: for BGR input
//           cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY), for grey input a
//           copy. It is (re)allocated only when its size or type does not fit,
//           and must not share data with `frame`.
//   params  see SurfParams; makeSurfParams() for the standard values.
//   out     overwritten with the result. Its keypoint vector's capacity and
//           its descriptor buffer are reused when large enough; a descriptor
//           buffer still shared with a copy the caller kept is left alone
//           (a new one is allocated), so shallow copies stay valid.
// The whole image is used: no mask, no region of interest, no scaling.
void extractFeatures(const cv::Mat& frame, cv::Mat& grey, const SurfParams& params,
                     FeatureSet& out);

// Detection, orientation and description on an 8-bit single-channel image
// (any size, 0 x 0 included; continuous or not). `out` is overwritten as in
// extractFeatures. Throws cv::Exception (StsBadArg) for other image types or
// unsupported parameters.
void detectAndDescribe(const cv::Mat& grey, const SurfParams& params, FeatureSet& out);

// The upright descriptors of given keypoints, without a detection: `out`
// receives `keypoints` with `dir` 0 and their descriptors along the image
// axes. For the keypoints of an extraction of `grey` (rotation-invariant or
// upright) this is bit-identical to the upright extraction of `grey`.
//   grey       8-bit single-channel image the keypoints were found in.
//   keypoints  centres inside the image, sizes from 1 to the image's longer
//              side (as the detector gives them); others throw cv::Exception
//              (StsBadArg), as do other image types.
//   params     only `threads` is used.
// `out` must not be `keypoints`' owner; its buffers are reused as in
// extractFeatures.
void describeUpright(const cv::Mat& grey, const std::vector<SurfPoint>& keypoints,
                     const SurfParams& params, FeatureSet& out);

}  // namespace waymark
