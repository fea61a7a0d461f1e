/*
 * Runs processTeachFrame on crops of one picture, whose true shift is known, and reads the route
 * files back from a temporary directory. The first test rebuilds the expected records from the
 * kept pairs left in the work buffers, using its own set of taken pixels in place of the mask,
 * then compares them with the files in order. The second makes either side of the match blank and
 * checks the overlay texts and the empty route.
 */
#include "waymark/teach/teach_step.hpp"

#include "testing/test_data.hpp"
#include "waymark/teach/teach_test_support.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace waymark {
namespace {

using namespace teach_test;

// Crops of an opencv-doc image: the reference view and views of the same wall
// with the content shifted `dx` pixels to the right.
class TeachFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TESTDATA(graf, testdata::opencvSamplesDir() / "graf1.png");
    wall_ = cv::imread(graf.string(), cv::IMREAD_COLOR);
    dir_ = fs::temp_directory_path() / ("teach_frame_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // dir_ is still empty if SetUp ended before assigning it, and then there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  cv::Mat view(int dx, int dy = 0) const {
    // Moving the crop left moves its content right: with dx = 6 the crop starts at column 194, so
    // wall column 300 appears at 106 instead of 100. The shifted rectangle must stay inside the
    // wall image.
    return wall_(cv::Rect(200 - dx, 160 - dy, kFrameSize.width, kFrameSize.height)).clone();
  }
  std::string keyPointsPath() const { return (dir_ / "keyPoints.xml").string(); }
  std::string descriptorsPath() const { return (dir_ / "descriptors.xml").string(); }

  cv::Mat wall_;
  fs::path dir_;
};

TEST_F(TeachFrameTest, WritesEachReferenceFeatureOnceAtItsFirstMatch) {
  const SurfParams params = makeSurfParams();
  const OverlayFont font = makeOverlayFont();
  TeachSegment segment;
  segment.start(0, view(0), params);
  ASSERT_GT(segment.reference.size(), 50u);
  TeachFrameWork work;
  RouteWriter writer;
  ASSERT_TRUE(writer.open(keyPointsPath(), descriptorsPath()));
  writer.beginSegment(0);

  // What the route must hold: per frame, in kept-pair order, each reference
  // feature whose rounded pixel is not yet taken, with its pair position.
  std::vector<std::pair<int, int>> expected;  // (comment number, reference index)
  std::set<std::pair<int, int>> taken;
  // The second shift repeats the first, so positions flagged by frame 0 come up again and must not
  // be stored twice. The last two move the content both ways on each axis.
  const int shifts[][2] = {{6, 0}, {6, 0}, {-9, 4}, {3, -5}};
  for (int f = 0; f < 4; ++f) {
    const int dx = shifts[f][0], dy = shifts[f][1];
    SCOPED_TRACE("frame " + std::to_string(f));
    const cv::Mat frame = view(dx, dy);
    const TeachFrameResult result =
        processTeachFrame(frame, f, segment, params, font, work, writer);
    EXPECT_FALSE(result.noFeatures);
    ASSERT_EQ(static_cast<std::size_t>(result.keptPairs), work.ptpairs.size());
    EXPECT_GT(result.keptPairs, 20);
    int newlyStored = 0, onTheShift = 0;
    for (int p = 0; p < result.keptPairs; ++p) {
      const FeaturePair& pair = work.ptpairs[static_cast<std::size_t>(p)];
      const SurfPoint& o = work.current.keypoints[static_cast<std::size_t>(pair.query)];
      const int j = pair.indexed;
      const SurfPoint& m = segment.reference.keypoints[static_cast<std::size_t>(j)];
      // Query = current frame, indexed = reference frame.
      if (std::abs(o.pt.x - m.pt.x - dx) < 1.5f && std::abs(o.pt.y - m.pt.y - dy) < 1.5f)
        ++onTheShift;
      // Every kept pair gets its line, to the partner in the lower half.
      const cv::Point end(cvRound(m.pt.x), cvRound(kFrameSize.height + m.pt.y));
      // The segment label is drawn over the lines near the top left of the lower half, so line
      // ends there may not be yellow. An end at (100, 260) is passed over, one at (100, 290) is
      // checked.
      if (end.x > 230 || end.y > kFrameSize.height + 40) {
        EXPECT_EQ(work.correspond.at<cv::Vec3b>(end), kYellowPixel) << "pair " << p;
      }
      // insert reports true only for a pixel not seen in this or an earlier frame, which is when
      // the mask lets a feature through.
      if (taken.insert({cvRound(m.pt.x), cvRound(m.pt.y)}).second) {
        expected.emplace_back(p, j);
        ++newlyStored;
      }
    }
    // Integer arithmetic: 50 kept pairs give a bound of 45, so at least 46 must follow the shift.
    EXPECT_GT(onTheShift, result.keptPairs * 9 / 10);
    EXPECT_EQ(result.storedFeatures, newlyStored);
    // Emptied only after the comparisons, since pair.query indexes its keypoints; the next call
    // has to fill it again.
    work.current.clear();
  }
  writer.endSegment();
  writer.release();

  const auto records = readSegmentKeypoints(keyPointsPath(), 0);
  const auto descriptors = readSegmentDescriptors(descriptorsPath(), 0);
  ASSERT_TRUE(records && descriptors);
  ASSERT_EQ(records->size(), expected.size());
  std::vector<std::vector<int>> comments;
  expectNodeTree(keyPointsPath(), 1, kKeypointValues, "KeyPoint", comments);
  // A fatal failure inside expectNodeTree returns from that helper only, so the count is asserted
  // here before the loop indexes comments[0].
  ASSERT_EQ(comments[0].size(), expected.size());
  // Records are in storing order across all frames. If expected[1] is (2, 9), the second record
  // must be reference feature 9 under comment number 2.
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const auto [number, j] = expected[k];
    const SurfPoint& want = segment.reference.keypoints[static_cast<std::size_t>(j)];
    EXPECT_EQ((*records)[k].pt, want.pt) << k;
    EXPECT_EQ((*records)[k].size, want.size) << k;
    // The largest absolute difference must be zero, so each descriptor value has to survive the
    // trip through the file exactly.
    EXPECT_EQ(cv::norm(descriptors->row(static_cast<int>(k)), segment.reference.descriptors.row(j),
                       cv::NORM_INF),
              0.0)
        << k;
    EXPECT_EQ(comments[0][k], number) << k;
  }
}

TEST_F(TeachFrameTest, NothingToMatchShowsNoFeaturePoints) {
  struct Case {
    const char* name;
    cv::Mat reference, current;
  };
  // One blank side is enough to set noFeatures, so each side is blank once while the other has
  // picture content.
  const Case cases[] = {{"blank current frame", view(0), uniformFrame()},
                        {"blank reference frame", uniformFrame(), view(4)}};
  const cv::Size composite(kFrameSize.width, 2 * kFrameSize.height);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TeachSegment segment;
    segment.start(3, c.reference, makeSurfParams());
    TeachFrameWork work;
    RouteWriter writer;
    ASSERT_TRUE(writer.open(keyPointsPath(), descriptorsPath()));
    // The writer's segment 0 is separate from the segment's own index 3, which is the number the
    // overlay shows.
    writer.beginSegment(0);
    const TeachFrameResult result =
        processTeachFrame(c.current, 7, segment, makeSurfParams(), makeOverlayFont(), work, writer);
    EXPECT_TRUE(result.noFeatures);
    EXPECT_EQ(result.keptPairs, 0);
    EXPECT_EQ(result.storedFeatures, 0);
    // The blue sub-segment text is drawn after the red one and wins where they overlap, so its
    // pixels are taken out of the red mask.
    const cv::Mat red = textMask(composite, "NO FEATURE POINTS", {20, 50}) &
                        ~textMask(composite, "SUB-SEGMENT: 7", {20, 30});
    EXPECT_EQ(mismatchesUnder(work.correspond, red, kRedPixel).first, 0);
    EXPECT_EQ(
        mismatchesUnder(work.correspond,
                        textMask(composite, "SEGMENT: 3", {20, kFrameSize.height + 30}), kBluePixel)
            .first,
        0);
    writer.release();
    EXPECT_EQ(readSegmentKeypoints(keyPointsPath(), 0)->size(), 0u);
  }
}

}  // namespace
}  // namespace waymark
