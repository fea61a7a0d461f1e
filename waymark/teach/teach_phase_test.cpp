/*
 * Drives complete teach runs through teachPhase() on a scripted platform and checks what they
 * leave on disk, on screen, on the console and in the diagnostics. The fixture gives each of its
 * tests an empty working directory, so the relative route paths land there. script() feeds office
 * route frames by index, teach() starts the run and teachRoute() lays down a committed route that
 * later steps may replace or must keep. referenceFrame() turns a segment number into a frame
 * index, and key presses, camera failures and expected counts are placed with it. Tests of refused
 * or aborted runs compare snapshots from routeStoreFiles() before and after.
 */
#include "waymark/teach/teach_phase.hpp"

#include "platform/scripted_platform.hpp"
#include "testing/test_data.hpp"
#include "waymark/features/surf.hpp"
#include "waymark/route/route_commit.hpp"
#include "waymark/route/route_lock.hpp"
#include "waymark/teach/teach_test_support.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

namespace fs = std::filesystem;
using platform::ScriptedPlatform;
using Kind = platform::ScriptedPlatform::EventKind;

namespace waymark {
namespace {

using namespace teach_test;

// Every frame read costs 500 ms of the scripted clock, so a segment is its
// reference frame plus 4 current frames (at 501, 1002, 1503 and 2004 ms).
constexpr double kMsPerFrameRead = 500.0;
// The warm-up takes frame indices 0 to 100, so the first reference frame is index 101.
constexpr int kWarmUpFrames = 101;
constexpr int kFramesPerSegment = 5;
constexpr int kCurrentFramesPerSegment = kFramesPerSegment - 1;
// These paths are relative and work only because SetUp() makes the test's own directory the
// current one.
const std::string kKeyPoints = "DataLoad/keyPoints.xml";
const std::string kDescriptors = "DataLoad/descriptors.xml";
const std::string kSegNum = "DataLoad/segNum.xml";

// Index of the reference frame of segment s among all frames a run reads.
int referenceFrame(int s) {
  // Segment 0 starts at 101 and segment 1 at 101 + 5 = 106, whose current frames are 107 to 110.
  // Passing a count of segments gives the number of frames read by a run of that many full
  // segments.
  return kWarmUpFrames + kFramesPerSegment * s;
}

// Frame n (1..60) of the office route, at the test frame size.
cv::Mat officeFrame(int n) {
  // Each picture is decoded and scaled once per process. Callers get a Mat header that shares the
  // cached pixels, so drawing into a returned frame in place would change it for later tests as
  // well.
  static std::map<int, cv::Mat> cache;
  cv::Mat& frame = cache[n];
  if (frame.empty()) {
    const fs::path path =
        testdata::sharedDataDir() / "office-route" / "rgb" / ("rgb" + std::to_string(n) + ".jpg");
    // INTER_AREA averages the source pixels when shrinking. Expected and scripted frames both come
    // from this cache, so they are equal to the bit.
    cv::resize(cv::imread(path.string(), cv::IMREAD_COLOR), frame, kFrameSize, 0, 0,
               cv::INTER_AREA);
  }
  return frame;
}

// Frame `index` of a run: the warm-up sees the route's first frame, then the
// robot drives along the office route from frame 1 + offset.
cv::Mat routeFrame(int index, int offset) {
  if (index < kWarmUpFrames) return officeFrame(1);
  // With offset 0, index 101 gives picture 1 and index 106 picture 6; with offset 20, index 101
  // gives picture 21. The remainder wraps after picture 60: index 141 with offset 20 gives (40 +
  // 20) % 60 = 0, which is picture 1 again.
  return officeFrame(1 + (index - kWarmUpFrames + offset) % 60);
}

// Computes the expected features directly from a frame, so that tests can compare them with what a
// run printed or stored.
FeatureSet featuresOf(const cv::Mat& frame) {
  cv::Mat grey;
  FeatureSet set;
  extractFeatures(frame, grey, makeSurfParams(), set);
  return set;
}

// Every file of the route store directories (staging areas included), by path,
// but for the upright features written beside the route after its commit
// (tested on their own below).
std::map<std::string, std::string> routeStoreFiles() {
  // Whole file contents are kept, so comparing two of these maps notices an added, a removed and a
  // changed file alike. Directories have no entry of their own.
  std::map<std::string, std::string> files;
  for (const char* dir : {"DataLoad", "MilePointImgs"}) {
    // The directory iterator throws on a missing directory, and some tests remove these.
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name == kUprightKeyPointsName || name == kUprightDescriptorsName) continue;
      if (entry.is_regular_file()) files[entry.path().string()] = readText(entry.path());
    }
  }
  return files;
}

// Number of pixels of `image` that differ from `frame` and are neither
// yellow (match lines) nor under `texts`.
int unexplainedDifferences(const cv::Mat& image, const cv::Mat& frame, const cv::Mat& texts) {
  int unexplained = 0;
  for (int y = 0; y < image.rows; ++y)
    for (int x = 0; x < image.cols; ++x) {
      const cv::Vec3b pixel = image.at<cv::Vec3b>(y, x);
      // All three channels must match for a pixel to count as equal. Pixels under the text mask
      // are left out here because the callers check them separately for their colour.
      if (pixel != frame.at<cv::Vec3b>(y, x) && pixel != kYellowPixel && !texts.at<uchar>(y, x))
        ++unexplained;
    }
  return unexplained;
}

// Runs in a fresh working directory of its own with the office route frames.
class TeachPhaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Looks for the last picture of the route before anything is changed, while previous_ is still
    // empty.
    REQUIRE_TESTDATA(route, testdata::sharedDataDir() / "office-route" / "rgb" / "rgb60.jpg");
    // Must be read before the current directory changes, since TearDown() goes back to it.
    previous_ = fs::current_path();
    // The process id and the test name keep tests that run at the same time in different processes
    // out of each other's directory.
    root_ = fs::temp_directory_path() /
            ("teach_phase_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed process may have left a directory of the same name, and its route files would count
    // as a previous route.
    fs::remove_all(root_);
    fs::create_directories(root_ / "DataLoad");
    fs::create_directories(root_ / "MilePointImgs");
    fs::current_path(root_);
  }
  void TearDown() override {
    // An empty previous_ means SetUp() ended before it changed the directory, so there is nothing
    // to restore or remove.
    if (previous_.empty()) return;
    // Leaves the directory first, so that it is not removed while it is still the current one.
    fs::current_path(previous_);
    fs::remove_all(root_);
  }

  // A platform that plays the office route from `offset`; reads from frame
  // `failAt` on fail (the camera is lost).
  static void script(ScriptedPlatform& platform, int offset, int failAt = -1) {
    // The length of a segment follows the scripted clock, so the indices from referenceFrame()
    // hold only with this cost per read.
    platform.msPerFrameRead = kMsPerFrameRead;
    platform.setFrameGenerator([offset, failAt](int index, cv::Mat& frame) {
      // Once failAt is reached every later read fails too. The default of -1 turns failures off.
      if (failAt >= 0 && index >= failAt) return false;
      frame = routeFrame(index, offset);
      return true;
    });
  }
  static int teach(ScriptedPlatform& platform) {
    // The last two numbers are the window position, which the composite test expects as 40 and 20.
    return teachPhase(platform, kKeyPoints, kDescriptors, kSegNum, 40, 20);
  }
  // A complete run from `offset`, ended by ESC in segment `escSegment`.
  static void teachRoute(int offset, int escSegment) {
    ScriptedPlatform platform;
    script(platform, offset);
    // ESC comes after the first current frame, the earliest that still records the segment. For
    // escSegment 1 that is index 107, and the route then has two segments.
    platform.pressKeyAfterFrame(referenceFrame(escSegment) + 1, platform::kEscapeKey);
    // ASSERT_EQ needs a function that returns void, so the status is checked here and not handed
    // to the caller.
    ASSERT_EQ(teach(platform), kTeachDone);
  }

  // A finished run, whether it committed or gave up, leaves neither a staging directory nor a
  // commit journal. A journal left behind would make the next run take up that commit again.
  static void expectNoStagingLeft() {
    EXPECT_FALSE(fs::exists("DataLoad/.staged"));
    EXPECT_FALSE(fs::exists("MilePointImgs/.staged"));
    EXPECT_FALSE(fs::exists(commitJournalPath(kSegNum)));
  }

  // previous_ is the directory to return to, and root_ the test's own directory, deleted at the
  // end.
  fs::path previous_, root_;
};

TEST_F(TeachPhaseTest, EscEndsTheRunAfterTheSegmentItWasPressedIn) {
  for (const int escSegment : {0, 3}) {
    SCOPED_TRACE("ESC in segment " + std::to_string(escSegment));
    // Takes away the images of the round before, so the image checks below can only pass on files
    // this run wrote.
    fs::remove_all("MilePointImgs");
    ScriptedPlatform platform;
    script(platform, 0);
    // ESC read after the second current frame of the segment; other keys
    // before it change nothing.
    platform.pressKeyAfterFrame(referenceFrame(0) + 1, 'a');
    // In the round with ESC in segment 3 both other keys are read well before ESC. In the round
    // with segment 0 ESC comes at index 103, so this key at 104 is not reached.
    platform.pressKeyAfterFrame(referenceFrame(0) + 3, ' ');
    platform.pressKeyAfterFrame(referenceFrame(escSegment) + 2, platform::kEscapeKey);
    ASSERT_EQ(teach(platform), kTeachDone);

    // Indices count from 0, so ESC after index 103 means 104 frames read, and 119 for segment 3.
    // One frame more would mean that the segment was played to its end.
    EXPECT_EQ(platform.framesRead(), referenceFrame(escSegment) + 3);
    EXPECT_EQ(readSegmentCount(kSegNum), escSegment + 1);
    cv::FileStorage keyPoints(kKeyPoints, cv::FileStorage::READ);
    // The key point file has one top level node per segment, also for the segment that ESC cut
    // short.
    EXPECT_EQ(keyPoints.root().keys().size(), static_cast<std::size_t>(escSegment + 1));
    for (int s = 0; s <= escSegment; ++s)
      EXPECT_TRUE(fs::exists(milestoneImagePath(kMilestoneDir, s))) << s;
    EXPECT_FALSE(fs::exists(milestoneImagePath(kMilestoneDir, escSegment + 1)));
    EXPECT_TRUE(platform.eventsOf(Kind::Box).empty());
    EXPECT_TRUE(platform.openWindows().empty());
    expectNoStagingLeft();
  }
}

// Ctrl-C or SIGTERM during the warm-up ends it at once; as ESC before the
// first segment it records and commits nothing.
TEST_F(TeachPhaseTest, StopRequestedDuringTheWarmUpEndsItAndKeepsThePreviousRoute) {
  teachRoute(0, 1);
  const auto previousRoute = routeStoreFiles();
  ScriptedPlatform platform;
  // The offset of 20 gives this run other pictures than the previous route, so a file it wrongly
  // replaced would show in the comparison.
  script(platform, 20);
  platform.requestStopAfterFrame(60);
  EXPECT_EQ(teach(platform), kTeachCannotSave);
  // The stop is asked for after index 60, the 61st frame, and no further frame is read although
  // the warm-up has 40 left.
  EXPECT_EQ(platform.framesRead(), 61);
  // A stop the user asked for shows no message box, although the status is the same as for a
  // failed save.
  EXPECT_TRUE(platform.eventsOf(Kind::Box).empty());
  EXPECT_TRUE(platform.openWindows().empty());
  EXPECT_EQ(routeStoreFiles(), previousRoute);
  EXPECT_EQ(platform.diagnosticsText(),
            "waymark: teach: nothing saved, the previous route is kept: stopped during the "
            "warm-up, before any segment was recorded\n");
  expectNoStagingLeft();
}

TEST_F(TeachPhaseTest, WithoutKeysTenSegmentsAreRecorded) {
  ScriptedPlatform platform;
  script(platform, 0);
  ASSERT_EQ(teach(platform), kTeachDone);

  // The run ends by itself at the limit: the index where one more segment would start equals the
  // number of frames read.
  EXPECT_EQ(platform.framesRead(), referenceFrame(kMaxSegments));
  EXPECT_EQ(readSegmentCount(kSegNum), kMaxSegments);
  for (int s = 0; s < kMaxSegments; ++s) {
    EXPECT_TRUE(readSegmentKeypoints(kKeyPoints, s).has_value()) << s;
    EXPECT_TRUE(readSegmentDescriptors(kDescriptors, s).has_value()) << s;
  }
  // Segments are numbered from 0, so index kMaxSegments is the first one that must be missing.
  EXPECT_FALSE(readSegmentKeypoints(kKeyPoints, kMaxSegments).has_value());

  std::ostringstream expected;
  expected << "START TEACH\n";
  for (int s = 0; s < kMaxSegments; ++s) {
    // The expected console text is rebuilt from the frames in the order of the run: the count of
    // the reference frame once per segment, then one count for each current frame.
    expected << "Image Descriptors: " << featuresOf(routeFrame(referenceFrame(s), 0)).size()
             << "\n";
    for (int f = 1; f <= kCurrentFramesPerSegment; ++f)
      expected << "Object Descriptors: " << featuresOf(routeFrame(referenceFrame(s) + f, 0)).size()
               << "\n";
  }
  EXPECT_EQ(platform.consoleText(), expected.str());

  // One report per frame after the warm-up: each segment's reference frame,
  // then its current frames with the pairs they kept.
  const auto& reports = platform.frameReports();
  ASSERT_EQ(reports.size(),
            static_cast<std::size_t>(kMaxSegments * (kCurrentFramesPerSegment + 1)));
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    // Five reports belong to a segment. Report 7 gives 7 / 5 = 1, the second segment, and 7 % 5 =
    // 2, its second current frame. The report itself counts from 1, so it carries frame 8 and
    // segment 2.
    const int s = static_cast<int>(i) / (kCurrentFramesPerSegment + 1);
    const bool reference = i % (kCurrentFramesPerSegment + 1) == 0;
    EXPECT_EQ(reports[i].phase, platform::Phase::Teach);
    EXPECT_EQ(reports[i].frame, static_cast<int>(i) + 1);
    EXPECT_EQ(reports[i].segment, s + 1);
    EXPECT_EQ(reports[i].referenceFrame, reference);
    EXPECT_EQ(reports[i].turn, 0);
    if (!reference) {
      // Filtering can only drop pairs, so the kept ones never outnumber the raw ones.
      EXPECT_LE(reports[i].keptPairs, reports[i].rawPairs);
    }
  }
  ASSERT_EQ(platform.phaseReports().size(), 2u);
  EXPECT_EQ(platform.phaseReports()[1].status, kTeachDone);
}

TEST_F(TeachPhaseTest, RouteStoreHasTheFormatsNodeTreeAndReferenceFeatures) {
  constexpr int kSegments = 3;
  teachRoute(0, kSegments - 1);

  std::vector<std::vector<int>> keyComments, descComments;
  expectNodeTree(kKeyPoints, kSegments, kKeypointValues, "KeyPoint", keyComments);
  expectNodeTree(kDescriptors, kSegments, kDescriptorLength, "Descriptor", descComments);
  // Both files are walked with the same helper, and what it collected must agree, since record k
  // of one belongs to row k of the other.
  EXPECT_EQ(keyComments, descComments);
  EXPECT_NE(readText(kSegNum).find("<segmentNum>3</segmentNum>"), std::string::npos)
      << readText(kSegNum);

  int stored = 0;
  for (int s = 0; s < kSegments; ++s) {
    SCOPED_TRACE("segment " + std::to_string(s));
    const cv::Mat referenceFrameImage = routeFrame(referenceFrame(s), 0);
    const FeatureSet reference = featuresOf(referenceFrameImage);
    const auto records = readSegmentKeypoints(kKeyPoints, s);
    const auto descriptors = readSegmentDescriptors(kDescriptors, s);
    ASSERT_TRUE(records && descriptors);
    ASSERT_EQ(static_cast<int>(records->size()), descriptors->rows);
    // Summed over all segments for the check after the loop.
    stored += descriptors->rows;
    // Every stored feature is a reference feature, stored with its own
    // descriptor, at most once per rounded pixel.
    std::set<std::pair<int, int>> pixels;
    for (std::size_t k = 0; k < records->size(); ++k) {
      const SurfPoint& r = (*records)[k];
      // A stored record does not say which reference feature it came from, so the search compares
      // all its fields. The floats are compared exactly, which also demands that writing and
      // reading the XML loses no precision.
      std::size_t j = 0;
      while (j < reference.size() &&
             !(reference.keypoints[j].pt == r.pt &&
               reference.keypoints[j].laplacian == r.laplacian &&
               reference.keypoints[j].size == r.size && reference.keypoints[j].dir == r.dir &&
               reference.keypoints[j].hessian == r.hessian))
        ++j;
      ASSERT_LT(j, reference.size()) << "record " << k << " is no reference feature";
      // A maximum norm of 0 means that every component of the two descriptors is equal.
      EXPECT_EQ(cv::norm(descriptors->row(static_cast<int>(k)),
                         reference.descriptors.row(static_cast<int>(j)), cv::NORM_INF),
                0.0);
      // insert() reports false in second when the rounded pixel is already taken, so the points
      // (10.2, 5.1) and (9.8, 4.9) would both fall on (10, 5) and fail here.
      EXPECT_TRUE(pixels.insert({cvRound(r.pt.x), cvRound(r.pt.y)}).second)
          << "two features at one pixel";
    }
    // The milestone image is the grey reference frame.
    const cv::Mat milestone =
        cv::imread(milestoneImagePath(kMilestoneDir, s), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(milestone.type(), CV_8UC1);
    ASSERT_EQ(milestone.size(), kFrameSize);
    cv::Mat grey;
    cv::cvtColor(referenceFrameImage, grey, cv::COLOR_BGR2GRAY);
    // JPEG is lossy, so the image is compared by its mean absolute difference, which must stay
    // below 3 grey levels per pixel.
    EXPECT_LT(cv::norm(milestone, grey, cv::NORM_L1) / static_cast<double>(grey.total()), 3.0);
  }
  // Without this the loop over the records would also pass on a route with no matches at all.
  EXPECT_GT(stored, 30) << "the office route should give matches";
}

TEST_F(TeachPhaseTest, UprightFeaturesOfEveryReferenceFrameLieBesideTheRoute) {
  constexpr int kSegments = 3;
  teachRoute(0, kSegments - 1);
  // Both names are derived from the key point path, so the upright files follow the route into its
  // directory.
  const std::string uprightKeyPoints = fileBeside(kKeyPoints, kUprightKeyPointsName);
  const std::string uprightDescriptors = fileBeside(kKeyPoints, kUprightDescriptorsName);
  EXPECT_EQ(uprightKeyPoints, "DataLoad/uprightKeyPoints.xml");
  const auto points = readRouteKeypoints(uprightKeyPoints, kSegments);
  const auto descriptors = readRouteDescriptors(uprightDescriptors, kSegments);
  ASSERT_TRUE(points && descriptors);
  SurfParams upright = makeSurfParams();
  // Only this setting differs from the parameters of the main route.
  upright.upright = true;
  for (int s = 0; s < kSegments; ++s) {
    SCOPED_TRACE("segment " + std::to_string(s));
    FeatureSet expected;
    cv::Mat grey;
    extractFeatures(routeFrame(referenceFrame(s), 0), grey, upright, expected);
    const std::vector<SurfPoint>& stored = (*points)[static_cast<std::size_t>(s)];
    // Unlike the main route, which holds only matched features, these files keep every feature in
    // the order of extraction. Entry k can therefore be compared with entry k without a search.
    ASSERT_EQ(stored.size(), expected.size()) << "every feature of the reference frame";
    ASSERT_GT(stored.size(), 0u);
    for (std::size_t k = 0; k < stored.size(); ++k) {
      EXPECT_EQ(stored[k].pt, expected.keypoints[k].pt);
      // Upright features have no orientation of their own, so their direction is stored as 0.
      EXPECT_EQ(stored[k].dir, 0.0f);
    }
    EXPECT_EQ(
        cv::norm((*descriptors)[static_cast<std::size_t>(s)], expected.descriptors, cv::NORM_INF),
        0.0);
  }
  expectNoStagingLeft();
}

TEST_F(TeachPhaseTest, CompositeShowsCurrentFrameAboveReferenceFrame) {
  ScriptedPlatform platform;
  script(platform, 0);
  // ESC after index 110, the last current frame of segment 1, lets both segments show all four of
  // their frames: 8 images.
  platform.pressKeyAfterFrame(referenceFrame(1) + kCurrentFramesPerSegment, platform::kEscapeKey);
  ASSERT_EQ(teach(platform), kTeachDone);

  // Window placement, and no other window left.
  const auto named = platform.eventsOf(Kind::NamedWindow);
  // The first window belongs to the warm-up, so the teach window is entry 1 here and in the moves
  // below.
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[1].title, "TEACH PHASE");
  const auto moves = platform.eventsOf(Kind::MoveWindow);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(std::make_tuple(moves[1].title, moves[1].a, moves[1].b),
            std::make_tuple(std::string("TEACH PHASE"), 40, 20));
  EXPECT_EQ(platform.eventsOf(Kind::Destroy).back().title, "TEACH PHASE");

  const std::vector<cv::Mat> shown = platform.shown("TEACH PHASE");
  ASSERT_EQ(shown.size(), 2u * kCurrentFramesPerSegment);
  const int h = kFrameSize.height;
  const cv::Size composite(kFrameSize.width, 2 * h);
  // Counts the images with clearly visible match lines. One image may have none, so this is judged
  // over all of them.
  int yellowFrames = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // Image 6 gives segment 6 / 4 = 1 and sub-segment 6 % 4 = 2, so its upper half must show frame
    // 106 + 1 + 2 = 109 and its lower half frame 106.
    const int s = static_cast<int>(i) / kCurrentFramesPerSegment;
    const int sub = static_cast<int>(i) % kCurrentFramesPerSegment;
    SCOPED_TRACE("segment " + std::to_string(s) + " frame " + std::to_string(sub));
    const cv::Mat& image = shown[i];
    ASSERT_EQ(image.size(), composite);
    ASSERT_EQ(image.type(), CV_8UC3);
    const cv::Mat subMask = textMask(composite, "SUB-SEGMENT: " + std::to_string(sub), {20, 30});
    // The lower text is placed from the top of the whole composite, hence h + 30 for 30 pixels
    // into the reference half.
    const cv::Mat segMask = textMask(composite, "SEGMENT: " + std::to_string(s), {20, h + 30});
    const cv::Mat texts = subMask | segMask;
    const cv::Rect upper(0, 0, kFrameSize.width, h), lower(0, h, kFrameSize.width, h);
    // The drawn image may differ from the camera frame only by match lines and by the two texts.
    EXPECT_EQ(unexplainedDifferences(image(upper), routeFrame(referenceFrame(s) + 1 + sub, 0),
                                     texts(upper)),
              0);
    EXPECT_EQ(unexplainedDifferences(image(lower), routeFrame(referenceFrame(s), 0), texts(lower)),
              0);
    const auto subText = mismatchesUnder(image, subMask, kBluePixel);
    // The helper returns the wrong pixels and the total under the mask. The total is checked as
    // well, because an empty mask would have no wrong pixels either.
    EXPECT_EQ(subText.first, 0);
    EXPECT_GT(subText.second, 100);
    const auto segText = mismatchesUnder(image, segMask, kBluePixel);
    EXPECT_EQ(segText.first, 0);
    EXPECT_GT(segText.second, 100);
    // No "NO FEATURE POINTS": none of its letters outside the other text is red.
    const cv::Mat red = textMask(composite, "NO FEATURE POINTS", {20, 50}) & ~subMask;
    const auto redText = mismatchesUnder(image, red, kRedPixel);
    // Every pixel under the mask has to be wrong: a single red one would make the two numbers
    // differ.
    EXPECT_EQ(redText.first, redText.second);
    cv::Mat yellow;
    cv::inRange(image, cv::Scalar(0, 255, 255), cv::Scalar(0, 255, 255), yellow);
    // More than 50 pixels are asked for, so that a few that happen to be pure yellow do not count
    // as a line.
    if (cv::countNonZero(yellow) > 50) ++yellowFrames;
  }
  EXPECT_GT(yellowFrames, 4) << "kept matches are drawn as yellow lines";
}

TEST_F(TeachPhaseTest, FramesWithoutFeaturesAreShownCountedAndStoreNothing) {
  // Segment 0: current frames 2 and 3 are blank. Segment 1: a blank reference
  // frame, so nothing of the segment can match.
  const std::set<int> blank = {referenceFrame(0) + 2, referenceFrame(0) + 3, referenceFrame(1)};
  ScriptedPlatform platform;
  platform.msPerFrameRead = kMsPerFrameRead;
  platform.setFrameGenerator([&blank](int index, cv::Mat& frame) {
    frame = blank.count(index) ? uniformFrame() : routeFrame(index, 0);
    return true;
  });
  platform.pressKeyAfterFrame(referenceFrame(1) + kCurrentFramesPerSegment, platform::kEscapeKey);
  ASSERT_EQ(teach(platform), kTeachDone);

  EXPECT_EQ(readSegmentCount(kSegNum), 2);
  const auto records = readSegmentKeypoints(kKeyPoints, 1);
  const auto descriptors = readSegmentDescriptors(kDescriptors, 1);
  ASSERT_TRUE(records && descriptors);
  // The segment is present but empty, which the readers tell apart from a missing segment: that
  // one has no value at all.
  EXPECT_TRUE(records->empty());
  EXPECT_EQ(descriptors->rows, 0);
  EXPECT_TRUE(fs::exists(milestoneImagePath(kMilestoneDir, 1)));

  const std::vector<cv::Mat> shown = platform.shown("TEACH PHASE");
  ASSERT_EQ(shown.size(), 2u * kCurrentFramesPerSegment);
  const cv::Size composite(kFrameSize.width, 2 * kFrameSize.height);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // Image i shows current frame i + 1 of segment 0, so the blank frames 2 and 3 are images 1 and
    // 2. From image 4 on the reference frame is blank, and the message appears although the
    // current frames have features.
    const bool expectNoFeatures = i == 1 || i == 2 || i >= kCurrentFramesPerSegment;
    const std::string sub = std::to_string(i % kCurrentFramesPerSegment);
    const cv::Mat red = textMask(composite, "NO FEATURE POINTS", {20, 50}) &
                        ~textMask(composite, "SUB-SEGMENT: " + sub, {20, 30});
    const auto [wrong, total] = mismatchesUnder(shown[i], red, kRedPixel);
    if (expectNoFeatures)
      EXPECT_EQ(wrong, 0) << "frame " << i;
    else
      EXPECT_EQ(wrong, total) << "frame " << i;
  }
  const std::string console = platform.consoleText();
  EXPECT_NE(console.find("Image Descriptors: 0\n"), std::string::npos);
  EXPECT_NE(console.find("Object Descriptors: 0\n"), std::string::npos);
}

TEST_F(TeachPhaseTest, AbortedRunKeepsThePreviousRoute) {
  teachRoute(0, 1);
  const auto previousRoute = routeStoreFiles();
  // Two milestone images and the three XML files. The count proves that the comparisons below do
  // not run on an empty store.
  ASSERT_EQ(previousRoute.size(), 5u);

  struct Case {
    const char* name;
    // Index of the first frame that is lost or has the wrong size.
    int failAt;
    bool wrongSize;
    // Tells whether the run got past the warm-up, and so how many windows it must have named.
    bool teachWindowOpened;
  };
  const Case cases[] = {
      {"camera lost in the warm-up", 50, false, false},
      {"camera lost at a current frame", referenceFrame(0) + 2, false, true},
      {"camera lost at a reference frame", referenceFrame(1), false, true},
      {"frame of another size", referenceFrame(0) + 3, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPlatform platform;
    platform.msPerFrameRead = kMsPerFrameRead;
    platform.setFrameGenerator([c](int index, cv::Mat& frame) {
      // With wrongSize no read fails; just the frame at failAt is halved, and that one alone must
      // end the run.
      if (index >= c.failAt && !c.wrongSize) return false;
      frame = routeFrame(index, 20);
      // The new size makes resize() allocate a new image, so the cached picture that frame shares
      // stays as it is.
      if (index == c.failAt) cv::resize(frame, frame, cv::Size(), 0.5, 0.5);
      return true;
    });
    EXPECT_EQ(teach(platform), kTeachNoFrame);
    const auto boxes = platform.eventsOf(Kind::Box);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Image can't be loaded.");
    EXPECT_EQ(boxes[0].title, "Image load error");
    const auto windows = platform.openWindows();
    // The abort has to close the teach window if it had been opened.
    EXPECT_EQ(std::count(windows.begin(), windows.end(), "TEACH PHASE"), 0);
    EXPECT_EQ(platform.eventsOf(Kind::NamedWindow).size(), c.teachWindowOpened ? 2u : 1u);

    EXPECT_EQ(routeStoreFiles(), previousRoute);
    EXPECT_EQ(readSegmentCount(kSegNum), 2);
    EXPECT_TRUE(readSegmentKeypoints(kKeyPoints, 1).has_value());
    expectNoStagingLeft();
  }
}

TEST_F(TeachPhaseTest, RouteThatCannotBeSavedKeepsThePreviousRoute) {
  teachRoute(0, 1);
  const auto previousRoute = routeStoreFiles();
  // The staging area of one directory breaks during the run (as a full or
  // failing disk would make the writes fail).
  for (const std::string staging : {"MilePointImgs/.staged", "DataLoad/.staged"}) {
    SCOPED_TRACE(staging);
    ScriptedPlatform platform;
    script(platform, 20);
    platform.onWaitKey([&staging](int waitIndex) {
      // Acts at a single wait. The plain file put in place of the directory makes every later
      // write below that path fail.
      if (waitIndex != kWarmUpFrames + 1) return;
      fs::remove_all(staging);
      std::ofstream(staging) << "not a directory";
    });
    // ESC comes in segment 1, so the run still records and tries to save after its staging area is
    // gone.
    platform.pressKeyAfterFrame(referenceFrame(1) + 1, platform::kEscapeKey);
    EXPECT_EQ(teach(platform), kTeachCannotSave);
    const auto boxes = platform.eventsOf(Kind::Box);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Can't save the route. The previous route is kept.");
    EXPECT_EQ(boxes[0].title, "File save error");
    EXPECT_TRUE(platform.openWindows().empty());
    EXPECT_EQ(routeStoreFiles(), previousRoute);
    // The plain file put in place of the staging directory has to be cleared away too.
    expectNoStagingLeft();
  }
}

TEST_F(TeachPhaseTest, LeftoversOfACrashedRunDoNotReachTheNextRoute) {
  fs::create_directories("DataLoad/.staged");
  fs::create_directories("MilePointImgs/.staged");
  // The remains are chosen so that each would show: an unreadable key point file, a count of 7
  // segments and an image for segment 5.
  std::ofstream("DataLoad/.staged/keyPoints.xml") << "garbage";
  std::ofstream("DataLoad/.staged/segNum.xml")
      << "<?xml "
         "version=\"1.0\"?>\n<opencv_storage>\n<segmentNum>7</segmentNum>\n</opencv_storage>\n";
  cv::imwrite("MilePointImgs/.staged/MilePointImg000005.JPG", uniformFrame());
  // This is only the temporary name of a journal, not a journal. The staged files were thus never
  // committed and must be dropped, whereas a real journal would have them completed.
  std::ofstream(commitJournalPath(kSegNum).string() + ".tmp") << "waymark-route-commit 1\n";

  teachRoute(0, 0);
  EXPECT_EQ(readSegmentCount(kSegNum), 1);
  cv::FileStorage keyPoints(kKeyPoints, cv::FileStorage::READ);
  // Just the one segment of the new run, with nothing merged in from the staged files.
  EXPECT_EQ(keyPoints.root().keys(), std::vector<cv::String>{"segment0000"});
  EXPECT_FALSE(fs::exists(milestoneImagePath(kMilestoneDir, 5)));
  EXPECT_FALSE(fs::exists(commitJournalPath(kSegNum).string() + ".tmp"));
  expectNoStagingLeft();
}

TEST_F(TeachPhaseTest, CrashBetweenRenamesIsCompletedByTheNextRun) {
  teachRoute(0, 2);
  const auto oldRoute = routeStoreFiles();
  // One segment against three, and from other pictures, so both the contents and the count tell
  // the new route from the old.
  teachRoute(20, 0);
  const auto newRoute = routeStoreFiles();
  ASSERT_NE(oldRoute, newRoute);

  // The files the new run replaced, in the order a commit renames them.
  const std::vector<std::string> replaced = {milestoneImagePath(kMilestoneDir, 0), kKeyPoints,
                                             kDescriptors, kSegNum};
  // Covers five points: 0 is before the first rename, when the new files exist only as staged
  // copies, and 4 is after the last, when only the clearing up remains.
  for (std::size_t crashAfter = 0; crashAfter <= replaced.size(); ++crashAfter) {
    SCOPED_TRACE("crash after " + std::to_string(crashAfter) + " renames");
    // Back to the state of the new run's commit: old route in place, new
    // files staged beside it.
    std::vector<StagedFile> plan;
    for (const auto& [path, content] : oldRoute) std::ofstream(path, std::ios::binary) << content;
    for (const std::string& path : replaced) {
      // The completed commit of the round before removed the staging directories, so they are made
      // again.
      fs::create_directories(stagedPath(path).parent_path());
      std::ofstream(stagedPath(path), std::ios::binary) << newRoute.at(path);
      // The order of the plan is the order of the renames, so done == 2 means that the image and
      // the key points are in place but not the descriptors and the count.
      plan.push_back({stagedPath(path), path});
    }
    std::string error;
    // A type of its own, so the check passes only on the exception thrown by the callback and not
    // on an error from the commit.
    struct Crash {};
    EXPECT_THROW(commitRoute(plan, commitJournalPath(kSegNum), error,
                             [&](std::size_t done) {
                               if (done == crashAfter) throw Crash{};
                             }),
                 Crash);

    // The next teach run loses its camera in the warm-up; the interrupted
    // commit is completed all the same, before anything else.
    ScriptedPlatform platform;
    // Reads fail from index 10, so this run records nothing itself and the new route can only come
    // from the interrupted commit.
    script(platform, 0, 10);
    EXPECT_EQ(teach(platform), kTeachNoFrame);
    EXPECT_EQ(routeStoreFiles(), newRoute);
    EXPECT_EQ(readSegmentCount(kSegNum), 1);
  }
}

TEST_F(TeachPhaseTest, MissingRouteDirectoriesAreCreated) {
  fs::remove_all("DataLoad");
  fs::remove_all("MilePointImgs");
  teachRoute(0, 0);
  EXPECT_EQ(readSegmentCount(kSegNum), 1);
  EXPECT_TRUE(readSegmentDescriptors(kDescriptors, 0).has_value());
  EXPECT_TRUE(fs::exists(milestoneImagePath(kMilestoneDir, 0)));
}

TEST_F(TeachPhaseTest, UnwritableRouteDirectoryStopsBeforeAnyFrame) {
  for (const std::string dir : {"DataLoad", "MilePointImgs"}) {
    SCOPED_TRACE(dir);
    fs::remove_all("DataLoad");
    fs::remove_all("MilePointImgs");
    // In each round one path is a plain file and the other is missing, so only the directory named
    // in the message can be the obstacle.
    std::ofstream(dir) << "a file where the directory belongs";
    ScriptedPlatform platform;
    script(platform, 0);
    EXPECT_EQ(teach(platform), kTeachCannotSave);
    const auto boxes = platform.eventsOf(Kind::Box);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Can't write to directory " + dir + ".");
    EXPECT_EQ(boxes[0].title, "File save error");
    // The refusal has to come before the camera source is opened and before a window appears.
    EXPECT_EQ(platform.framesRead(), 0);
    EXPECT_TRUE(platform.eventsOf(Kind::OpenSource).empty());
    EXPECT_TRUE(platform.eventsOf(Kind::NamedWindow).empty());
    fs::remove(dir);
  }
}

// Frames in which nothing can be found (a capped lens, a 1 x 1 stream) make
// a route that could never be replayed: it does not replace a good one.
TEST_F(TeachPhaseTest, RouteWithoutAnyFeatureIsNotCommitted) {
  teachRoute(0, 2);
  const auto previousRoute = routeStoreFiles();
  const struct {
    const char* name;
    cv::Mat frame;
  } cases[] = {
      {"black frames", cv::Mat(kFrameSize, CV_8UC3, cv::Scalar::all(0))},
      {"a 1 x 1 stream", cv::Mat(1, 1, CV_8UC3, cv::Scalar(30, 60, 90))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPlatform platform;
    platform.msPerFrameRead = kMsPerFrameRead;
    // 101 + 15 = 116 frames are supplied and ESC comes after index 112, so the run ends by the key
    // and not for want of frames.
    platform.setFrames(std::vector<cv::Mat>(kWarmUpFrames + 3 * kFramesPerSegment, c.frame));
    platform.pressKeyAfterFrame(referenceFrame(2) + 1, platform::kEscapeKey);
    EXPECT_EQ(teach(platform), kTeachCannotSave);
    const auto boxes = platform.eventsOf(Kind::Box);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Can't save the route. The previous route is kept.");
    EXPECT_EQ(routeStoreFiles(), previousRoute);
    EXPECT_EQ(platform.diagnosticsText(),
              "waymark: teach: nothing saved, the previous route is kept: no segment has "
              "features\n");
    expectNoStagingLeft();
  }
}

TEST_F(TeachPhaseTest, SummaryLineSaysWhatWasSavedAndWhatItReplaced) {
  // Four segments, which the last part of the summary line must report after a run of two replaces
  // them.
  teachRoute(0, 3);
  ScriptedPlatform platform;
  script(platform, 0);
  platform.pressKeyAfterFrame(referenceFrame(1) + 1, platform::kEscapeKey);
  ASSERT_EQ(teach(platform), kTeachDone);
  // The counts are read back from the saved file, so the line is checked against what really was
  // stored.
  std::vector<int> stored;
  for (int s = 0; s < 2; ++s)
    stored.push_back(static_cast<int>(readSegmentKeypoints(kKeyPoints, s)->size()));
  ASSERT_GT(stored[0] + stored[1], 0);
  EXPECT_EQ(platform.diagnosticsText(),
            "waymark: teach: saved 2 segments with " + std::to_string(stored[0] + stored[1]) +
                " features (" + std::to_string(stored[0]) + ", " + std::to_string(stored[1]) +
                "); the route it replaces had 4 segments\n");
}

TEST(TeachSummaryLine, NamesSegmentsFeaturesAndWhatWasReplaced) {
  const struct {
    std::vector<int> stored;
    // The replaced route is mentioned only if its length differs: two segments over two say
    // nothing, two over ten say so. Without a value there was no route to mention.
    std::optional<int> replaced;
    // When set, the line says committed instead of saved and ends with the reason why some files
    // are not in place yet.
    bool partly;
    const char* why;
    const char* line;
  } cases[] = {
      {{12}, std::nullopt, false, "", "waymark: teach: saved 1 segment with 12 features (12)"},
      {{1, 0}, 2, false, "", "waymark: teach: saved 2 segments with 1 feature (1, 0)"},
      {{3, 4},
       10,
       false,
       "",
       "waymark: teach: saved 2 segments with 7 features (3, 4); the route it replaces had 10 "
       "segments"},
      {{},
       10,
       false,
       "no segment has features",
       "waymark: teach: nothing saved, the previous route is kept: no segment has features"},
      {{5},
       3,
       true,
       "cannot rename a to b",
       "waymark: teach: committed 1 segment with 5 features (5); the route it replaces had 3 "
       "segments; not all of it is in place yet: cannot rename a to b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(teachSummaryLine(c.stored, c.replaced, c.partly, c.why), c.line);
}

// One teach run at a time per route: a second one, or one started while a
// replay reads the route, is refused before it touches anything.
TEST_F(TeachPhaseTest, ARouteHeldByAnotherRunIsLeftAlone) {
  teachRoute(0, 1);
  fs::create_directories("DataLoad/.staged");
  // The snapshot taken next includes staged files, so a refused run that cleared this staging area
  // would be noticed.
  std::ofstream("DataLoad/.staged/keyPoints.xml") << "another run's staged file";
  const auto before = routeStoreFiles();
  // A shared hold is enough to refuse a teach run, because it needs the route for itself.
  for (const RouteLock::Mode held : {RouteLock::Mode::Shared, RouteLock::Mode::Exclusive}) {
    // Declared inside the loop so that the shared hold has ended before the exclusive one is asked
    // for.
    RouteLock other;
    std::string error;
    ASSERT_TRUE(other.acquire({"DataLoad", "MilePointImgs"}, held, 0, error)) << error;
    ScriptedPlatform platform;
    script(platform, 20);
    EXPECT_EQ(teach(platform), kTeachCannotSave);
    const auto boxes = platform.eventsOf(Kind::Box);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Can't write to directory DataLoad.");
    EXPECT_EQ(platform.framesRead(), 0);
    EXPECT_NE(platform.diagnosticsText().find("in use by another waymark run"), std::string::npos)
        << platform.diagnosticsText();
    EXPECT_EQ(routeStoreFiles(), before);
  }
}

TEST_F(TeachPhaseTest, ASecondTeachRunDuringTheFirstIsRefused) {
  ScriptedPlatform first;
  script(first, 0);
  int secondStatus = -1;
  std::string secondDiagnostics;
  // The second run takes place wholly inside one wait of the first, in the same process, so the
  // lock has to refuse a second holder there too and not only one from another process.
  first.onWaitKey([&](int waitIndex) {
    if (waitIndex != kWarmUpFrames + 2) return;
    ScriptedPlatform second;
    // The second platform has no wait callback of its own, so the nesting stops at one level.
    script(second, 20);
    secondStatus = teach(second);
    secondDiagnostics = second.diagnosticsText();
  });
  first.pressKeyAfterFrame(referenceFrame(1) + 1, platform::kEscapeKey);
  EXPECT_EQ(teach(first), kTeachDone);
  EXPECT_EQ(secondStatus, kTeachCannotSave);
  EXPECT_NE(secondDiagnostics.find("in use by another waymark run"), std::string::npos);
  // The first run goes on to commit its two segments, so the refused one has not touched its
  // staged files.
  EXPECT_EQ(readSegmentCount(kSegNum), 2);
  expectNoStagingLeft();
}

// A directory where a route file belongs makes the commit's rename fail: found
// before the commit, it is a failed save and the previous route stays.
TEST_F(TeachPhaseTest, CommitThatCannotRenameIsAFailedSave) {
  teachRoute(0, 0);
  const auto previousRoute = routeStoreFiles();
  // The obstacle is at segment 1, not 0. If it were met only while renaming, image 0 would already
  // be replaced and the old and new routes would be mixed. The inner directory keeps the path from
  // being empty.
  fs::create_directories(milestoneImagePath(kMilestoneDir, 1) + "/in-the-way");
  ScriptedPlatform platform;
  script(platform, 20);
  platform.pressKeyAfterFrame(referenceFrame(1) + 1, platform::kEscapeKey);
  EXPECT_EQ(teach(platform), kTeachCannotSave);
  const auto boxes = platform.eventsOf(Kind::Box);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Can't save the route. The previous route is kept.");
  // Only regular files are in the snapshot, so the directory in the way does not disturb the
  // comparison.
  EXPECT_EQ(routeStoreFiles(), previousRoute);
  EXPECT_NE(platform.diagnosticsText().find("MilePointImg000001.JPG is a directory"),
            std::string::npos)
      << platform.diagnosticsText();
  expectNoStagingLeft();
}

// Frames above 4096 x 4096 are refused before any feature is extracted.
TEST_F(TeachPhaseTest, FramesAboveTheLargestFrameSizeAreRefused) {
  teachRoute(0, 0);
  const auto previousRoute = routeStoreFiles();
  ScriptedPlatform platform;
  platform.setFrames(
      std::vector<cv::Mat>(kWarmUpFrames + 5, cv::Mat(8, kMaxFrameSide + 1, CV_8UC3)));
  EXPECT_EQ(teach(platform), kTeachNoFrame);
  // All the warm-up frames are read, but not index 101, the first reference frame.
  EXPECT_EQ(platform.framesRead(), kWarmUpFrames);
  const auto boxes = platform.eventsOf(Kind::Box);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Image can't be loaded.");
  EXPECT_NE(platform.diagnosticsText().find("frames of 4097 x 8 are larger than"),
            std::string::npos);
  EXPECT_EQ(routeStoreFiles(), previousRoute);
}

}  // namespace
}  // namespace waymark
