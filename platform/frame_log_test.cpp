/*
 * Fixes the exact text of the log lines, then runs FrameLogPlatform over a scripted platform whose
 * clock the tests move by hand. The line tests compare whole strings, so a change in the order of
 * the keys or in the number of decimals fails them. Failed writes come from a stream buffer of
 * limited size and from /dev/full. In both cases one warning must appear, and with the buffer the
 * test also counts the reports that still reach the inner platform.
 */
#include "platform/frame_log.hpp"

#include "platform/scripted_platform.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <streambuf>

namespace platform {
namespace {

// Phase, arrived and referenceFrame keep their defaults, which the expected text shows as
// navigation, false and false. The fractions .5, .125 and .75 are exact in binary, so printing
// three decimals involves no rounding.
FrameReport navigationReport() {
  FrameReport r;
  r.turn = -4;
  r.segment = 3;
  r.segmentCount = 10;
  r.frame = 17;
  r.mode = "HISTOGRAM";
  r.features = 412;
  r.rawPairs = 160;
  r.keptPairs = 57;
  r.shiftPx = -38.5;
  r.matchDistanceSum = 5230.125;
  r.arrivalThreshold = 5101.75;
  r.lost = true;
  return r;
}

TEST(FrameLogLines, EveryFactOfAFrameUnderItsName) {
  EXPECT_EQ(frameReportJson(navigationReport(), 1234.5),
            "{\"t_ms\":1234.500,\"event\":\"frame\",\"phase\":\"navigation\",\"frame\":17,"
            "\"segment\":3,\"segment_count\":10,\"mode\":\"HISTOGRAM\",\"features\":412,"
            "\"raw_pairs\":160,\"kept_pairs\":57,\"turn\":-4,\"shift_px\":-38.500,"
            "\"match_distance_sum\":5230.125,\"arrival_threshold\":5101.750,\"arrived\":false,"
            "\"lost\":true,\"reference_frame\":false}");
}

TEST(FrameLogLines, MissingFactsAreNullAndTextIsEscaped) {
  FrameReport r;  // counts -1, reals NaN
  r.phase = Phase::Teach;
  r.referenceFrame = true;
  r.mode = "a\"b\\c\n\x01";
  EXPECT_EQ(frameReportJson(r, 0.0),
            "{\"t_ms\":0.000,\"event\":\"frame\",\"phase\":\"teach\",\"frame\":0,\"segment\":0,"
            "\"segment_count\":0,\"mode\":\"a\\\"b\\\\c\\n\\u0001\",\"features\":null,"
            "\"raw_pairs\":null,\"kept_pairs\":null,\"turn\":0,\"shift_px\":null,"
            "\"match_distance_sum\":null,\"arrival_threshold\":null,\"arrived\":false,"
            "\"lost\":false,\"reference_frame\":true}");
}

TEST(FrameLogLines, PhaseStartAndEndWithTheStatus) {
  // The fields are phase, end, status and mode. A start report carries a status as well, here 0,
  // but its line must leave it out.
  EXPECT_EQ(phaseReportJson({Phase::Floorseg, false, 0, "floodfill/imagetrace"}, 0.0),
            "{\"t_ms\":0.000,\"event\":\"phase_start\",\"phase\":\"floorseg\","
            "\"mode\":\"floodfill/imagetrace\"}");
  EXPECT_EQ(phaseReportJson({Phase::Navigation, true, 3, "ANGLE"}, 20.25),
            "{\"t_ms\":20.250,\"event\":\"phase_end\",\"phase\":\"navigation\","
            "\"mode\":\"ANGLE\",\"status\":3}");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A last piece without a line break counts as a line, while a closing break adds none. The
  // full-disk test relies on this to see its cut-off line.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(FrameLogPlatform, LogsEveryReportWithTheTimeSinceItOpenedAndPassesItOn) {
  ScriptedPlatform inner;
  // The log opens at 500 ms on the inner clock, so its first line must say 0.000, and the frame at
  // 540 ms must say 40.000.
  inner.advanceClockMs(500.0);  // the log counts from its own opening
  std::ostringstream out;
  FrameLogPlatform log(inner, out, "run.jsonl", "waymark");
  log.reportPhase({Phase::Navigation, false, 0, "ANGLE"});
  inner.advanceClockMs(40.0);
  log.reportFrame(navigationReport());
  inner.advanceClockMs(40.0);
  log.reportPhase({Phase::Navigation, true, 0, "ANGLE"});
  const std::vector<std::string> logged = lines(out.str());
  ASSERT_EQ(logged.size(), 3u);
  // Finding the text at position 0 is a prefix test; the rest of the phase line is covered above.
  EXPECT_EQ(logged[0].rfind("{\"t_ms\":0.000,\"event\":\"phase_start\"", 0), 0u);
  EXPECT_EQ(logged[1], frameReportJson(navigationReport(), 40.0));
  EXPECT_EQ(logged[2].rfind("{\"t_ms\":80.000,\"event\":\"phase_end\"", 0), 0u);
  ASSERT_EQ(inner.frameReports().size(), 1u);
  EXPECT_EQ(inner.frameReports()[0].turn, -4);
  ASSERT_EQ(inner.phaseReports().size(), 2u);
  EXPECT_TRUE(log.logging());
  EXPECT_EQ(inner.diagnosticsText(), "");
}

// A stream buffer that takes `capacity` characters, then fails like a full disk.
class FullAfter : public std::streambuf {
 public:
  explicit FullAfter(std::size_t capacity) : capacity_(capacity) {}
  std::string text;

 protected:
  // No put area is set up, so characters arrive here one by one and the size of text is an exact
  // count. Returning eof makes the ostream fail, which writeLine then sees.
  int overflow(int ch) override {
    if (ch == traits_type::eof() || text.size() >= capacity_) return traits_type::eof();
    text.push_back(static_cast<char>(ch));
    return ch;
  }

 private:
  std::size_t capacity_;
};

TEST(FrameLogPlatform, AFailedWriteEndsLoggingWithOneWarningAndTheRunGoesOn) {
  // The extra one is the line break. The clock stands still in this test, so the five lines have
  // the same length.
  const std::size_t oneLine = frameReportJson(navigationReport(), 0.0).size() + 1;
  // The first two lines fit and the third breaks off after ten characters. Reports four and five
  // find logging stopped and add nothing, neither to the disk nor to the diagnostics.
  FullAfter disk(2 * oneLine + 10);  // room for two lines and a bit
  std::ostream out(&disk);
  ScriptedPlatform inner;
  FrameLogPlatform log(inner, out, "run.jsonl", "floorseg");
  for (int i = 0; i < 5; ++i) log.reportFrame(navigationReport());
  EXPECT_FALSE(log.logging());
  EXPECT_EQ(lines(disk.text).size(), 3u) << "two whole lines and the start of the third";
  EXPECT_EQ(inner.diagnosticsText(),
            "floorseg: cannot write the log run.jsonl; logging stops, the run goes on\n");
  EXPECT_EQ(inner.frameReports().size(), 5u) << "every report still reaches the platform";
}

TEST(FrameLogPlatform, OpensItsFileOrSaysWhy) {
  ScriptedPlatform inner;
  std::string error;
  // Opening a file does not create missing directories, so this fails at once and leaves its
  // reason in error.
  EXPECT_EQ(FrameLogPlatform::open(inner, "/nonexistent/dir/x.jsonl", "waymark", &error), nullptr);
  EXPECT_EQ(error, "cannot write /nonexistent/dir/x.jsonl: No such file or directory");
  // A full device opens, then the first write fails.
  std::unique_ptr<FrameLogPlatform> full =
      FrameLogPlatform::open(inner, "/dev/full", "waymark", &error);
  // Systems without this device cannot run the second half, which is skipped there and not failed.
  if (full == nullptr) GTEST_SKIP() << "no /dev/full here";
  // The flush after the first line brings out the error. The second report is there to show that
  // the warning is not repeated.
  full->reportFrame(navigationReport());
  full->reportFrame(navigationReport());
  EXPECT_FALSE(full->logging());
  EXPECT_EQ(inner.diagnosticsText(),
            "waymark: cannot write the log /dev/full; logging stops, the run goes on\n");
}

}  // namespace
}  // namespace platform
