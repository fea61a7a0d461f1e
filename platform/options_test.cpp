/*
 * Checks the command-line parser and its two value checkers by feeding them text and comparing
 * what comes back. The parser tests go through one helper, which describes a small made-up
 * program, runs the real parser on it and gathers the outcome, the filled settings and both output
 * streams into one value. The host and integer checkers are also called directly with tables of
 * good and bad input, where an empty string means accepted. Some parser cases touch the file
 * system, because the parser checks videos, logs and view directories while it reads the options.
 */
#include "platform/options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds what one parse leaves behind, so a test can check the outcome, the stored values and the
// printed text together. The program's own option values sit beside the common ones because the
// option callbacks write straight into this object.
struct ParseResult {
  ParseOutcome outcome;
  CommonOptions common;
  std::string out;
  std::string err;
  // Starts outside the accepted range 0..4, so a value that was never applied cannot pass for a
  // parsed one.
  int debugLevel = -1;
  bool segmentationFlag = false;
  std::string world;
  int offset = 0;
};

// Parses `args` for a program with one valued and one flag option of its own.
ParseResult parse(std::vector<std::string> args) {
  // The option callbacks below keep a reference to this object. It therefore has to exist before
  // they are built and stay alive until the parser has returned.
  ParseResult result{};
  ProgramDescription program{"prog", "Does things.", {}};
  // The codes 0 and 11 lie on either side of kUsageExitCode, which is 2. The help test can thus
  // see that the parser's own entry is placed between them by number instead of being added at the
  // end.
  program.exitCodes = {{0, "ended by ESC"}, {11, "the camera went away"}};
  // The text returned by the callback becomes the tail of the parser's error. With 5 the user
  // reads "prog: option --debug-level: 5 is out of range 0..4".
  program.options.push_back(
      {"debug-level", "N", "how much to show",
       [&result](const std::string& v) { return parseIntOption(v, 0, 4, result.debugLevel); }});
  // An empty value name makes this a flag, so its callback ignores the value and returns an empty
  // string to accept.
  program.options.push_back({"segmentation", "", "a flag", [&result](const std::string&) {
                               result.segmentationFlag = true;
                               return std::string();
                             }});
  program.options.push_back({"world", "FILE", "a world", [&result](const std::string& v) {
                               result.world = v;
                               return std::string();
                             }});
  // The last field names the option this one depends on: --offset is refused unless --world is
  // also on the command line.
  program.options.push_back(
      {"offset", "N", "with --world: an offset",
       [&result](const std::string& v) { return parseIntOption(v, -9, 9, result.offset); },
       "world"});
  // The first entry stands for the program name, as in a real argv. The others point into the
  // strings of `args`, which must not change until the parse is over. No null pointer closes the
  // list, so the parser has to rely on argc.
  std::vector<const char*> argv = {"prog"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  result.outcome = parseCommandLine(static_cast<int>(argv.size()), argv.data(), program,
                                    result.common, out, err);
  result.out = out.str();
  result.err = err.str();
  return result;
}

TEST(ParseCommandLine, NoArgumentsKeepsTheBuildDefaults) {
  const ParseResult r = parse({});
  ASSERT_EQ(r.outcome, ParseOutcome::Run);
  // Compared with the build macros and not with literal text, so the test holds whatever source
  // and host the build was configured with.
  EXPECT_EQ(r.common.settings.captureSource, DEFAULT_CAPTURE_SOURCE);
  EXPECT_EQ(r.common.settings.cameraHost, DEFAULT_CAMERA_HOST);
  EXPECT_FALSE(r.common.real.headless);
  EXPECT_FALSE(r.common.real.printTurn);
  EXPECT_TRUE(r.common.real.videoFile.empty());
  EXPECT_TRUE(r.common.real.saveViewsDir.empty());
  EXPECT_EQ(r.err, "");
}

TEST(ParseCommandLine, EveryOptionInBothForms) {
  const std::string video =
      (std::filesystem::temp_directory_path() / "options_test_video.avi").string();
  // One byte is enough: the parser wants an existing regular file and does not try to decode it.
  // The temporary stream closes at the end of this statement, so the file is there before the
  // first parse.
  std::ofstream(video) << "x";
  const std::string log = (std::filesystem::temp_directory_path() / "options_test.jsonl").string();
  // Both forms must give the same result. The files are removed only after the loop, so the second
  // pass also covers a log file that already exists.
  for (bool equalsForm : {false, true}) {
    SCOPED_TRACE(equalsForm ? "--name=value" : "--name value");
    std::vector<std::string> args;
    // For "source" and "OTHER" this adds either the single argument "--source=OTHER" or the two
    // arguments "--source" and "OTHER".
    const auto add = [&](const std::string& name, const std::string& value) {
      if (equalsForm) {
        args.push_back("--" + name + "=" + value);
      } else {
        args.push_back("--" + name);
        args.push_back(value);
      }
    };
    add("source", "OTHER");
    // A bracketed address has colons of its own, so this also shows that only the colon after the
    // bracket starts the port.
    add("camera-host", "[::1]:8081");
    add("video", video);
    add("save-views", "views-dir");
    add("debug-level", "3");
    add("log", log);
    args.push_back("--headless");
    args.push_back("--print-turn");
    args.push_back("--segmentation");
    const ParseResult r = parse(args);
    ASSERT_EQ(r.outcome, ParseOutcome::Run) << r.err;
    EXPECT_EQ(r.common.settings.captureSource, "OTHER");
    EXPECT_EQ(r.common.settings.cameraHost, "[::1]:8081");
    EXPECT_EQ(r.common.real.videoFile, video);
    EXPECT_EQ(r.common.real.saveViewsDir, "views-dir");
    EXPECT_TRUE(r.common.real.headless);
    EXPECT_TRUE(r.common.real.printTurn);
    EXPECT_EQ(r.debugLevel, 3);
    EXPECT_EQ(r.common.logFile, log);
    EXPECT_TRUE(std::filesystem::exists(log)) << "checked by creating it";
    EXPECT_TRUE(r.segmentationFlag);
  }
  std::filesystem::remove(video);
  std::filesystem::remove(log);
}

// The parser refuses an empty source but lets an unknown name through. Such a name fails later,
// when openFrameSource finds no source for it and returns null.
TEST(ParseCommandLine, AnUnknownSourceNameIsLeftToTheProgram) {
  const ParseResult r = parse({"--source", "USB"});
  ASSERT_EQ(r.outcome, ParseOutcome::Run);
  EXPECT_EQ(r.common.settings.captureSource, "USB");
}

TEST(ParseCommandLine, TheLastOfARepeatedOptionWins) {
  const ParseResult r = parse({"--source=OTHER", "--source=IP"});
  ASSERT_EQ(r.outcome, ParseOutcome::Run);
  EXPECT_EQ(r.common.settings.captureSource, "IP");
}

TEST(ParseCommandLine, HelpListsEveryOptionAndWinsOverErrors) {
  // The unknown option comes first on purpose: an error found early must not end the parse before
  // --help has been seen.
  const ParseResult r = parse({"--bogus", "--help"});
  ASSERT_EQ(r.outcome, ParseOutcome::Help);
  EXPECT_THAT(r.out, StartsWith("Usage: prog [OPTIONS]\n"));
  for (const char* option : {"--source IP|OTHER", "--camera-host HOST[:PORT]", "--video FILE",
                             "--headless", "--save-views DIR", "--print-turn", "--debug-level N",
                             "--segmentation", "--help", "Does things."})
    EXPECT_THAT(r.out, HasSubstr(option));
  EXPECT_EQ(r.err, "");
  // The program's exit codes and the parser's own after the options, in order.
  EXPECT_THAT(r.out, HasSubstr("\n\nExit status:\n"
                               "  0     ended by ESC\n"
                               "  2     the command line is wrong (a one-line error names the "
                               "option)\n"
                               "  11    the camera went away\n"));
  EXPECT_LT(r.out.find("--help"), r.out.find("Exit status:"));
}

TEST(ExitCodes, EveryRunStatusHasItsOwnCodeApartFromSuccessAndUsage) {
  // Seeded with the success and usage codes, then extended by each new code, so every status is
  // compared with those two and with all statuses before it.
  std::vector<int> seen = {0, kUsageExitCode};
  EXPECT_EQ(exitCodeForRunStatus(0), 0);
  // Statuses 1 to 20 give codes 11 to 30. With a base of 10, the upper limit checked below would
  // first be broken by status 116, which gives 126.
  for (int status = 1; status <= 20; ++status) {
    SCOPED_TRACE(status);
    const int code = exitCodeForRunStatus(status);
    EXPECT_THAT(seen, ::testing::Not(::testing::Contains(code)));
    // Shells keep 126 and up for "cannot execute" and deaths by signal.
    EXPECT_GT(code, 0);
    EXPECT_LT(code, 126);
    seen.push_back(code);
  }
  EXPECT_EQ(exitCodeFor(ParseOutcome::Error), kUsageExitCode);
  EXPECT_EQ(exitCodeFor(ParseOutcome::Help), 0);
  // No value means go on, which must stay distinct from the 0 that ends a program after --help.
  EXPECT_EQ(exitCodeFor(ParseOutcome::Run), std::nullopt);
}

TEST(ParseCommandLine, BadInputGivesOneLineNamingTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::string mustContain;
  };
  // Each text is only a part of the expected line. "--source" followed by "--headless" shows that
  // a following option is not swallowed as the value. The /etc/passwd, /dev/null and /proc/self
  // cases count on a Linux file system, where those paths exist with the expected kinds.
  const std::vector<Case> cases = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--bogus=1"}, "unknown option --bogus"},
      {{"positional"}, "unexpected argument 'positional'"},
      {{"-x"}, "unexpected argument '-x'"},
      {{"--"}, "unexpected argument '--'"},
      {{"--source"}, "option --source needs a value"},
      {{"--source", "--headless"}, "option --source needs a value"},
      {{"--source="}, "option --source: empty source"},
      {{"--camera-host", "a b"}, "option --camera-host:"},
      {{"--camera-host="}, "option --camera-host: empty"},
      {{"--video", "/nonexistent/clip.avi"},
       "option --video: no such file '/nonexistent/clip.avi'"},
      {{"--video="}, "option --video: empty"},
      // What is wrong with the input, not "no such file".
      {{"--video", "/dev/null"}, "option --video: '/dev/null' is not a regular file"},
      // A multi-byte character is named as such, never as a stray byte.
      {{"--camera-host", "h\xc3\xb6st"}, "option --camera-host: host names are ASCII"},
      {{"--save-views="}, "option --save-views: empty"},
      {{"--save-views", "/etc/passwd"},
       "option --save-views: '/etc/passwd' exists and is not a directory"},
      {{"--save-views", "/etc/passwd/views"},
       "option --save-views: cannot create directory '/etc/passwd/views'"},
      // A directory nobody, root included, may create files in.
      {{"--save-views", "/proc/self"}, "option --save-views: cannot write into directory"},
      {{"--video", "/"}, "option --video: '/' is a directory, not a video file"},
      {{"--offset", "3"}, "option --offset needs --world"},
      {{"--offset=3", "--headless"}, "option --offset needs --world"},
      {{"--headless=yes"}, "option --headless takes no value"},
      {{"--print-turn=1"}, "option --print-turn takes no value"},
      {{"--debug-level", "x"}, "option --debug-level: 'x' is not a whole number"},
      {{"--debug-level=5"}, "option --debug-level: 5 is out of range 0..4"},
      {{"--debug-level"}, "option --debug-level needs a value N"},
      {{"--log", "/nonexistent/dir/run.jsonl"},
       "option --log: cannot write /nonexistent/dir/run.jsonl: No such file or directory"},
      {{"--log="}, "option --log: needs a file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseResult r = parse(c.args);
    EXPECT_EQ(r.outcome, ParseOutcome::Error);
    EXPECT_THAT(r.err, StartsWith("prog: "));
    EXPECT_THAT(r.err, HasSubstr(c.mustContain));
    // On an empty string find() returns npos and size() - 1 wraps around to the same number, so
    // the one-line check below would pass without any message. This assertion rules that out.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "exactly one line";
    // The cast matters where char is signed: the byte 0xc3 would be -61 there and would slip under
    // the limit of 0x80.
    EXPECT_TRUE(std::all_of(r.err.begin(), r.err.end(),
                            [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
        << "no stray bytes: " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(ParseCommandLine, AnOptionThatNeedsAnotherTakesItInEitherOrder) {
  // In the first order --offset is read before --world is known, so the dependency can be judged
  // only once the whole command line has been read.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--offset", "3", "--world", "w"},
                                                                {"--world=w", "--offset=3"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ParseResult r = parse(args);
    ASSERT_EQ(r.outcome, ParseOutcome::Run) << r.err;
    EXPECT_EQ(r.offset, 3);
    EXPECT_EQ(r.world, "w");
  }
  // The dependency runs one way: --world alone is fine.
  EXPECT_EQ(parse({"--world", "w"}).outcome, ParseOutcome::Run);
}

TEST(ParseCommandLine, SaveViewsMakesItsDirectoryAtOnceAndLeavesNothingElse) {
  // The process id keeps test runs going on at the same time out of each other's directory. The
  // removal below clears what an earlier process with the same id may have left.
  const std::filesystem::path base =
      std::filesystem::path(::testing::TempDir()) / ("options_views_" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  // Neither "deep" nor its parent exists at this point, so the parser has to create the whole
  // chain of directories.
  const std::filesystem::path dir = base / "deep" / "views";
  const ParseResult r = parse({"--save-views", dir.string()});
  ASSERT_EQ(r.outcome, ParseOutcome::Run) << r.err;
  EXPECT_EQ(r.common.real.saveViewsDir, dir.string());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the write check must clean up after itself";
  std::filesystem::remove_all(base);
}

TEST(ParseCommandLine, ABadValueLeavesTheSettingAlone) {
  // The '@' makes validateCameraHost refuse the value. The default must survive, so a value has to
  // be checked before it is stored.
  const ParseResult r = parse({"--camera-host", "user@cam"});
  ASSERT_EQ(r.outcome, ParseOutcome::Error);
  EXPECT_EQ(r.common.settings.cameraHost, DEFAULT_CAMERA_HOST);
}

// Covers the edges of what is allowed: ports 1 and 65535, address parts 0 and 255, a one-letter
// name, and "1a.example", which starts with a digit yet is a name because its last label is not a
// number.
TEST(ValidateCameraHost, AcceptsNamesAddressesAndPorts) {
  for (const char* host :
       {"localhost", "camera", "cam-01.lab.example.com", "CAM.Example.ORG", "a", "192.168.0.90",
        "0.0.0.0", "255.255.255.255", "localhost:8080", "10.0.0.1:1", "10.0.0.1:65535", "[::1]",
        "[::1]:80", "[2001:db8::5]:8081", "[fe80::1:2:3:4]", "[::ffff:192.168.0.1]", "x1.y2",
        "1a.example"}) {
    EXPECT_EQ(validateCameraHost(host), "") << host;
  }
}

TEST(ValidateCameraHost, RejectsWhatCannotGoIntoAUrlAsAHost) {
  struct Case {
    std::string host;
    const char* mustContain;
  };
  const std::vector<Case> cases = {
      {"", "empty"},
      {"host/path", "'/'"},
      {"a b", "' '"},
      {"user@host", "'@'"},
      {"cam?x=1", "'?'"},
      {"cam#frag", "'#'"},
      {"http://cam", "port '//cam' is not a number"},
      {"under_score", "'_'"},
      {"camera.", "empty label"},
      {".camera", "empty label"},
      {"a..b", "empty label"},
      {"-cam", "'-'"},
      {"cam-", "'-'"},
      {std::string(64, 'a') + ".com", "63"},
      {"host:", "empty port"},
      {"host:0", "port 0 is not in 1..65535"},
      {"host:65536", "port 65536 is not in 1..65535"},
      {"host:abc", "port 'abc' is not a number"},
      {"host:-1", "port '-1' is not a number"},
      {"host:123456", "not a number"},
      {":8080", "empty host"},
      {"256.1.1.1", "not a valid IPv4 address"},
      {"1.2.3", "not a valid IPv4 address"},
      {"1.2.3.4.5", "not a valid IPv4 address"},
      {"01.2.3.4", "not a valid IPv4 address"},
      {"1.2.3.4.", "not a valid IPv4 address"},
      {"cam.123", "not a valid IPv4 address"},
      {"::1", "brackets"},
      {"[::1", "missing ']'"},
      {"[]", "not an IPv6 address"},
      {"[1.2.3.4]", "not an IPv6 address"},
      {"[fe80::1%eth0]", "not an IPv6 address"},
      {"[::1]x", "unexpected 'x'"},
      {"[::1]:", "empty port"},
      {"[::1]:70000", "not in 1..65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string error = validateCameraHost(c.host);
    EXPECT_THAT(error, HasSubstr(c.mustContain));
    // The parser puts this text into its own one-line error, so a line break here would split that
    // line.
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST(ParseIntOption, WholeNumbersInRangeOnly) {
  struct Case {
    const char* value;
    bool ok;
    int expected;
  };
  // The range used is -5..100, so -5 and 100 pass while -6 and 101 just miss. The number of twenty
  // nines does not fit even a 64-bit integer and must be reported as an error, not wrapped or cut
  // to a value in range.
  for (const Case& c : std::vector<Case>{{"0", true, 0},
                                         {"-5", true, -5},
                                         {"+7", true, 7},
                                         {"100", true, 100},
                                         {"101", false, 0},
                                         {"-6", false, 0},
                                         {"", false, 0},
                                         {"-", false, 0},
                                         {"3.5", false, 0},
                                         {" 3", false, 0},
                                         {"3x", false, 0},
                                         {"99999999999999999999", false, 0}}) {
    SCOPED_TRACE(c.value);
    // A marker outside -5..100 that no accepted input can produce. Finding it unchanged after an
    // error proves that a refused value leaves the caller's variable alone.
    int out = 12345;
    const std::string error = parseIntOption(c.value, -5, 100, out);
    EXPECT_EQ(error.empty(), c.ok) << error;
    EXPECT_EQ(out, c.ok ? c.expected : 12345);
  }
}

}  // namespace
}  // namespace platform
