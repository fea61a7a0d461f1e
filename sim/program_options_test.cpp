/*
 * Checks the simulation options by sending whole command lines through the platform's parser, so
 * the option entries, their callbacks and their dependence on --sim are tested together. A test
 * adds the options to an empty program description, parses through the shared helper, then reads
 * the simulation object the callbacks wrote to, or the error text.
 */
#include "sim/program_options.hpp"

#include "testing/test_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace sim {
namespace {

// Takes the arguments by value because it puts a program name in front, as argv has. The error
// text is replaced on every call and the normal output is dropped.
platform::ParseOutcome parse(std::vector<const char*> args, platform::ProgramDescription& program,
                             std::string& errors) {
  args.insert(args.begin(), "prog");
  platform::CommonOptions common;
  std::ostringstream out, err;
  const platform::ParseOutcome outcome = platform::parseCommandLine(
      static_cast<int>(args.size()), args.data(), program, common, out, err);
  errors = err.str();
  return outcome;
}

TEST(WaymarkSimOptions, FillTheSimulation) {
  WaymarkSimulation simulation;
  platform::ProgramDescription program{"waymark", "test", {}};
  addWaymarkSimOptions(program, simulation);
  std::string errors;
  // Mixes both spellings, a separate value and one after "="; "-0.25" also shows that a value may
  // begin with a dash.
  ASSERT_EQ(parse({"--sim", "corridor", "--offset", "-0.25", "--yaw=5", "--trajectory", "t.csv"},
                  program, errors),
            platform::ParseOutcome::Run)
      << errors;
  // Compares text, so the compiled worlds directory must be spelled like the source path here, and
  // the working directory must hold no file called "corridor".
  EXPECT_EQ(simulation.worldFile,
            (testdata::projectSourceDir() / "sim" / "worlds" / "corridor.yml").string());
  EXPECT_DOUBLE_EQ(simulation.repeat.offsetM, -0.25);
  EXPECT_DOUBLE_EQ(simulation.repeat.yawDeg, 5.0);
  EXPECT_EQ(simulation.trajectoryFile, "t.csv");
  EXPECT_FALSE(simulation.verbose);
  // Parses again into the same simulation, where the flag was just seen to be false, so the change
  // comes from this command line.
  ASSERT_EQ(parse({"--sim", "corridor", "--verbose"}, program, errors), platform::ParseOutcome::Run)
      << errors;
  EXPECT_TRUE(simulation.verbose);
}

TEST(WaymarkSimOptions, RejectBadNumbers) {
  // Each value fails for its own reason; "7" is a proper number but lies outside the -5 to 5
  // allowed for the offset.
  for (const char* bad : {"abc", "0.3m", "", "nan", "1e400", "7"}) {
    SCOPED_TRACE(bad);
    WaymarkSimulation simulation;
    platform::ProgramDescription program{"waymark", "test", {}};
    addWaymarkSimOptions(program, simulation);
    std::string errors;
    EXPECT_EQ(parse({"--sim", "corridor", "--offset", bad}, program, errors),
              platform::ParseOutcome::Error);
    EXPECT_THAT(errors, ::testing::HasSubstr("offset"));
  }
}

TEST(SimOptions, TheRestNeedSim) {
  struct Case {
    std::vector<const char*> args;
    const char* option;
  };
  // Every case is otherwise valid, so the missing --sim is what the parser has to refuse, and the
  // message must name the option.
  for (const Case& c :
       {Case{{"--offset", "0.3"}, "--offset"}, Case{{"--yaw=5"}, "--yaw"},
        Case{{"--trajectory", "t.csv"}, "--trajectory"}, Case{{"--verbose"}, "--verbose"}}) {
    SCOPED_TRACE(c.option);
    WaymarkSimulation simulation;
    platform::ProgramDescription program{"waymark", "test", {}};
    addWaymarkSimOptions(program, simulation);
    std::string errors;
    EXPECT_EQ(parse(c.args, program, errors), platform::ParseOutcome::Error);
    EXPECT_THAT(errors, ::testing::HasSubstr(std::string("option ") + c.option + " needs --sim"));
  }
  // The other program builds its own list, so the shared trajectory entry is checked there as
  // well.
  FloorsegSimulation simulation;
  platform::ProgramDescription program{"floorseg", "test", {}};
  addFloorsegSimOptions(program, simulation);
  std::string errors;
  EXPECT_EQ(parse({"--trajectory", "f.csv"}, program, errors), platform::ParseOutcome::Error);
  EXPECT_THAT(errors, ::testing::HasSubstr("option --trajectory needs --sim"));
}

TEST(FloorsegSimOptions, FillTheSimulation) {
  FloorsegSimulation simulation;
  platform::ProgramDescription program{"floorseg", "test", {}};
  addFloorsegSimOptions(program, simulation);
  std::string errors;
  ASSERT_EQ(parse({"--sim", "/some/world.yml", "--trajectory", "f.csv"}, program, errors),
            platform::ParseOutcome::Run)
      << errors;
  EXPECT_EQ(simulation.worldFile, "/some/world.yml");  // no such file: kept as given
  EXPECT_EQ(simulation.trajectoryFile, "f.csv");
}

}  // namespace
}  // namespace sim
