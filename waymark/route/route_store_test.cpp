#include "waymark/route/route_store.hpp"

#include "testing/test_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <unistd.h>
#include <cfloat>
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
    dir_ = fs::temp_directory_path() / ("route_store_" + std::to_string(::getpid()) + "_" +
                                        info->test_suite_name() + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string writeFile(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }

  static std::string readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

// One stored feature: its record and descriptor, and the comment number.
struct Feature {
  SurfPoint record;
  std::vector<float> descriptor;
  int n;
};

// Feature k of segment s with awkward float values that must survive the
// widening to double and back, and k and s encoded so that a mix-up shows.
Feature makeFeature(int s, int k, int n) {
  static const float awkward[] = {FLT_MIN,  FLT_MAX,     -FLT_MAX, 1.0f / 3.0f, 1e-45f,
                                  -1e-40f,  16777217.0f, 0.1f,     -2.5f,       3.14159265f,
                                  123.456f, FLT_EPSILON, 1e30f,    -7e-20f};
  Feature f;
  f.record.pt = {static_cast<float>(s * 1000 + k) + 0.1f, 479.9f - static_cast<float>(k)};
  f.record.laplacian = (k % 2 == 0) ? 1 : -1;
  f.record.size = std::numeric_limits<int>::max() - k;
  f.record.dir = awkward[k % 14];
  f.record.hessian = awkward[(k + 5) % 14];
  for (int j = 0; j < kDescriptorLength; ++j)
    f.descriptor.push_back(j == 0 ? static_cast<float>(s * 1000 + k)
                                  : awkward[(j + k) % 14] / 7.0f);
  f.n = n;
  return f;
}

bool sameBits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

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
  ASSERT_TRUE(writer.open(kp, desc));
  for (std::size_t s = 0; s < segments.size(); ++s) {
    writer.beginSegment(static_cast<int>(s));
    for (const Feature& f : segments[s])
      writer.storeFeature(f.record, f.descriptor.data(), kDescriptorLength, f.n);
    writer.endSegment();
  }
  ASSERT_TRUE(writeSegmentCount(segNum, static_cast<int>(segments.size())));
  writer.release();
}

void expectSegmentReadsBack(const std::string& kp, const std::string& desc, int s,
                            const std::vector<Feature>& want) {
  const auto keypoints = readSegmentKeypoints(kp, s);
  const auto descriptors = readSegmentDescriptors(desc, s);
  ASSERT_TRUE(keypoints.has_value()) << "segment " << s;
  ASSERT_TRUE(descriptors.has_value()) << "segment " << s;
  ASSERT_EQ(keypoints->size(), want.size()) << "segment " << s;
  ASSERT_EQ(descriptors->rows, static_cast<int>(want.size())) << "segment " << s;
  ASSERT_EQ(descriptors->cols, kDescriptorLength);
  ASSERT_EQ(descriptors->type(), CV_32F);
  for (std::size_t k = 0; k < want.size(); ++k) {
    const std::string where = "segment " + std::to_string(s) + " feature " + std::to_string(k);
    expectSameRecord((*keypoints)[k], want[k].record, where);
    const float* row = descriptors->ptr<float>(static_cast<int>(k));
    for (int j = 0; j < kDescriptorLength; ++j)
      ASSERT_TRUE(sameBits(row[j], want[k].descriptor[j])) << where << " value " << j;
  }
}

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
  EXPECT_EQ(readSegmentCount(segNum), 3);
  // Reading is stateless: the same segment again, after another one.
  expectSegmentReadsBack(kp, desc, 0, segments[0]);
  // An index beyond the stored segments.
  EXPECT_FALSE(readSegmentKeypoints(kp, 3).has_value());
  EXPECT_FALSE(readSegmentDescriptors(desc, 3).has_value());
}

TEST_F(RouteStoreTest, WritesTheNodeTreeWithCommentsOnTheirOwnLines) {
  writeRoute(path("k.xml"), path("d.xml"), path("n.xml"),
             {{makeFeature(0, 0, 0), makeFeature(0, 1, 12)}, {}});
  const std::string keypoints = readFile(path("k.xml"));
  const std::string descriptors = readFile(path("d.xml"));
  EXPECT_THAT(keypoints, HasSubstr("<segment0000>\n  <!-- KeyPoint 000000 -->\n  "));
  EXPECT_THAT(keypoints, HasSubstr("\n  <!-- KeyPoint 000012 -->\n  "));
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
  EXPECT_FALSE(node.type() & cv::FileNode::FLOW);
  ASSERT_EQ(node.size(), 12u);
  const int types[] = {cv::FileNode::REAL, cv::FileNode::REAL, cv::FileNode::INT,
                       cv::FileNode::INT,  cv::FileNode::REAL, cv::FileNode::REAL};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(node[i].type(), types[i % 6]) << "value " << i;
  cv::FileStorage descStorage(path("d.xml"), cv::FileStorage::READ);
  EXPECT_EQ(descStorage["segment0000"].size(), 128u);
  for (const cv::FileNode& value : descStorage["segment0000"]) EXPECT_TRUE(value.isReal());
}

TEST_F(RouteStoreTest, OneAndTenSegments) {
  for (int count : {1, 10}) {
    std::vector<std::vector<Feature>> segments;
    for (int s = 0; s < count; ++s) {
      segments.emplace_back();
      for (int k = 0; k < s + 1; ++k) segments.back().push_back(makeFeature(s, k, k));
    }
    const std::string prefix = std::to_string(count);
    writeRoute(path(prefix + "k.xml"), path(prefix + "d.xml"), path(prefix + "n.xml"), segments);
    EXPECT_EQ(readSegmentCount(path(prefix + "n.xml")), count);
    for (int s = 0; s < count; ++s)
      expectSegmentReadsBack(path(prefix + "k.xml"), path(prefix + "d.xml"), s, segments[s]);
    EXPECT_FALSE(readSegmentKeypoints(path(prefix + "k.xml"), count).has_value());
  }
}

TEST_F(RouteStoreTest, ReadsAStoreWrittenByTheOldCApi) {
  // Written out by hand as OpenCV's C file-storage functions write it: reals
  // as %.16e or "640.", ints plain, lines wrapped, comment numbers repeated.
  const fs::path data = testdata::projectSourceDir() / "waymark/route/testdata";
  const std::string kp = (data / "c_api_keyPoints.xml").string();
  const std::string desc = (data / "c_api_descriptors.xml").string();
  const auto descriptorOf = [](int feature) {
    std::vector<float> d;
    for (int j = 0; j < kDescriptorLength; ++j)
      d.push_back(static_cast<float>(feature * 64 + j) * 0.1f);
    return d;
  };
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
  expectSegmentReadsBack(path("k.xml"), path("d.xml"), 0, {makeFeature(0, 0, 0)});
}

TEST_F(RouteStoreTest, MovedWriterKeepsWritingToTheSameFiles) {
  RouteWriter first;
  ASSERT_TRUE(first.open(path("k.xml"), path("d.xml")));
  first.beginSegment(0);
  RouteWriter second = std::move(first);
  first.release();  // the moved-from writer holds nothing to complete
  const Feature f = makeFeature(0, 0, 0);
  second.storeFeature(f.record, f.descriptor.data(), kDescriptorLength, 0);
  second.endSegment();
  second.release();
  expectSegmentReadsBack(path("k.xml"), path("d.xml"), 0, {f});
}

TEST_F(RouteStoreTest, WriterStepsFailWithoutThrowingWhereFilesCannotBeWritten) {
  const std::string missingDir = path("no/such/dir/");
  RouteWriter writer;
  EXPECT_FALSE(writer.open(missingDir + "k.xml", path("d.xml")));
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
  EXPECT_FALSE(saveMilestoneImage(path("MilePointImg000000.JPG"), cv::Mat()));
}

TEST_F(RouteStoreTest, MilestoneImageIsAGreyJpegOfTheFrameSize) {
  cv::Mat grey(240, 320, CV_8UC1);
  cv::randu(grey, 0, 256);
  grey(cv::Rect(0, 0, 160, 240)).setTo(200);
  const std::string p = milestoneImagePath(dir_.string(), 3);
  ASSERT_TRUE(saveMilestoneImage(p, grey));
  const std::string bytes = readFile(p);
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");  // JPEG, chosen by the .JPG extension
  const cv::Mat colour = cv::imread(p, cv::IMREAD_COLOR);
  EXPECT_EQ(colour.size(), grey.size());
  EXPECT_EQ(colour.channels(), 3);
  EXPECT_NEAR(cv::mean(colour(cv::Rect(10, 10, 100, 200)))[0], 200, 2);
}

// ---- readers on damaged or unusual files --------------------------------

std::string storage(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<opencv_storage>\n" + body + "\n</opencv_storage>\n";
}

std::string values(int count, const std::string& value = "1.5") {
  std::string text;
  for (int i = 0; i < count; ++i) text += " " + value;
  return text;
}

std::string segment0(const std::string& content) {
  return storage("<segment0000>" + content + "</segment0000>");
}

struct DamagedCase {
  const char* name;
  std::string content;
  int keypoints;       // records read, -1: nothing (unusable store)
  int descriptors;     // descriptors read, -1: nothing
  const char* reason;  // part of the message on standard error
};

void PrintTo(const DamagedCase& c, std::ostream* os) {
  *os << c.name;
}

class DamagedStore : public RouteStoreTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedStore, NeverThrowsAndReportsWhyAStoreIsUnusable) {
  const DamagedCase& c = GetParam();
  const std::string file = writeFile("store.xml", c.content);
  for (bool descriptors : {false, true}) {
    const int expected = descriptors ? c.descriptors : c.keypoints;
    ::testing::internal::CaptureStderr();
    int got = -1;
    EXPECT_NO_THROW({
      if (descriptors) {
        const auto read = readSegmentDescriptors(file, 0);
        if (read) {
          EXPECT_EQ(read->cols, kDescriptorLength);
          got = read->rows;
        }
      } else {
        const auto read = readSegmentKeypoints(file, 0);
        if (read) got = static_cast<int>(read->size());
      }
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, expected) << (descriptors ? "descriptors" : "keypoints");
    if (expected < 0) {
      EXPECT_THAT(err, HasSubstr(file)) << (descriptors ? "descriptors" : "keypoints");
      EXPECT_THAT(err, HasSubstr(c.reason)) << (descriptors ? "descriptors" : "keypoints");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedStore,
    ::testing::Values(
        DamagedCase{"IncompleteTailGroupsDropped", segment0(values(6 * 11 + 5)), 11, 1, ""},
        DamagedCase{"SixtyFourValues", segment0(values(64)), 10, 1, ""},
        DamagedCase{"SixtyThreeValues", segment0(values(63)), 10, 0, ""},
        DamagedCase{"EmptyNode", segment0("\n  "), 0, 0, ""},
        DamagedCase{
            "ValuesAfterOtherNodes",
            storage("<segment0001>1 2</segment0001><segment0000>" + values(64) + "</segment0000>"),
            10, 1, ""},
        DamagedCase{"MissingNode", storage("<segment0001>" + values(64) + "</segment0001>"), -1, -1,
                    "no node segment0000"},
        DamagedCase{"NoNodesAtAll", storage(""), -1, -1, "no node segment0000"},
        DamagedCase{"NodeIsAMap", segment0("<x>1.5</x><y>2.5</y>"), -1, -1, "not a sequence"},
        DamagedCase{"NodeIsAScalar", segment0("5"), -1, -1, "not a sequence"},
        DamagedCase{"NodeIsAString", segment0("abc"), -1, -1, "not a sequence"},
        DamagedCase{"StringValue", segment0(values(20) + " abc" + values(43)), -1, -1,
                    "not a number"},
        DamagedCase{"StringInTheDroppedTail", segment0(values(63) + " abc"), -1, -1,
                    "not a number"},
        DamagedCase{"QuotedValue", segment0("\"1.5\"" + values(63)), -1, -1, "expected form"},
        DamagedCase{"NanValue", segment0(values(10) + " nan" + values(53)), -1, -1, "not a number"},
        DamagedCase{"IntBeyondTheIntRange", segment0(values(2) + " 2147483648" + values(3)), -1, -1,
                    "int range"},
        DamagedCase{"IntBelowTheIntRange", segment0(values(2) + " -2147483649" + values(3)), -1, -1,
                    "int range"},
        // Would read as octal 8.
        DamagedCase{"IntWithALeadingZero", segment0(values(2) + " 010" + values(3)), -1, -1,
                    "leading zero"},
        DamagedCase{"HexadecimalValue", segment0(values(2) + " 0x10" + values(3)), -1, -1,
                    "hexadecimal"},
        DamagedCase{"InfiniteValue", segment0(values(3) + " 1e400" + values(60)), -1, -1,
                    "not finite"},
        DamagedCase{"BeyondTheFloatRange", segment0(values(5) + " 1e300" + values(58)), -1, -1,
                    "float range"},
        DamagedCase{"NestedSequences", segment0("<_>1 2</_><_>3 4</_>"), -1, -1, "not a number"},
        DamagedCase{"ValuesAndElementsMixed", segment0("<_>1 2</_>" + values(64)), -1, -1,
                    "values and elements mixed"},
        DamagedCase{"NestedTooDeep", segment0("<a><b><c>1</c></b></a>"), -1, -1, "too deep"},
        DamagedCase{"Attribute",
                    storage("<segment0000 type_id=\"x\">" + values(6) + "</segment0000>"), -1, -1,
                    "expected form"},
        DamagedCase{"LineBreaksInTheHeader",
                    "<?xml version=\r\r\"1.0\"?>\n<opencv_storage>\n</opencv_storage>\n", -1, -1,
                    "expected form"},
        DamagedCase{"Truncated", segment0(values(64)).substr(0, 90), -1, -1, "ends early"},
        DamagedCase{"MismatchedTag", storage("<segment0000>1 2</segment0001>"), -1, -1,
                    "mismatched closing tag"},
        DamagedCase{"TextAfterTheRoot", segment0(values(6)) + "1 2 3", -1, -1, "after the root"},
        DamagedCase{"EmptyFile", "", -1, -1, "it is empty"},
        DamagedCase{"NotXml", "segment0000: [1, 2, 3]\nthis is not a storage\n", -1, -1,
                    "not an XML file storage"},
        DamagedCase{"YamlStorage", "%YAML:1.0\n---\nsegment0000: [1., 2., 1, 3, 4., 5.]\n", -1, -1,
                    "not an XML file storage"},
        DamagedCase{"XmlWithoutHeader", "<opencv_storage><segment0000>1 2</segment0000>", -1, -1,
                    "not an XML file storage"},
        // The library's parser reads out of bounds on NUL bytes.
        DamagedCase{"NulByte", segment0(values(6)).replace(80, 1, 1, '\0'), -1, -1,
                    "control characters"},
        DamagedCase{"ControlCharacter", segment0(values(6) + "\x01"), -1, -1,
                    "control characters"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouteStoreTest, IntFieldsOutOfRangeOrNotNumbersMakeTheKeypointsUnusable) {
  // laplacian and size are ints; a real there rounds as the old reader did.
  const std::string rounded = writeFile("a.xml", segment0("1.5 2.5 2.5 3.5 4.5 5.5"));
  const auto keypoints = readSegmentKeypoints(rounded, 0);
  ASSERT_TRUE(keypoints.has_value());
  EXPECT_EQ((*keypoints)[0].laplacian, 2);
  EXPECT_EQ((*keypoints)[0].size, 4);
  // The extremes of the int range are values like any other.
  const auto extremes =
      readSegmentKeypoints(writeFile("c.xml", segment0("1 2 -2147483648 +2147483647 4 5")), 0);
  ASSERT_TRUE(extremes.has_value());
  EXPECT_EQ((*extremes)[0].laplacian, std::numeric_limits<int>::min());
  EXPECT_EQ((*extremes)[0].size, std::numeric_limits<int>::max());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(readSegmentKeypoints(writeFile("b.xml", segment0("1 2 1 3e9 4 5")), 0));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("int range"));
}

TEST_F(RouteStoreTest, MissingFileGivesNothing) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(readSegmentKeypoints(path("missing.xml"), 0).has_value());
  EXPECT_FALSE(readSegmentDescriptors(path("missing.xml"), 0).has_value());
  EXPECT_FALSE(readSegmentCount(path("missing.xml")).has_value());
  EXPECT_FALSE(readSegmentKeypoints(dir_.string(), 0).has_value());  // a directory
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("cannot be opened"));
}

TEST_F(RouteStoreTest, InputsThatOnceCrashedTheReadersAreRejected) {
  // Inputs found by fuzz_route_store; each crashed a reader before the fix.
  const fs::path regressions =
      testdata::projectSourceDir() / "waymark/route/testdata/fuzz_regressions";
  int files = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(regressions)) {
    const std::string file = entry.path().string();
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW({
      for (int s : {0, 1}) {
        EXPECT_FALSE(readSegmentKeypoints(file, s).has_value()) << file;
        EXPECT_FALSE(readSegmentDescriptors(file, s).has_value()) << file;
      }
      EXPECT_FALSE(readSegmentCount(file).has_value()) << file;
    });
    ::testing::internal::GetCapturedStderr();
    ++files;
  }
  EXPECT_GT(files, 0) << "no regression inputs in " << regressions;
}

TEST_F(RouteStoreTest, AControlCharacterAnywhereMakesTheFileUnusable) {
  const std::string good = storage("<segmentNum>3</segmentNum>");
  ASSERT_EQ(readSegmentCount(writeFile("good.xml", good)), 3);
  // Tab, line feed and carriage return are white space; the other bytes below
  // 0x20 are refused at any position (the parser must never see them).
  for (const char bad : {'\0', '\x01', '\x1f', '\x0b'}) {
    for (std::size_t at = 0; at < good.size(); ++at) {
      std::string text = good;
      text[at] = bad;
      ::testing::internal::CaptureStderr();
      const auto count = readSegmentCount(writeFile("bad.xml", text));
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_FALSE(count.has_value()) << "byte " << int(bad) << " at " << at;
      EXPECT_THAT(err, HasSubstr("bad.xml cannot be used")) << "byte " << int(bad) << " at " << at;
    }
  }
  std::string spaced = good;
  spaced.replace(spaced.find("3<"), 1, "\t3\r\n");
  EXPECT_EQ(readSegmentCount(writeFile("spaced.xml", spaced)), 3);
}

struct CountCase {
  const char* name;
  std::string content;
  std::optional<int> count;
};

void PrintTo(const CountCase& c, std::ostream* os) {
  *os << c.name;
}

class SegmentCount : public RouteStoreTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(SegmentCount, ReadsTheTopLevelInt) {
  ::testing::internal::CaptureStderr();
  std::optional<int> got;
  EXPECT_NO_THROW(got = readSegmentCount(writeFile("segNum.xml", GetParam().content)));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SegmentCount,
    ::testing::Values(CountCase{"Ten", storage("<segmentNum>10</segmentNum>"), 10},
                      CountCase{"Zero", storage("<segmentNum>0</segmentNum>"), 0},
                      CountCase{"Negative", storage("<segmentNum>-4</segmentNum>"), -4},
                      CountCase{"MissingKeyReadsZero", storage("<other>5</other>"), 0},
                      CountCase{"EmptyStorageReadsZero", storage(""), 0},
                      CountCase{"RealRoundsHalfToEven", storage("<segmentNum>2.5</segmentNum>"), 2},
                      CountCase{"Text", storage("<segmentNum>three</segmentNum>"), std::nullopt},
                      CountCase{"EmptyValue", storage("<segmentNum></segmentNum>"), std::nullopt},
                      CountCase{"Sequence", storage("<segmentNum>1 2</segmentNum>"), std::nullopt},
                      CountCase{"Huge", storage("<segmentNum>1e20</segmentNum>"), std::nullopt},
                      CountCase{"Malformed", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<segm",
                                std::nullopt},
                      CountCase{"NotXml", "segmentNum 3", std::nullopt},
                      CountCase{"YamlStorage", "%YAML:1.0\n---\nsegmentNum: 3\n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace waymark
