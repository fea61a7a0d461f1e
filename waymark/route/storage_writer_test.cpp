#include "waymark/route/storage_writer.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <unistd.h>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace waymark {
namespace {

namespace fs = std::filesystem;

// One step of a file's writing, done alike on both writers.
struct Begin {
  std::string name;
};
struct End {};
struct Comment {
  std::string text;
};
using Step = std::variant<Begin, End, Comment, int, double>;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class StorageWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("storage_writer_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The text cv::FileStorage writes for `steps`.
  std::string libraryText(const std::vector<Step>& steps) const {
    const fs::path path = dir_ / "library.xml";
    cv::FileStorage storage(path.string(), cv::FileStorage::WRITE);
    const cv::String unnamed;
    for (const Step& step : steps) {
      if (const auto* begin = std::get_if<Begin>(&step))
        storage.startWriteStruct(begin->name, cv::FileNode::SEQ);
      else if (std::holds_alternative<End>(step))
        storage.endWriteStruct();
      else if (const auto* comment = std::get_if<Comment>(&step))
        storage.writeComment(comment->text, false);
      else if (const auto* number = std::get_if<int>(&step))
        storage.write(unnamed, *number);
      else
        storage.write(unnamed, std::get<double>(step));
    }
    storage.release();
    return readFile(path);
  }

  // The text StorageWriter writes for `steps`.
  std::string ownText(const std::vector<Step>& steps) const {
    const fs::path path = dir_ / "own.xml";
    StorageWriter writer;
    EXPECT_TRUE(writer.open(path.string()));
    for (const Step& step : steps) {
      if (const auto* begin = std::get_if<Begin>(&step))
        writer.beginSequence(begin->name);
      else if (std::holds_alternative<End>(step))
        writer.endSequence();
      else if (const auto* comment = std::get_if<Comment>(&step))
        writer.comment(comment->text);
      else if (const auto* number = std::get_if<int>(&step))
        writer.writeInt(*number);
      else
        writer.writeReal(std::get<double>(step));
    }
    EXPECT_TRUE(writer.close());
    return readFile(path);
  }

  // Both texts must be the same bytes; on a difference the first differing
  // line is shown.
  void expectSameText(const std::vector<Step>& steps, const std::string& what) const {
    const std::string library = libraryText(steps);
    const std::string own = ownText(steps);
    if (library == own) return;
    std::istringstream a(library), b(own);
    std::string lineA, lineB;
    int line = 1;
    while (std::getline(a, lineA) && std::getline(b, lineB) && lineA == lineB) ++line;
    ADD_FAILURE() << what << ": the texts differ first at line " << line << "\n  library: " << lineA
                  << "\n  own:     " << lineB << "\n(" << library.size() << " and " << own.size()
                  << " bytes)";
  }

  fs::path dir_;
};

// Values of every kind the formatting tells apart: whole numbers in and just
// out of the int range, -0.0, reals that print with and without rounding,
// the float extremes and subnormals, infinities and NaNs of both signs.
std::vector<double> awkwardReals() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {0.0,
          -0.0,
          1.0,
          -1.0,
          32.0,
          50000.0,
          1e9,
          2147483647.0,
          2147483648.0,
          -2147483648.0,
          -2147483649.0,
          2147483646.5,
          -2147483647.5,
          3e9,
          1e10,
          1e300,
          -1e-300,
          0.5,
          -2.5,
          4.5,
          0.1,
          1.0 / 3.0,
          static_cast<double>(0.1f),
          static_cast<double>(1.0f / 3.0f),
          static_cast<double>(3.14159265f),
          static_cast<double>(FLT_MAX),
          -static_cast<double>(FLT_MAX),
          static_cast<double>(FLT_MIN),
          static_cast<double>(FLT_EPSILON),
          static_cast<double>(1e-45f),
          static_cast<double>(-1e-40f),
          static_cast<double>(16777217.0f),
          DBL_MAX,
          DBL_MIN,
          5e-324,
          9.999999999999999e22,
          1e23,
          123456.789,
          inf,
          -inf,
          nan,
          -nan};
}

TEST_F(StorageWriterTest, NumbersOfEveryKindAreWrittenAsTheLibraryWritesThem) {
  std::vector<Step> steps{Begin{"segment0000"}};
  for (const double value : awkwardReals()) steps.emplace_back(value);
  for (const int value : {0, 1, -1, 7, -42, 128, INT_MAX, INT_MIN}) steps.emplace_back(value);
  steps.emplace_back(End{});
  expectSameText(steps, "awkward values");

  for (const double value : awkwardReals()) {
    char own[kMaxRealText];
    const std::string text(own, static_cast<std::size_t>(formatStorageReal(value, own)));
    const std::string library = libraryText({Begin{"s"}, value, End{}});
    EXPECT_NE(library.find("<s>\n  " + text + "</s>\n"), std::string::npos)
        << "value " << value << " written as " << text << "\n"
        << library;
  }
}

// The text the file storage gives a real, by its rule with printf.
std::string printfText(double value) {
  char text[64];
  if (std::isnan(value))
    std::snprintf(text, sizeof text, ".Nan");
  else if (std::isinf(value))
    std::snprintf(text, sizeof text, value < 0 ? "-.Inf" : ".Inf");
  else if (value >= INT_MIN && value <= INT_MAX && value == std::trunc(value))
    std::snprintf(text, sizeof text, "%d.", static_cast<int>(value));
  else
    std::snprintf(text, sizeof text, "%.16e", value);
  return text;
}

std::string ownText(double value) {
  char text[kMaxRealText];
  return std::string(text, static_cast<std::size_t>(formatStorageReal(value, text)));
}

// Floats take a path of their own (exact integer digits instead of to_chars)
// where their digits fit in 128 bits: every exponent, subnormals included,
// with the extreme and random mantissas, both signs; and halfway cases, whose
// 18th digit is the last one (a 5) and which round to the even 17th digit.
TEST(StorageReal, FloatsOfEveryExponentAreFormattedAsPrintfFormatsThem) {
  std::mt19937 random(5);
  for (std::uint32_t exponent = 0; exponent < 255; ++exponent) {
    std::vector<std::uint32_t> mantissas = {0, 1, 2, 3, 0x400000, 0x400001, 0x7FFFFE, 0x7FFFFF};
    for (int k = 0; k < 40; ++k) mantissas.push_back(random() & 0x7FFFFFu);
    for (const std::uint32_t mantissa : mantissas) {
      for (const std::uint32_t sign : {0u, 1u}) {
        const std::uint32_t bits = sign << 31 | exponent << 23 | mantissa;
        float f;
        std::memcpy(&f, &bits, sizeof f);
        const double value = static_cast<double>(f);
        ASSERT_EQ(ownText(value), printfText(value)) << "float bits " << std::hex << bits;
      }
    }
  }
  struct Tie {
    float value;
    const char* text;
  };
  const Tie ties[] = {
      {256.0000305175781f, "2.5600003051757812e+02"},   // ...78125: down to the even 2
      {256.0000915527344f, "2.5600009155273438e+02"},   // ...34375: up to the even 8
      {1023.9999389648438f, "1.0239999389648438e+03"},  // ...84375
      {-511.9999694824219f, "-5.1199996948242188e+02"},
  };
  for (const Tie& tie : ties) {
    EXPECT_EQ(ownText(static_cast<double>(tie.value)), tie.text);
    EXPECT_EQ(printfText(static_cast<double>(tie.value)), tie.text);
  }
}

// Widened floats (what the route files hold) of random bit patterns, every
// exponent, and random doubles, in one long sequence: the digits of every one
// and the line breaks between them must match.
TEST_F(StorageWriterTest, RandomFloatsAndDoublesAreWrittenAsTheLibraryWritesThem) {
  std::mt19937_64 random(20261221);
  std::vector<Step> steps{Begin{"segment0000"}};
  for (int k = 0; k < 100000; ++k) {
    const std::uint32_t bits = static_cast<std::uint32_t>(random());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    steps.emplace_back(static_cast<double>(f));
  }
  steps.emplace_back(End{});
  steps.emplace_back(Begin{"segment0001"});
  for (int k = 0; k < 20000; ++k) {
    const std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    steps.emplace_back(d);
    // Descriptor-like values, mostly small, sometimes whole.
    steps.emplace_back(std::ldexp(static_cast<double>(random() % 2000000) - 1e6, -20));
  }
  steps.emplace_back(End{});
  expectSameText(steps, "random values");
}

// The layout: start and end tags, comments on lines of their own, values
// wrapped before column 72, whatever the mix of widths.
TEST_F(StorageWriterTest, LayoutIsTheLibrarysForEveryMixOfStepsAndWidths) {
  const double wide = -1.2345678901234567e-03;   // 23 characters
  const double medium = 1.2345678901234567e-03;  // 22
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"no sequence", {}},
      {"empty sequence", {Begin{"segment0000"}, End{}}},
      {"sequences one after another, one empty",
       {Begin{"segment0000"}, 1, End{}, Begin{"segment0001"}, End{}, Begin{"segment0002"}, 2.5,
        End{}}},
      {"comments only", {Begin{"segment0000"}, Comment{"KeyPoint 000000"}, Comment{"two"}, End{}}},
      {"comment between values", {Begin{"segment0000"}, 1, Comment{"Descriptor 000001"}, 2, End{}}},
      {"three medium values fill a line exactly to its end",
       {Begin{"s"}, medium, medium, medium, End{}}},
      {"three wide values do not fit a line", {Begin{"s"}, wide, wide, wide, End{}}},
      {"end tag after a full line", {Begin{"s"}, medium, medium, medium, 1, End{}}},
      {"keypoint record",
       {Begin{"segment0003"}, Comment{"KeyPoint 000017"}, 35.772769927978516, 115.76871490478516,
        -1, 32, 187.20503234863281, 50070.16796875, End{}}},
  };
  for (const Case& c : cases) expectSameText(c.steps, c.name);

  // Random mixes of short and long numbers and comments, so that every line
  // length near the wrap column occurs.
  std::mt19937 random(7);
  std::vector<Step> steps;
  for (int s = 0; s < 40; ++s) {
    steps.emplace_back(Begin{"segment" + std::to_string(1000 + s)});
    for (int k = 0; k < 300; ++k) {
      switch (random() % 8) {
        case 0:
          steps.emplace_back(static_cast<int>(random() % 200) - 100);
          break;
        case 1:
          steps.emplace_back(static_cast<double>(random() % 100000));
          break;
        case 2:
          steps.emplace_back(Comment{"Descriptor " + std::to_string(k)});
          break;
        case 3:
          steps.emplace_back(static_cast<int>(random()));
          break;
        default:
          steps.emplace_back((random() % 2 ? -1.0 : 1.0) * std::ldexp(random() % 1000 + 1, -13));
      }
    }
    steps.emplace_back(End{});
  }
  expectSameText(steps, "random mix");
}

TEST_F(StorageWriterTest, OpenFailsWhereTheFileCannotBeWritten) {
  StorageWriter writer;
  EXPECT_FALSE(writer.open((dir_ / "no" / "such" / "dir" / "a.xml").string()));
  EXPECT_FALSE(writer.isOpen());
  EXPECT_FALSE(writer.open(dir_.string()));  // a directory
  // Steps on a writer that is not open do nothing and do not fail.
  writer.beginSequence("s");
  writer.writeReal(1.5);
  writer.endSequence();
  EXPECT_TRUE(writer.close());
}

TEST_F(StorageWriterTest, CloseReportsAWriteThatFails) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  StorageWriter writer;
  ASSERT_TRUE(writer.open("/dev/full"));
  writer.beginSequence("s");
  for (int k = 0; k < 10000; ++k) writer.writeReal(k + 0.5);
  EXPECT_FALSE(writer.close());
  EXPECT_FALSE(writer.isOpen());
}

}  // namespace
}  // namespace waymark
