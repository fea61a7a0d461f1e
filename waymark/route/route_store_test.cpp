/*
 * Drives the route store through real files: the tests write routes with the writer steps or by
 * hand, read them back, and compare every float by its bits. Test features encode their segment
 * and index, so a reader that mixes up rows or segments is caught. The writer tests come first,
 * then tables of damaged or unusual files in which a refused file must give nullopt and a reason,
 * then whole routes, milestone images and the memory a loaded route holds. The fixture gives each
 * test a directory of its own. Files may be read only after the writer is released or destroyed,
 * because until then their text is incomplete.
 */
#include "waymark/route/route_store.hpp"

#include "testing/test_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace waymark {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A fresh directory per test, removed afterwards.
class RouteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id, suite and test name keep parallel runs apart. Names of parameterized tests
    // contain slashes, so this path can be several levels deep.
    dir_ = fs::temp_directory_path() / ("route_store_" + std::to_string(::getpid()) + "_" +
                                        info->test_suite_name() + "_" + info->name());
    // An earlier process with the same id may have left files here; a test that expects a missing
    // file would then find one.
    fs::remove_all(dir_);
    // The plural form is needed because a slash in a test name adds parent directories that do not
    // exist yet.
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string writeFile(const std::string& name, const std::string& content) const {
    // The stream is a temporary: it is destroyed, and so flushed and closed, at the end of this
    // statement, before the caller gets the path. Binary mode and the string's own length let a
    // NUL byte in the content reach the file.
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }

  static std::string readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream text;
    // Copies the raw bytes, line ends included, which the byte-for-byte comparison relies on. An
    // empty file, or one that cannot be opened, gives an empty string.
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

// One stored feature: its record and descriptor, and the comment number.
struct Feature {
  SurfPoint record;
  std::vector<float> descriptor;
  // Goes into the XML comments only. No reader returns it, so comparisons of features leave it
  // out.
  int n;
};

// Feature k of segment s with awkward float values that must survive the
// widening to double and back, and k and s encoded so that a mix-up shows.
Feature makeFeature(int s, int k, int n) {
  // Limits of the float range, subnormals, values without an exact decimal form, and 16777217,
  // which a float rounds to 16777216. Minus zero is left out because it does not come back with
  // its sign.
  static const float awkward[] = {FLT_MIN,  FLT_MAX,     -FLT_MAX, 1.0f / 3.0f, 1e-45f,
                                  -1e-40f,  16777217.0f, 0.1f,     -2.5f,       3.14159265f,
                                  123.456f, FLT_EPSILON, 1e30f,    -7e-20f};
  Feature f;
  // Feature 4 of segment 2 gets x = 604.1 and y = 475.9. Both must stay within the range the
  // reader accepts, up to 4097, so much larger segment or feature numbers would make valid test
  // routes unreadable.
  f.record.pt = {static_cast<float>(s * 300 + k) + 0.1f, 479.9f - static_cast<float>(k)};
  // Cycles through -1, 0 and 1, the three values the reader accepts.
  f.record.laplacian = k % 3 - 1;
  // Even features sit near the upper limit and odd ones near the lower: k = 0 gives kMaxSurfSize
  // itself, k = 1 gives 2.
  f.record.size = (k % 2 == 0) ? kMaxSurfSize - k : 1 + k;
  f.record.dir = awkward[k % 14];
  // The offset of 5 gives dir and hessian different values in each record, so swapping the two
  // fields shows: k = 0 has FLT_MIN as dir and -1e-40 as hessian.
  f.record.hessian = awkward[(k + 5) % 14];
  // Value 0 names the feature: feature 3 of segment 2 starts with 2003. The others are awkward
  // values divided by 7, which gives them further bit patterns; the index j + k shifts the series
  // by one from feature to feature.
  for (int j = 0; j < kDescriptorLength; ++j)
    f.descriptor.push_back(j == 0 ? static_cast<float>(s * 1000 + k)
                                  : awkward[(j + k) % 14] / 7.0f);
  f.n = n;
  return f;
}

// Comparing with == would take +0.0 and -0.0 as equal and would hide a lost sign.
bool sameBits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Uses EXPECT throughout, so one run reports every field that differs; `where` tells which feature
// it belongs to.
void expectSameRecord(const SurfPoint& got, const SurfPoint& want, const std::string& where) {
  EXPECT_TRUE(sameBits(got.pt.x, want.pt.x)) << where << " x " << got.pt.x;
  EXPECT_TRUE(sameBits(got.pt.y, want.pt.y)) << where << " y " << got.pt.y;
  EXPECT_EQ(got.laplacian, want.laplacian) << where;
  EXPECT_EQ(got.size, want.size) << where;
  EXPECT_TRUE(sameBits(got.dir, want.dir)) << where << " dir " << got.dir;
  EXPECT_TRUE(sameBits(got.hessian, want.hessian)) << where << " hessian " << got.hessian;
}

// Writes segments (one vector of features each) through the writer steps, in
// the order the teach loop uses them.
void writeRoute(const std::string& kp, const std::string& desc, const std::string& segNum,
                const std::vector<std::vector<Feature>>& segments) {
  RouteWriter writer;
  // In a helper, ASSERT leaves only the helper. The calling test goes on, and its own checks then
  // run against files that were not written.
  ASSERT_TRUE(writer.open(kp, desc));
  for (std::size_t s = 0; s < segments.size(); ++s) {
    writer.beginSegment(static_cast<int>(s));
    for (const Feature& f : segments[s])
      writer.storeFeature(f.record, f.descriptor.data(), kDescriptorLength, f.n);
    writer.endSegment();
  }
  // The count has a file of its own and does not depend on the writer, so it can be written while
  // the other two files are still open.
  ASSERT_TRUE(writeSegmentCount(segNum, static_cast<int>(segments.size())));
  // The keypoint and descriptor files are complete from here on; callers read them right after
  // this function returns.
  writer.release();
}

void expectSegmentReadsBack(const std::string& kp, const std::string& desc, int s,
                            const std::vector<Feature>& want) {
  const auto keypoints = readSegmentKeypoints(kp, s);
  const auto descriptors = readSegmentDescriptors(desc, s);
  ASSERT_TRUE(keypoints.has_value()) << "segment " << s;
  ASSERT_TRUE(descriptors.has_value()) << "segment " << s;
  // The sizes are asserted, not just expected, because the loops below index both results by the
  // length of `want`.
  ASSERT_EQ(keypoints->size(), want.size()) << "segment " << s;
  ASSERT_EQ(descriptors->rows, static_cast<int>(want.size())) << "segment " << s;
  ASSERT_EQ(descriptors->cols, kDescriptorLength);
  ASSERT_EQ(descriptors->type(), CV_32F);
  for (std::size_t k = 0; k < want.size(); ++k) {
    const std::string where = "segment " + std::to_string(s) + " feature " + std::to_string(k);
    expectSameRecord((*keypoints)[k], want[k].record, where);
    const float* row = descriptors->ptr<float>(static_cast<int>(k));
    // Stops at the first wrong value; a shifted row would otherwise print up to 64 failures.
    for (int j = 0; j < kDescriptorLength; ++j)
      ASSERT_TRUE(sameBits(row[j], want[k].descriptor[j])) << where << " value " << j;
  }
}

// The digits in the patterns are a minimum width, not a limit: segment 12345 keeps its five digits
// instead of being cut to four.
TEST(RouteStoreNames, FollowTheFixedPatterns) {
  EXPECT_EQ(segmentNodeName(0), "segment0000");
  EXPECT_EQ(segmentNodeName(9), "segment0009");
  EXPECT_EQ(segmentNodeName(12345), "segment12345");
  EXPECT_EQ(milestoneImagePath("MilePointImgs", 0), "MilePointImgs/MilePointImg000000.JPG");
  EXPECT_EQ(milestoneImagePath("x", 42), "x/MilePointImg000042.JPG");
}

TEST_F(RouteStoreTest, RoundTripKeepsEveryFieldBitExactAndAligned) {
  // Comment numbers repeat and have gaps, as they do within a teach segment.
  const std::vector<std::vector<Feature>> segments = {
      {makeFeature(0, 0, 0), makeFeature(0, 1, 0), makeFeature(0, 2, 3), makeFeature(0, 3, 0),
       makeFeature(0, 4, 7), makeFeature(0, 5, 7)},
      {},  // a segment in which nothing was stored
      {makeFeature(2, 0, 1)}};
  const std::string kp = path("keyPoints.xml"), desc = path("descriptors.xml"),
                    segNum = path("segNum.xml");
  writeRoute(kp, desc, segNum, segments);

  for (int s = 0; s < 3; ++s) expectSegmentReadsBack(kp, desc, s, segments[s]);
  // Compares an optional with an int: nullopt is unequal to 3, so this line also fails when the
  // file cannot be read.
  EXPECT_EQ(readSegmentCount(segNum), 3);
  // Reading is stateless: the same segment again, after another one.
  expectSegmentReadsBack(kp, desc, 0, segments[0]);
  // An index beyond the stored segments.
  EXPECT_FALSE(readSegmentKeypoints(kp, 3).has_value());
  EXPECT_FALSE(readSegmentDescriptors(desc, 3).has_value());
}

// Checks the text first and then the tree as OpenCV's own reader sees it, so that an error shared
// by this store's writer and readers cannot hide.
TEST_F(RouteStoreTest, WritesTheNodeTreeWithCommentsOnTheirOwnLines) {
  writeRoute(path("k.xml"), path("d.xml"), path("n.xml"),
             {{makeFeature(0, 0, 0), makeFeature(0, 1, 12)}, {}});
  const std::string keypoints = readFile(path("k.xml"));
  const std::string descriptors = readFile(path("d.xml"));
  EXPECT_THAT(keypoints, HasSubstr("<segment0000>\n  <!-- KeyPoint 000000 -->\n  "));
  EXPECT_THAT(keypoints, HasSubstr("\n  <!-- KeyPoint 000012 -->\n  "));
  // A segment without features still gets its node, written as an opening and a closing tag.
  // Without it the reader would report the segment as missing instead of empty.
  EXPECT_THAT(keypoints, HasSubstr("<segment0001>\n  </segment0001>"));
  EXPECT_THAT(descriptors, HasSubstr("<segment0000>\n  <!-- Descriptor 000000 -->\n  "));
  EXPECT_THAT(descriptors, HasSubstr("\n  <!-- Descriptor 000012 -->\n  "));
  EXPECT_THAT(readFile(path("n.xml")), HasSubstr("<segmentNum>2</segmentNum>"));

  // Top level: exactly the segment entries, in order; each a block sequence of
  // x, y reals, laplacian, size ints, dir, hessian reals.
  cv::FileStorage storage(path("k.xml"), cv::FileStorage::READ);
  EXPECT_THAT(storage.root().keys(), ::testing::ElementsAre("segment0000", "segment0001"));
  const cv::FileNode node = storage["segment0000"];
  ASSERT_TRUE(node.isSeq());
  // The flow flag marks OpenCV's compact one-line sequences; it must be unset for a block
  // sequence.
  EXPECT_FALSE(node.type() & cv::FileNode::FLOW);
  // Two features of six values each.
  ASSERT_EQ(node.size(), 12u);
  const int types[] = {cv::FileNode::REAL, cv::FileNode::REAL, cv::FileNode::INT,
                       cv::FileNode::INT,  cv::FileNode::REAL, cv::FileNode::REAL};
  // The six types repeat per record: value 8 has 8 % 6 = 2, the laplacian of the second feature,
  // and must be an int.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(node[i].type(), types[i % 6]) << "value " << i;
  cv::FileStorage descStorage(path("d.xml"), cv::FileStorage::READ);
  EXPECT_EQ(descStorage["segment0000"].size(), 128u);
  // The first values here are the whole numbers 0 and 1. They must still be written as reals, with
  // a decimal point, or they would be parsed as ints.
  for (const cv::FileNode& value : descStorage["segment0000"]) EXPECT_TRUE(value.isReal());
}

// The files are byte for byte what cv::FileStorage writes for the same steps
// (the writer of earlier teach runs): segments with and without features,
// awkward values, comment numbers of every width, a segment begun while one
// is open and one left open at release.
TEST_F(RouteStoreTest, WritesTheFileStorageTextByteForByte) {
  std::vector<std::vector<Feature>> segments(4);
  // Segment 1 stays empty, and the segments around it show whether an empty node disturbs the text
  // that follows.
  for (int k = 0; k < 40; ++k) segments[0].push_back(makeFeature(0, k, k));
  // Gives -3, 10004, 20011 and so on up to 60039: a negative number and numbers with fewer than
  // six digits, which are padded.
  for (int k = 0; k < 7; ++k) segments[2].push_back(makeFeature(2, k, k * 10007 - 3));
  int k = 0;
  // The sign counts towards the width of six: -99999 just fills it, while -100000, 1234567 and the
  // int limits run past it and must not be cut.
  for (const int n : {1234567, -99999, -100000, 999999, INT_MIN, INT_MAX})
    segments[3].push_back(makeFeature(3, k++, n));

  RouteWriter writer;
  ASSERT_TRUE(writer.open(path("k.xml"), path("d.xml")));
  cv::FileStorage keyPoints(path("k_library.xml"), cv::FileStorage::WRITE);
  cv::FileStorage descriptors(path("d_library.xml"), cv::FileStorage::WRITE);
  const cv::String unnamed;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    // Segment 1 is begun twice (the first node is ended by the second begin,
    // and stays empty); the last one is never ended.
    if (s == 1) {
      writer.beginSegment(1);
      // The library does not end an open node by itself here, so its side needs the explicit end
      // that the second beginSegment(1) implies for the writer.
      for (cv::FileStorage* storage : {&keyPoints, &descriptors}) {
        storage->startWriteStruct(segmentNodeName(1), cv::FileNode::SEQ);
        storage->endWriteStruct();
      }
    }
    writer.beginSegment(static_cast<int>(s));
    keyPoints.startWriteStruct(segmentNodeName(static_cast<int>(s)), cv::FileNode::SEQ);
    descriptors.startWriteStruct(segmentNodeName(static_cast<int>(s)), cv::FileNode::SEQ);
    for (const Feature& f : segments[s]) {
      writer.storeFeature(f.record, f.descriptor.data(), kDescriptorLength, f.n);
      char comment[64];
      std::snprintf(comment, sizeof comment, "KeyPoint %06d", f.n);
      // The false argument puts the comment on a line of its own instead of appending it to the
      // current line.
      keyPoints.writeComment(comment, false);
      // The overload decides the node type: doubles become reals, while laplacian and size go out
      // as ints. The order of these six calls is the order of the stored record.
      keyPoints.write(unnamed, static_cast<double>(f.record.pt.x));
      keyPoints.write(unnamed, static_cast<double>(f.record.pt.y));
      keyPoints.write(unnamed, f.record.laplacian);
      keyPoints.write(unnamed, f.record.size);
      keyPoints.write(unnamed, static_cast<double>(f.record.dir));
      keyPoints.write(unnamed, static_cast<double>(f.record.hessian));
      std::snprintf(comment, sizeof comment, "Descriptor %06d", f.n);
      descriptors.writeComment(comment, false);
      for (const float v : f.descriptor) descriptors.write(unnamed, static_cast<double>(v));
    }
    // After the last segment the writer's node stays open while the library's is ended below, so
    // the files can match only if release closes that node.
    if (s + 1 < segments.size()) writer.endSegment();
    keyPoints.endWriteStruct();
    descriptors.endWriteStruct();
  }
  // All three must be released before the comparison; a storage still open has not written its
  // closing tag.
  writer.release();
  keyPoints.release();
  descriptors.release();
  EXPECT_EQ(readFile(path("k.xml")), readFile(path("k_library.xml")));
  EXPECT_EQ(readFile(path("d.xml")), readFile(path("d_library.xml")));
}

TEST_F(RouteStoreTest, OneAndTenSegments) {
  for (int count : {1, 10}) {
    std::vector<std::vector<Feature>> segments;
    for (int s = 0; s < count; ++s) {
      segments.emplace_back();
      // Segment s gets s + 1 features, from 1 to 10, so a reader that returns a neighbouring
      // segment fails on the size alone.
      for (int k = 0; k < s + 1; ++k) segments.back().push_back(makeFeature(s, k, k));
    }
    const std::string prefix = std::to_string(count);
    writeRoute(path(prefix + "k.xml"), path(prefix + "d.xml"), path(prefix + "n.xml"), segments);
    EXPECT_EQ(readSegmentCount(path(prefix + "n.xml")), count);
    for (int s = 0; s < count; ++s)
      expectSegmentReadsBack(path(prefix + "k.xml"), path(prefix + "d.xml"), s, segments[s]);
    // The first index past the end: with ten segments the last is 9, so 10 must be refused.
    EXPECT_FALSE(readSegmentKeypoints(path(prefix + "k.xml"), count).has_value());
  }
}

TEST_F(RouteStoreTest, ReadsAStoreWrittenByTheOldCApi) {
  // Written out by hand as OpenCV's C file-storage functions write it: reals
  // as %.16e or "640.", ints plain, lines wrapped, comment numbers repeated.
  const fs::path data = testdata::projectSourceDir() / "waymark/route/testdata";
  const std::string kp = (data / "c_api_keyPoints.xml").string();
  const std::string desc = (data / "c_api_descriptors.xml").string();
  // Numbers the values on across features: value 5 of feature 2 is 133 * 0.1f. No two rows are
  // alike, and the decimal text in the file must round to the same floats.
  const auto descriptorOf = [](int feature) {
    std::vector<float> d;
    for (int j = 0; j < kDescriptorLength; ++j)
      d.push_back(static_cast<float>(feature * 64 + j) * 0.1f);
    return d;
  };
  // Braces follow the record's fields: position, laplacian, size, dir, hessian. The last number is
  // used only when the features are written again below.
  const std::vector<Feature> segment0 = {
      {{{123.456f, 78.9f}, 1, 21, 271.5f, 1234.5677f}, descriptorOf(0), 0},
      {{{640.0f, 0.0f}, -1, 9, 0.125f, 500.0f}, descriptorOf(1), 0},
      {{{12.25f, 479.75f}, 1, 45, 359.99f, 3.0e5f}, descriptorOf(2), 4}};
  const std::vector<Feature> segment2 = {
      {{{1e-3f, 2.5f}, -1, 117, -180.0f, 1.5e-2f}, descriptorOf(3), 2}};
  expectSegmentReadsBack(kp, desc, 0, segment0);
  expectSegmentReadsBack(kp, desc, 1, {});
  expectSegmentReadsBack(kp, desc, 2, segment2);
  EXPECT_EQ(readSegmentCount((data / "c_api_segNum.xml").string()), 3);

  // This writer produces the same node tree: written again, it reads the same.
  std::vector<std::vector<Feature>> again = {segment0, {}, segment2};
  // The comparison goes through the tree and the values, not the text, since the hand-written
  // files may wrap their lines elsewhere.
  writeRoute(path("k.xml"), path("d.xml"), path("n.xml"), again);
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(readSegmentDescriptors(path("d.xml"), s)->rows,
              readSegmentDescriptors(desc, s)->rows);
    expectSegmentReadsBack(path("k.xml"), path("d.xml"), s, again[s]);
  }
}

TEST_F(RouteStoreTest, DestructorCompletesOpenFiles) {
  {
    RouteWriter writer;
    ASSERT_TRUE(writer.open(path("k.xml"), path("d.xml")));
    writer.beginSegment(0);
    const Feature f = makeFeature(0, 0, 0);
    writer.storeFeature(f.record, f.descriptor.data(), kDescriptorLength, 0);
    // No endSegment, no release: the destructor closes the node and the files.
  }
  // The feature is built again because `f` ended with the block; makeFeature gives the same values
  // for the same arguments.
  expectSegmentReadsBack(path("k.xml"), path("d.xml"), 0, {makeFeature(0, 0, 0)});
}

TEST_F(RouteStoreTest, MovedWriterKeepsWritingToTheSameFiles) {
  RouteWriter first;
  ASSERT_TRUE(first.open(path("k.xml"), path("d.xml")));
  first.beginSegment(0);
  // The segment begun through `first` must be ended through `second`, so the move has to carry the
  // open-segment flag as well as the two storages. The defaulted move copies that flag and leaves
  // `first` with null storages, which its release has to cope with.
  RouteWriter second = std::move(first);
  first.release();  // the moved-from writer holds nothing to complete
  const Feature f = makeFeature(0, 0, 0);
  second.storeFeature(f.record, f.descriptor.data(), kDescriptorLength, 0);
  second.endSegment();
  second.release();
  expectSegmentReadsBack(path("k.xml"), path("d.xml"), 0, {f});
}

TEST_F(RouteStoreTest, WriterStepsFailWithoutThrowingWhereFilesCannotBeWritten) {
  // The trailing slash is kept, so file names can be appended directly.
  const std::string missingDir = path("no/such/dir/");
  RouteWriter writer;
  EXPECT_FALSE(writer.open(missingDir + "k.xml", path("d.xml")));
  // Here the keypoint file can be opened and the descriptor file cannot. The check that follows
  // shows that the first does not stay open alone, which would let features be stored without
  // descriptors.
  EXPECT_FALSE(writer.open(path("k.xml"), missingDir + "d.xml"));
  EXPECT_FALSE(writer.isOpen());
  const Feature f = makeFeature(0, 0, 0);
  EXPECT_NO_THROW({
    writer.beginSegment(0);
    writer.storeFeature(f.record, f.descriptor.data(), kDescriptorLength, 0);
    writer.endSegment();
    writer.release();
  });
  EXPECT_FALSE(writeSegmentCount(missingDir + "n.xml", 3));
  EXPECT_FALSE(saveMilestoneImage(missingDir + "MilePointImg000000.JPG",
                                  cv::Mat(240, 320, CV_8UC1, cv::Scalar(128))));
  // This directory exists, so it is the empty image that must be turned down, with false and not
  // with an exception from the encoder.
  EXPECT_FALSE(saveMilestoneImage(path("MilePointImg000000.JPG"), cv::Mat()));
}

TEST_F(RouteStoreTest, MilestoneImageIsAGreyJpegOfTheFrameSize) {
  cv::Mat grey(240, 320, CV_8UC1);
  cv::randu(grey, 0, 256);
  // The noisy part makes the encoder work on hard content, the flat part gives a known brightness
  // to compare after lossy compression.
  grey(cv::Rect(0, 0, 160, 240)).setTo(200);
  const std::string p = milestoneImagePath(dir_.string(), 3);
  ASSERT_TRUE(saveMilestoneImage(p, grey));
  const std::string bytes = readFile(p);
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");  // JPEG, chosen by the .JPG extension
  const cv::Mat colour = cv::imread(p, cv::IMREAD_COLOR);
  EXPECT_EQ(colour.size(), grey.size());
  EXPECT_EQ(colour.channels(), 3);
  // The measured area spans columns 10 to 109, well inside the flat 160, so ringing from the noise
  // does not reach it. Channel 0 is enough, as a grey JPEG read in colour has the same value in
  // all three; the tolerance of 2 allows for compression loss.
  EXPECT_NEAR(cv::mean(colour(cv::Rect(10, 10, 100, 200)))[0], 200, 2);
}

// ---- readers on damaged or unusual files --------------------------------

std::string storage(const std::string& body) {
  // Wraps the body in the XML declaration and root element that both readers require, so a case
  // fails for its content and not for its frame.
  return "<?xml version=\"1.0\"?>\n<opencv_storage>\n" + body + "\n</opencv_storage>\n";
}

std::string values(int count, const std::string& value = "1") {
  std::string text;
  // Each value brings its own leading space, so pieces can be joined: values(20) + " abc" +
  // values(43) is 64 tokens with the text at index 20.
  for (int i = 0; i < count; ++i) text += " " + value;
  return text;
}

std::string segment0(const std::string& content) {
  return storage("<segment0000>" + content + "</segment0000>");
}

struct DamagedCase {
  const char* name;
  // Read as segment 0 by both readers. The two expected counts are independent: 384 values are 64
  // records or 6 descriptors, 64 values are one descriptor but leave 4 over as records of six, and
  // 71 fit neither.
  std::string content;
  int keypoints;       // records read, -1: nothing (unusable store)
  int descriptors;     // descriptors read, -1: nothing
  const char* reason;  // part of the reason of a reader that gives nothing
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const DamagedCase& c, std::ostream* os) {
  *os << c.name;
}

class DamagedStore : public RouteStoreTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedStore, NeverThrowsAndSaysWhyAStoreIsUnusable) {
  const DamagedCase& c = GetParam();
  const std::string file = writeFile("store.xml", c.content);
  for (bool descriptors : {false, true}) {
    const int expected = descriptors ? c.descriptors : c.keypoints;
    // Stays -1 when the reader gives nullopt, the same mark the table uses, so an unusable store
    // and an empty segment (0) remain distinct.
    int got = -1;
    std::string error;
    EXPECT_NO_THROW({
      if (descriptors) {
        const auto read = readSegmentDescriptors(file, 0, &error);
        if (read) {
          EXPECT_EQ(read->cols, kDescriptorLength);
          got = read->rows;
        }
      } else {
        const auto read = readSegmentKeypoints(file, 0, &error);
        if (read) got = static_cast<int>(read->size());
      }
    });
    EXPECT_EQ(got, expected) << (descriptors ? "descriptors" : "keypoints");
    if (expected < 0) {
      // The message must name the file, since a route consists of several and the reader's caller
      // may pass the text on as it is.
      EXPECT_THAT(error, HasSubstr("route store file " + file + " cannot be used"))
          << (descriptors ? "descriptors" : "keypoints");
      EXPECT_THAT(error, HasSubstr(c.reason)) << (descriptors ? "descriptors" : "keypoints");
    }
  }
}

// values(n) of "1" is n / 6 valid keypoint records and n / 64 descriptors.
INSTANTIATE_TEST_SUITE_P(
    Files, DamagedStore,
    ::testing::Values(
        DamagedCase{"WholeRecordsOfBoth", segment0(values(384)), 64, 6, ""},
        DamagedCase{"PartialRecordsRefused", segment0(values(6 * 11 + 5)), -1, -1,
                    "not a whole number of records"},
        DamagedCase{"SixtyFourValues", segment0(values(64)), -1, 1, "records of 6"},
        DamagedCase{"SixtyThreeValues", segment0(values(63)), -1, -1,
                    "not a whole number of records"},
        DamagedCase{"EmptyNode", segment0("\n  "), 0, 0, ""},
        DamagedCase{
            "ValuesAfterOtherNodes",
            storage("<segment0001>1 2</segment0001><segment0000>" + values(384) + "</segment0000>"),
            64, 6, ""},
        DamagedCase{"MissingNode", storage("<segment0001>" + values(384) + "</segment0001>"), -1,
                    -1, "no node segment0000"},
        DamagedCase{"NoNodesAtAll", storage(""), -1, -1, "no node segment0000"},
        DamagedCase{"NodeIsAMap", segment0("<x>1.5</x><y>2.5</y>"), -1, -1, "not a sequence"},
        DamagedCase{"NodeIsAScalar", segment0("5"), -1, -1, "not a sequence"},
        DamagedCase{"NodeIsAString", segment0("abc"), -1, -1, "not a sequence"},
        DamagedCase{"StringValue", segment0(values(20) + " abc" + values(43)), -1, -1,
                    "not a number"},
        DamagedCase{"StringAfterTheLastRecord", segment0(values(383) + " abc"), -1, -1,
                    "not a number"},
        DamagedCase{"NanValue", segment0(values(10) + " nan" + values(373)), -1, -1,
                    "not a number"},
        DamagedCase{"InfiniteValue", segment0(values(3) + " 1e400" + values(380)), -1, -1,
                    "not finite"},
        DamagedCase{"BeyondTheFloatRange", segment0(values(5) + " 1e300" + values(378)), -1, -1,
                    "float range"},
        DamagedCase{"NestedSequences", segment0("<_>1 2</_><_>3 4</_>"), -1, -1, "not a number"},
        // The syntax check (storage_syntax_test.cpp) stands before the parser.
        DamagedCase{"SyntaxRefused", segment0(values(2) + " 010" + values(3)), -1, -1,
                    "leading zero"},
        DamagedCase{"NulByte", segment0(values(6)).replace(80, 1, 1, '\0'), -1, -1,
                    "control characters"},
        DamagedCase{"EmptyFile", "", -1, -1, "it is empty"}),
    [](const auto& info) { return std::string(info.param.name); });

// One keypoint record with one field changed. A record of the wrong length, or
// a value outside its field's range, makes the segment unusable: stored
// records shifted by one value must never read as keypoints.
struct FieldCase {
  const char* name;
  // Placed between two valid records, so its values have the indices 6 to 11 in the segment. That
  // is why the expected reasons say "x (value 6)" and "y (value 7)".
  std::string record;
  const char* reason;  // nullptr: accepted
};

void PrintTo(const FieldCase& c, std::ostream* os) {
  *os << c.name;
}

class KeypointFields : public RouteStoreTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(KeypointFields, OnlyValuesTheWriterStoresAreAccepted) {
  const FieldCase& c = GetParam();
  const std::string good = "3.2e+02 2.4e+02 1 21 9.0e+01 8.1e+02";
  // The valid record behind the tested one matters for the length cases: one value too many gives
  // 19 in total, one too few 17, and neither divides by six.
  const std::string file = writeFile("k.xml", segment0(good + " " + c.record + " " + good));
  std::string error;
  const auto keypoints = readSegmentKeypoints(file, 0, &error);
  if (c.reason == nullptr) {
    ASSERT_TRUE(keypoints.has_value()) << error;
    EXPECT_EQ(keypoints->size(), 3u);
  } else {
    EXPECT_FALSE(keypoints.has_value());
    EXPECT_THAT(error, HasSubstr(c.reason));
  }
}

// Accepted and refused cases stand on both sides of each limit: size 8832 passes and 8833 fails, x
// = 4097 passes and 4098 fails. The names become part of the test names, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Records, KeypointFields,
    ::testing::Values(
        FieldCase{"Plain", "1. 2. -1 9 0. 501.", nullptr},
        FieldCase{"LaplacianZero", "1. 2. 0 9 0. 501.", nullptr},
        FieldCase{"FieldEdges", "-1. 4097. 1 8832 -3.4e+38 3.4e+38", nullptr},
        FieldCase{"SizeOne", "1. 2. 1 1 0. 501.", nullptr},
        FieldCase{"LaplacianTwo", "1. 2. 2 9 0. 501.", "laplacian"},
        FieldCase{"LaplacianMinusTwo", "1. 2. -2 9 0. 501.", "laplacian"},
        FieldCase{"LaplacianReal", "1. 2. 0.5 9 0. 501.", "laplacian"},
        FieldCase{"SizeZero", "1. 2. 1 0 0. 501.", "size"},
        FieldCase{"SizeAboveTheLargestFilter", "1. 2. 1 8833 0. 501.", "size"},
        FieldCase{"SizeReal", "1. 2. 1 21.5 0. 501.", "size"},
        FieldCase{"XNegative", "-2. 2. 1 21 0. 501.", "x (value 6)"},
        FieldCase{"XBeyondTheLargestFrame", "4098. 2. 1 21 0. 501.", "x (value 6)"},
        FieldCase{"YFarAway", "1. 1e+30 1 21 0. 501.", "y (value 7)"},
        // The extra value shifts the next record: its size reads the dir.
        FieldCase{"OneExtraValue", "1. 2. 1 21 0. 501. 7.", "not a whole number of records"},
        FieldCase{"OneValueMissing", "1. 2. 1 21 0.", "not a whole number of records"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever stands in a store file's place, every reader returns at once.
TEST_F(RouteStoreTest, MissingOrNonRegularFilesGiveNothingWithoutBlocking) {
  // No process writes to this FIFO. A plain open for reading would wait for a writer and hang the
  // test, so the readers have to find out the file type without blocking.
  ASSERT_EQ(::mkfifo(path("fifo.xml").c_str(), 0600), 0);
  {
    // Larger than any store the readers take; sparse, so it costs no disk.
    std::ofstream big(path("big.xml"), std::ios::binary);
    // Seeking to the limit and writing one byte makes the file exactly one byte too large,
    // 67108865.
    big.seekp(static_cast<std::streamoff>(kMaxStoreFileBytes));
    big.put('\n');
  }
  const struct {
    std::string file;
    const char* reason;
  } cases[] = {
      {path("missing.xml"), "cannot be opened (No such file or directory)"},
      {path("fifo.xml"), "not a regular file (a FIFO)"},
      {dir_.string(), "not a regular file (a directory)"},
      {"/dev/zero", "not a regular file (a character device)"},
      {path("big.xml"), "larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    // One string per reader, so a reader that sets no reason cannot pass on the text left by
    // another.
    std::string keypointsError, descriptorsError, countError, routeError;
    EXPECT_FALSE(readSegmentKeypoints(c.file, 0, &keypointsError).has_value()) << c.file;
    EXPECT_FALSE(readSegmentDescriptors(c.file, 0, &descriptorsError).has_value()) << c.file;
    EXPECT_FALSE(readSegmentCount(c.file, &countError).has_value()) << c.file;
    EXPECT_FALSE(readRouteKeypoints(c.file, 1, &routeError).has_value()) << c.file;
    for (const std::string& error : {keypointsError, descriptorsError, countError, routeError})
      EXPECT_THAT(error, HasSubstr(c.file + " cannot be used: it")) << c.file;
    EXPECT_THAT(countError, HasSubstr(c.reason));
  }
}

TEST_F(RouteStoreTest, InputsThatOnceCrashedTheReadersAreRejected) {
  // Inputs found by fuzz_route_store; each crashed a reader before the
  // syntax check stood in front of the parser.
  const fs::path regressions =
      testdata::projectSourceDir() / "waymark/route/testdata/storage_syntax_fuzz";
  // Counted so that the test cannot pass on a directory without inputs, where the loop body would
  // not run at all.
  int files = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(regressions)) {
    const std::string file = entry.path().string();
    EXPECT_NO_THROW({
      for (int s : {0, 1}) {
        EXPECT_FALSE(readSegmentKeypoints(file, s).has_value()) << file;
        EXPECT_FALSE(readSegmentDescriptors(file, s).has_value()) << file;
      }
      EXPECT_FALSE(readSegmentCount(file).has_value()) << file;
    });
    ++files;
  }
  EXPECT_GT(files, 0) << "no regression inputs in " << regressions;
}

struct CountCase {
  const char* name;
  std::string content;
  // nullopt means refused. A missing key is not a refusal: it gives 0, the same as a stored zero.
  std::optional<int> count;
};

void PrintTo(const CountCase& c, std::ostream* os) {
  *os << c.name;
}

class SegmentCount : public RouteStoreTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(SegmentCount, ReadsTheTopLevelInt) {
  std::optional<int> got;
  std::string error;
  EXPECT_NO_THROW(got = readSegmentCount(writeFile("segNum.xml", GetParam().content), &error));
  EXPECT_EQ(got, GetParam().count);
  // The reason must be set exactly when there is no value; a missing key that reads as 0 must
  // therefore leave it empty.
  EXPECT_EQ(error.empty(), got.has_value()) << error;
}

// A real is taken only when it is whole: "3." gives 3, while 10.7 is refused instead of being
// rounded. 1e20 is whole but outside the int range. A negative count is returned as stored, so
// callers must check the sign themselves.
INSTANTIATE_TEST_SUITE_P(
    Files, SegmentCount,
    ::testing::Values(
        CountCase{"Ten", storage("<segmentNum>10</segmentNum>"), 10},
        CountCase{"Zero", storage("<segmentNum>0</segmentNum>"), 0},
        CountCase{"Negative", storage("<segmentNum>-4</segmentNum>"), -4},
        CountCase{"MissingKeyReadsZero", storage("<other>5</other>"), 0},
        CountCase{"EmptyStorageReadsZero", storage(""), 0},
        CountCase{"WholeReal", storage("<segmentNum>3.</segmentNum>"), 3},
        CountCase{"RealIsRefused", storage("<segmentNum>10.7</segmentNum>"), std::nullopt},
        CountCase{"IntMax", storage("<segmentNum>2147483647</segmentNum>"), 2147483647},
        CountCase{"Text", storage("<segmentNum>three</segmentNum>"), std::nullopt},
        CountCase{"EmptyValue", storage("<segmentNum></segmentNum>"), std::nullopt},
        CountCase{"Sequence", storage("<segmentNum>1 2</segmentNum>"), std::nullopt},
        CountCase{"Huge", storage("<segmentNum>1e20</segmentNum>"), std::nullopt},
        CountCase{"Malformed", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<segm", std::nullopt},
        CountCase{"NotXml", "segmentNum 3", std::nullopt},
        CountCase{"YamlStorage", "%YAML:1.0\n---\nsegmentNum: 3\n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the whole route at once --------------------------------------------

TEST_F(RouteStoreTest, WholeRouteReadsEverySegmentInOneGo) {
  std::vector<std::vector<Feature>> segments;
  for (int s = 0; s < 4; ++s) {
    segments.emplace_back();
    // Gives 0, 2, 4 and 6 features, so the route begins with an empty segment and no two segments
    // have the same size.
    for (int k = 0; k < 2 * s; ++k) segments.back().push_back(makeFeature(s, k, k));
  }
  writeRoute(path("k.xml"), path("d.xml"), path("n.xml"), segments);
  std::string error;
  const auto keypoints = readRouteKeypoints(path("k.xml"), 4, &error);
  const auto descriptors = readRouteDescriptors(path("d.xml"), 4, &error);
  ASSERT_TRUE(keypoints && descriptors) << error;
  ASSERT_EQ(keypoints->size(), 4u);
  ASSERT_EQ(descriptors->size(), 4u);
  for (std::size_t s = 0; s < 4; ++s) {
    ASSERT_EQ((*keypoints)[s].size(), segments[s].size());
    ASSERT_EQ((*descriptors)[s].rows, static_cast<int>(segments[s].size()));
    for (std::size_t k = 0; k < segments[s].size(); ++k) {
      expectSameRecord((*keypoints)[s][k], segments[s][k].record, "segment " + std::to_string(s));
      // One value per row is enough here: it is s * 1000 + k, which tells both the segment and the
      // row. The other 63 are compared in the round-trip tests.
      EXPECT_EQ((*descriptors)[s].at<float>(static_cast<int>(k), 0), segments[s][k].descriptor[0]);
    }
  }
}

// The segment count must name exactly the stored segments: a count beyond
// them (even 2147483647), below them, or a node that belongs to no segment
// of the count, is refused before the route is used.
TEST_F(RouteStoreTest, WholeRouteMustMatchTheSegmentCount) {
  const std::string two = segment0("1 1 1 1 1 1") + "";
  const std::string twoSegments =
      storage("<segment0000>1 1 1 1 1 1</segment0000><segment0001></segment0001>");
  // The count alone does not decide: two nodes and a count of 2 are still refused when one of them
  // is segment0002, as segment 1 would then be missing. With 2147483647, a reader that sized its
  // result before comparing would ask for a vector per claimed segment.
  const struct {
    const char* name;
    std::string content;
    int segments;
    const char* reason;  // nullptr: read
  } cases[] = {
      {"exact", twoSegments, 2, nullptr},
      {"stored in another order",
       storage("<segment0001></segment0001><segment0000>1 1 1 1 1 1</segment0000>"), 2, nullptr},
      {"count beyond the stored segments", twoSegments, 11, "holds 2 segments, not the 11"},
      {"largest int as count", twoSegments, 2147483647, "not the 2147483647"},
      {"count below the stored segments", twoSegments, 1, "holds 2 segments, not the 1"},
      {"zero segments", storage(""), 0, nullptr},
      {"node of no segment",
       storage("<segment0000>1 1 1 1 1 1</segment0000><unused>1 2 3</unused>"), 2,
       "node unused, which is not one of the 2 segments"},
      {"segment numbered beyond the count",
       storage("<segment0000></segment0000><segment0002></segment0002>"), 2, "node segment0002"},
      {"segment name of another pattern",
       storage("<segment0000></segment0000><segment1></segment1>"), 2, "node segment1"},
      {"a bad record in the last segment",
       storage("<segment0000></segment0000><segment0001>1 1 5 1 1 1</segment0001>"), 2,
       "laplacian"},
  };
  for (const auto& c : cases) {
    const std::string file = writeFile("k.xml", c.content);
    std::string error;
    const auto keypoints = readRouteKeypoints(file, c.segments, &error);
    if (c.reason == nullptr) {
      ASSERT_TRUE(keypoints.has_value()) << c.name << ": " << error;
      // For the empty storage with zero segments this expects an empty vector, which is a route
      // that was read and not a failure.
      EXPECT_EQ(keypoints->size(), static_cast<std::size_t>(c.segments)) << c.name;
    } else {
      EXPECT_FALSE(keypoints.has_value()) << c.name;
      EXPECT_THAT(error, HasSubstr(c.reason)) << c.name;
    }
  }
}

// ---- milestone images -----------------------------------------------------

std::string encodedJpeg(cv::Size size) {
  // Flat content keeps the file small; the reader's decision depends on the header, not on the
  // pixels.
  cv::Mat grey(size, CV_8UC1, cv::Scalar(90));
  std::vector<uchar> bytes;
  cv::imencode(".jpg", grey, bytes);
  return std::string(bytes.begin(), bytes.end());
}

// The header of a small JPEG made to claim another size (the data is that of
// the small image: the reader must decide without decoding).
std::string claimingSize(std::string jpeg, int width, int height) {
  // Starts behind the two-byte start marker. The bound keeps jpeg[k + 8], the last byte changed
  // below, inside the string.
  for (std::size_t k = 2; k + 9 < jpeg.size(); ++k) {
    if (static_cast<unsigned char>(jpeg[k]) == 0xFF &&
        static_cast<unsigned char>(jpeg[k + 1]) == 0xC0) {
      // In a baseline frame header the marker is followed by a two-byte length and one byte of
      // precision, then height and width, high byte first. 32000 becomes the bytes 125 and 0,
      // since 125 * 256 = 32000.
      jpeg[k + 5] = static_cast<char>(height >> 8);
      jpeg[k + 6] = static_cast<char>(height & 0xFF);
      jpeg[k + 7] = static_cast<char>(width >> 8);
      jpeg[k + 8] = static_cast<char>(width & 0xFF);
      return jpeg;
    }
  }
  // Reached when the encoder wrote no such header. The test is marked as failed, because the
  // unchanged image would not exercise the size check.
  ADD_FAILURE() << "no baseline frame header";
  return jpeg;
}

TEST_F(RouteStoreTest, MilestoneIsCheckedByItsHeaderBeforeDecoding) {
  const cv::Size frame(64, 48);
  ASSERT_EQ(::mkfifo(path("fifo.JPG").c_str(), 0600), 0);
  std::vector<uchar> png;
  cv::imencode(".png", cv::Mat(frame, CV_8UC1, cv::Scalar(1)), png);
  // The PNG has the right size and the .JPG extension, so only a look at its bytes can refuse it.
  // The 32000 x 32000 claim would take about 3 GB if it were decoded to three channels before the
  // check.
  const struct {
    const char* name;
    std::string file;
    const char* reason;  // nullptr: read
  } cases[] = {
      {"frame size", writeFile("good.JPG", encodedJpeg(frame)), nullptr},
      {"other size", writeFile("small.JPG", encodedJpeg({32, 48})), "is 32 x 48, not 64 x 48"},
      {"claims 32000 x 32000",
       writeFile("huge.JPG", claimingSize(encodedJpeg(frame), 32000, 32000)), "is 32000 x 32000"},
      {"a PNG", writeFile("png.JPG", std::string(png.begin(), png.end())), "not a JPEG"},
      {"header cut short", writeFile("cut.JPG", encodedJpeg(frame).substr(0, 30)), "not a JPEG"},
      {"a FIFO", path("fifo.JPG"), "not a regular file (a FIFO)"},
      {"missing", path("missing.JPG"), "cannot be opened"},
  };
  for (const auto& c : cases) {
    std::string error;
    const std::optional<std::string> bytes = readMilestoneFile(c.file, frame, &error);
    if (c.reason == nullptr) {
      ASSERT_TRUE(bytes.has_value()) << c.name << ": " << error;
      const cv::Mat image = decodeMilestone(*bytes);
      EXPECT_EQ(image.size(), frame);
      // The stored image is grey; decoding has to expand it to three channels.
      EXPECT_EQ(image.type(), CV_8UC3);
    } else {
      EXPECT_FALSE(bytes.has_value()) << c.name;
      EXPECT_THAT(error, HasSubstr("milestone image " + c.file + " cannot be used: ")) << c.name;
      EXPECT_THAT(error, HasSubstr(c.reason)) << c.name;
    }
  }
  // Bytes that are no image give an empty matrix, which callers can test for, and no exception.
  EXPECT_TRUE(decodeMilestone("not an image").empty());
}

// The route held by a replay costs at most 2 MB per 1000 features, milestone
// images included: the parsed file storages are not kept, and the images are
// held as the JPEGs they are stored as, not decoded.
TEST_F(RouteStoreTest, StoredRouteHoldsAtMostTwoMegabytesPerThousandFeatures) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator does not report the bytes in use";
#else
  constexpr int kSegments = 10, kFeaturesPerSegment = 100;
  RoutePaths paths{path("keyPoints.xml"), path("descriptors.xml"), path("segNum.xml"),
                   path("MilePointImgs")};
  // Saving an image does not create its directory; without this line the saves below would return
  // false.
  fs::create_directories(paths.milestoneDir);
  std::vector<std::vector<Feature>> segments(kSegments);
  for (int s = 0; s < kSegments; ++s) {
    for (int k = 0; k < kFeaturesPerSegment; ++k) segments[s].push_back(makeFeature(s, k, k));
    // A camera-like frame: smooth shading with some blocks on it.
    cv::Mat milestone(480, 640, CV_8UC1);
    // The JPEG bytes count towards the measured total, so the picture has to compress about as
    // well as a real frame; random noise would give far larger files. The segment number moves the
    // blocks, so the frames differ.
    for (int y = 0; y < milestone.rows; ++y)
      for (int x = 0; x < milestone.cols; ++x)
        milestone.at<uchar>(y, x) =
            static_cast<uchar>(x / 4 + y / 6 + (((x / 16 + y / 16 + s) % 5 == 0) ? 60 : 0));
    ASSERT_TRUE(saveMilestoneImage(paths.milestone(s), milestone));
  }
  writeRoute(paths.keyPoints, paths.descriptors, paths.segNum, segments);

  StoredRoute route;
  std::string error;
  // Taken after `route` and `error` exist and just before the read. The difference then shows what
  // the read leaves allocated, while memory it frees again, such as the parsed trees, drops out.
  const std::size_t before = mallinfo2().uordblks;
  ASSERT_EQ(readStoredRoute(paths, kSegments, {640, 480}, route, error), RouteReadFailure::None)
      << error;
  const std::size_t held = mallinfo2().uordblks - before;
  // Puts the measured figure in the test report, so growth can be seen before the limit is
  // reached.
  RecordProperty("held_bytes", std::to_string(held));
  // The limit is 2097152 bytes for 1000 features. The 64 floats of a descriptor take 256 bytes,
  // about 256 KB in total, whereas one decoded frame takes 640 * 480 * 3 = 921600 bytes, so
  // keeping ten decoded images would exceed it several times over.
  EXPECT_LE(held, std::size_t{2} << 20)
      << held << " bytes held for " << kSegments * kFeaturesPerSegment << " features";
  ASSERT_EQ(route.segments.size(), static_cast<std::size_t>(kSegments));
  for (int s = 0; s < kSegments; ++s) {
    EXPECT_EQ(route.segments[s].size(), static_cast<std::size_t>(kFeaturesPerSegment));
    // An unusable image does not make readStoredRoute fail; it only leaves a reason here, so the
    // result None above does not prove that the images were read.
    EXPECT_TRUE(route.milestoneErrors[s].empty()) << route.milestoneErrors[s];
    EXPECT_EQ(decodeMilestone(route.milestones[s]).size(), cv::Size(640, 480));
  }
#endif
}

}  // namespace
}  // namespace waymark
