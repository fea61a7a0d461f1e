// Compatibility with OpenCV's own SURF: our output on real images against the
// keypoints and descriptors OpenCV 4.6 (contrib SURF, threshold 500, 4
// octaves, 2 layers, 64 floats) produced on them.

#include "waymark/features/surf.hpp"

#include "testing/test_data.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/flann.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace waymark {
namespace {

// A row ties a stored result file to its source image and size. One image may serve several rows,
// as graf1.png does at 640 x 480 and at 320 x 240, because each size gives its own keypoints.
struct ReferenceCase {
  const char* file;     // in surf-reference/
  bool fromOpencvDocs;  // image in opencv-doc's data, else in the shared data
  const char* image;    // path of the source image
  int width, height;    // grey size SURF ran on (resized when it differs)
};

// The part of a file name before its first dot becomes the test name, so it must stay different
// between rows even after punctuation has turned into underscores.
const ReferenceCase kCases[] = {
    {"graf1-640x480.yml.gz", true, "graf1.png", 640, 480},
    {"graf3-640x480.yml.gz", true, "graf3.png", 640, 480},
    {"graf1-320x240.yml.gz", true, "graf1.png", 320, 240},
    {"box_in_scene-512x384.yml.gz", true, "box_in_scene.png", 512, 384},
    {"basketball1-640x480.yml.gz", true, "basketball1.png", 640, 480},
    {"aero1-640x480.yml.gz", true, "aero1.jpg", 640, 480},
    {"rgb1-640x480.yml.gz", false, "office-route/rgb/rgb1.jpg", 640, 480},
    {"rgb10-640x480.yml.gz", false, "office-route/rgb/rgb10.jpg", 640, 480},
    {"rgb30-640x480.yml.gz", false, "office-route/rgb/rgb30.jpg", 640, 480},
    {"0101-1024x384.yml.gz", false, "grief-michigan/0101.png", 1024, 384},
    {"img1-850x680.yml.gz", false, "oxford/boat/img1.pgm", 850, 680},
    {"img3-850x680.yml.gz", false, "oxford/boat/img3.pgm", 850, 680},
};

// The grey image exactly as the reference was made: read as BGR, convert,
// then area-resize where the reference size differs.
cv::Mat referenceGrey(const std::filesystem::path& path, int width, int height) {
  // IMREAD_COLOR yields three channels for the grey .pgm files too, so the conversion below gets
  // BGR input in every case. An unreadable file gives an empty matrix, on which cvtColor throws.
  const cv::Mat bgr = cv::imread(path.string(), cv::IMREAD_COLOR);
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  if (grey.cols != width || grey.rows != height) {
    cv::Mat resized;
    cv::resize(grey, resized, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    return resized;
  }
  return grey;
}

std::filesystem::path imagePath(const ReferenceCase& c) {
  return (c.fromOpencvDocs ? testdata::opencvSamplesDir() : testdata::sharedDataDir()) / c.image;
}

// Row i of both matrices describes the same keypoint, with the columns x, y, laplacian, size, dir
// and hessian stored as doubles. A float widened to double and cast back keeps its value, which
// the exact key comparison relies on.
FeatureSet readReference(const std::filesystem::path& path) {
  cv::FileStorage fs(path.string(), cv::FileStorage::READ);
  cv::Mat k, d;
  fs["keypoints"] >> k;
  fs["descriptors"] >> d;
  FeatureSet set;
  for (int i = 0; i < k.rows; ++i) {
    SurfPoint p;
    p.pt = {static_cast<float>(k.at<double>(i, 0)), static_cast<float>(k.at<double>(i, 1))};
    p.laplacian = static_cast<int>(k.at<double>(i, 2));
    p.size = static_cast<int>(k.at<double>(i, 3));
    p.dir = static_cast<float>(k.at<double>(i, 4));
    p.hessian = static_cast<float>(k.at<double>(i, 5));
    set.keypoints.push_back(p);
  }
  set.descriptors = d;
  return set;
}

using RecordKey = std::tuple<float, float, int, int, float, float>;
// All six fields take part with exact equality, so a difference in the last bit of one float
// already makes another key. A NaN field would break the ordering that std::map needs.
RecordKey key(const SurfPoint& p) {
  return {p.pt.x, p.pt.y, p.laplacian, p.size, p.dir, p.hessian};
}

// matched + missing is the reference's size and matched + extra is ours. A record that is present
// but out of order therefore counts once in both missing and extra. The descriptor figures cover
// matched records alone.
struct Comparison {
  int matched = 0;  // bit-identical records, in the reference's order
  int missing = 0;  // reference records we do not produce
  int extra = 0;    // records we produce that the reference lacks
  int identicalDescriptors = 0;
  double worstDescriptorL2 = 0.0;
  std::string firstDifference;
};

// Walks our records in order and accepts a reference record if it lies behind the last accepted
// one. With reference A B C D and ours A C B D, A, C and D match at 0, 2 and 3, while B at 1 comes
// too late: 3 matched, 1 missing, 1 extra.
Comparison compare(const FeatureSet& ours, const FeatureSet& ref) {
  Comparison c;
  // emplace keeps the first index of a repeated key, so a second identical record of ours finds an
  // index that is already used and is not matched again.
  std::map<RecordKey, int> refIndex;
  for (int j = 0; j < static_cast<int>(ref.keypoints.size()); ++j)
    refIndex.emplace(key(ref.keypoints[static_cast<std::size_t>(j)]), j);
  // Starting below zero lets the reference's record 0 match.
  int lastRef = -1;
  for (int i = 0; i < static_cast<int>(ours.keypoints.size()); ++i) {
    const auto it = refIndex.find(key(ours.keypoints[static_cast<std::size_t>(i)]));
    // A record counts only when it also keeps its place in the order.
    if (it == refIndex.end() || it->second <= lastRef) {
      // The index counts our records. It stays empty when all of ours match and the reference
      // merely has more.
      if (c.firstDifference.empty()) c.firstDifference = "our record " + std::to_string(i);
      continue;
    }
    lastRef = it->second;
    ++c.matched;
    const float* a = ours.descriptors.ptr<float>(i);
    const float* b = ref.descriptors.ptr<float>(it->second);
    // Compares bits, which is stricter than ==: 0.0 and -0.0 count as different here although
    // their distance below is zero.
    if (std::memcmp(a, b, sizeof(float) * kDescriptorLength) == 0) ++c.identicalDescriptors;
    double l2 = 0.0;
    for (int k = 0; k < kDescriptorLength; ++k) l2 += double(a[k] - b[k]) * double(a[k] - b[k]);
    c.worstDescriptorL2 = std::max(c.worstDescriptorL2, std::sqrt(l2));
  }
  c.missing = static_cast<int>(ref.keypoints.size()) - c.matched;
  c.extra = static_cast<int>(ours.keypoints.size()) - c.matched;
  return c;
}

class SurfReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(SurfReference, ReproducesOpenCvKeypointsAndDescriptors) {
  const ReferenceCase& rc = GetParam();
  REQUIRE_TESTDATA(refPath, testdata::sharedDataDir() / "surf-reference" / rc.file);
  REQUIRE_TESTDATA(imgPath, imagePath(rc));
  const FeatureSet ref = readReference(refPath);
  const cv::Mat grey = referenceGrey(imgPath, rc.width, rc.height);
  ASSERT_EQ(grey.size(), cv::Size(rc.width, rc.height));

  FeatureSet ours;
  detectAndDescribe(grey, makeSurfParams(), ours);
  // compare() reads one descriptor row per keypoint index, so a count mismatch has to end the test
  // before that call.
  ASSERT_EQ(ours.descriptors.rows, static_cast<int>(ours.keypoints.size()));

  const Comparison c = compare(ours, ref);
  const double n = static_cast<double>(ref.keypoints.size());
  // The limits scale with the reference: for 1500 records at least 1499 must match and one may be
  // missing. Below 1000 records 0.001 * n is less than one, so no record may be missing or extra.
  EXPECT_GE(c.matched, 0.999 * n) << c.firstDifference;
  EXPECT_LE(c.missing, 0.001 * n);
  EXPECT_LE(c.extra, 0.001 * n);
  // Measured against the matched records, since the others have no descriptor to compare with.
  EXPECT_GE(c.identicalDescriptors, 0.999 * c.matched);
  EXPECT_LE(c.worstDescriptorL2, 1e-5);
  RecordProperty("matched", c.matched);
  std::printf(
      "%s: %zu ours, %zu reference, %d identical records, %d missing, %d extra, "
      "%d identical descriptors, worst L2 %.3g\n",
      rc.file, ours.keypoints.size(), ref.keypoints.size(), c.matched, c.missing, c.extra,
      c.identicalDescriptors, c.worstDescriptorL2);
}

INSTANTIATE_TEST_SUITE_P(Images, SurfReference, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReferenceCase>& info) {
                           // GoogleTest accepts letters, digits and underscores in these names.
                           // "graf1-640x480.yml.gz" is cut to "graf1-640x480" and becomes
                           // "graf1_640x480".
                           std::string name = info.param.file;
                           name = name.substr(0, name.find('.'));
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Ratio-test matching as the route matching does it, with the exact search
// so that the figures are deterministic.
struct MatchFigures {
  // The counts are nested: a pair within 3 pixels is also within 5, so within3 <= within5 <=
  // pairs.
  int pairs = 0, within3 = 0, within5 = 0;
};

// h maps query positions to indexed positions. For each query descriptor the two nearest indexed
// ones are found, and a pair that passes the ratio test is judged by how far its mapped point
// lands from its partner.
MatchFigures matchFigures(const FeatureSet& query, const FeatureSet& indexed,
                          const cv::Matx33d& h) {
  // A linear index compares against every descriptor, so the result does not depend on randomly
  // built trees, and the check count given to SearchParams does not limit it.
  cv::flann::Index index(indexed.descriptors, cv::flann::LinearIndexParams());
  cv::Mat idx, dist;
  index.knnSearch(query.descriptors, idx, dist, 2, cv::flann::SearchParams(64));
  MatchFigures f;
  for (int i = 0; i < idx.rows; ++i) {
    // FLANN's L2 distances are squared, so 0.6 here means a ratio of about 0.77 between plain
    // distances. Squared distances 0.05 and 0.10 pass, as 0.05 < 0.06. Two zero distances fail,
    // since 0 < 0 is false.
    if (!(dist.at<float>(i, 0) < 0.6f * dist.at<float>(i, 1))) continue;
    ++f.pairs;
    const cv::Point2f q = query.keypoints[static_cast<std::size_t>(i)].pt;
    const cv::Vec3d m = h * cv::Vec3d(q.x, q.y, 1.0);
    const cv::Point2f t = indexed.keypoints[static_cast<std::size_t>(idx.at<int>(i, 0))].pt;
    // The mapped point is homogeneous, so x and y are divided by the third component before they
    // are compared in pixels.
    const double e = std::hypot(m[0] / m[2] - t.x, m[1] / m[2] - t.y);
    f.within3 += e < 3.0;
    f.within5 += e < 5.0;
  }
  return f;
}

// Matx stores its values row by row, so the nine numbers are read in the order in which the matrix
// is written.
cv::Matx33d readTextHomography(const std::filesystem::path& path) {
  std::ifstream in(path);
  cv::Matx33d h;
  for (int k = 0; k < 9; ++k) in >> h.val[k];
  return h;
}

struct MatchCase {
  const char* name;
  bool fromOpencvDocs;
  const char* query;
  const char* indexed;
  int width, height;
  MatchFigures expected;  // OpenCV's SURF with the exact search
};

class SurfMatching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(SurfMatching, GivesOpenCvRatioTestFigures) {
  const MatchCase& mc = GetParam();
  // The division binds tighter than the conditional, so "oxford/boat" is appended to the shared
  // directory alone.
  const std::filesystem::path dir =
      mc.fromOpencvDocs ? testdata::opencvSamplesDir() : testdata::sharedDataDir() / "oxford/boat";
  REQUIRE_TESTDATA(queryPath, dir / mc.query);
  REQUIRE_TESTDATA(indexedPath, dir / mc.indexed);
  cv::Matx33d h;
  if (mc.fromOpencvDocs) {
    REQUIRE_TESTDATA(hPath, dir / "H1to3p.xml");
    cv::FileStorage fs(hPath.string(), cv::FileStorage::READ);
    cv::Mat m;
    fs["H13"] >> m;
    // Defined on the 800 x 640 originals; the images are area-resized.
    const cv::Matx33d s(mc.width / 800.0, 0, 0, 0, mc.height / 640.0, 0, 0, 0, 1);
    // Read from right to left: scale a resized point up to the original, apply the homography,
    // scale the result down again. At 640 x 480 the factors are 0.8 and 0.75, so (320, 240) first
    // becomes (400, 320).
    h = s * cv::Matx33d(m) * s.inv();
  } else {
    REQUIRE_TESTDATA(hPath, dir / "H1to3p");
    h = readTextHomography(hPath);
  }
  FeatureSet query, indexed;
  detectAndDescribe(referenceGrey(queryPath, mc.width, mc.height), makeSurfParams(), query);
  detectAndDescribe(referenceGrey(indexedPath, mc.width, mc.height), makeSurfParams(), indexed);
  const MatchFigures f = matchFigures(query, indexed, h);
  // Two pairs of slack per figure, since a keypoint or descriptor that differs slightly can tip a
  // pair over the ratio or distance limit.
  EXPECT_NEAR(f.pairs, mc.expected.pairs, 2);
  EXPECT_NEAR(f.within3, mc.expected.within3, 2);
  EXPECT_NEAR(f.within5, mc.expected.within5, 2);
  std::printf("%s: %d pairs, %d within 3 px, %d within 5 px\n", mc.name, f.pairs, f.within3,
              f.within5);
}

// The three figures are pairs, within3 and within5. For graf, 134 - 113 = 21 pairs land between 3
// and 5 pixels from their partner.
INSTANTIATE_TEST_SUITE_P(
    ImagePairs, SurfMatching,
    ::testing::Values(MatchCase{"graf", true, "graf1.png", "graf3.png", 640, 480, {194, 113, 134}},
                      MatchCase{"boat", false, "img1.pgm", "img3.pgm", 850, 680, {616, 477, 527}}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace waymark
