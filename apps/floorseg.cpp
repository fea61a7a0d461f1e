// floorseg: the free-floor navigator. With no options it runs the built-in
// configuration: debug level 1, window at x 0, flood fill, corridor tracing.
#include "floorseg/navigate_by_segmentation.hpp"
#include "platform/options.hpp"
#include "platform/program_platform.hpp"
#include "sim/program_options.hpp"

#include <iostream>
#include <memory>
#include <string>

namespace {

// A mode option whose value must be one of `choices` (parse returns nullopt
// for any other text); the library call would only refuse it at the first
// frame, the program refuses it before anything runs.
template <typename Parse>
platform::ProgramOption modeOption(const std::string& name, const std::string& help,
                                   const std::string& choices, Parse parse, std::string& target) {
  // The lambda is called long after this function has returned, so it copies parse and choices and
  // keeps a reference just to target, which must stay alive until the command line is parsed. An
  // empty string means the value is accepted, other text is the complaint. target is written after
  // the check, so a refused value leaves the default in place.
  return {name, "TEXT", help, [&target, parse, choices](const std::string& value) {
            if (!parse(value)) return "needs " + choices;
            target = value;
            return std::string();
          }};
}

// parseIntOption checks the text against min and max and stores the number, and its message is
// passed on as the option's verdict. The bounds are copied into the lambda, while target is held
// by reference as in modeOption.
platform::ProgramOption intOption(const std::string& name, const std::string& help, int min,
                                  int max, int& target) {
  return {name, "N", help, [&target, min, max](const std::string& value) {
            return platform::parseIntOption(value, min, max, target);
          }};
}

}  // namespace

int main(int argc, char** argv) {
  // These five variables hold the defaults and are overwritten through references when an option
  // is given, so they have to be declared before program and outlive the parse.
  int debugLevel = 1;
  int windowX = 0;
  std::string segmentationMode = "floodfill";
  std::string combinationMode = "weight";
  std::string steeringMode = "imagetrace";

  sim::FloorsegSimulation simulation;
  platform::ProgramDescription program{
      "floorseg",
      "Free-floor navigator: finds the free floor in every camera frame, derives the robot's "
      "turn from it and shows the frame with the turn above the segmentation result in the "
      "window \"original + segmented\". Runs until ESC (or Ctrl-C).",
      {
          intOption("debug-level",
                    "0 no windows shown, 1 the composite (default), 2-4 more debug views, "
                    "each waiting for a key",
                    0, 4, debugLevel),
          intOption("window-x", "screen x of the window \"original + segmented\" (default 0)",
                    -100000, 100000, windowX),
          modeOption("segmentation", "\"floodfill\" (default) or \"sampleThresh\"",
                     "floodfill or sampleThresh", floorseg::parseSegmentationMode,
                     segmentationMode),
          modeOption("combination",
                     "\"weight\" (default) or \"intersection\"; used with \"sampleThresh\"",
                     "weight or intersection", floorseg::parseCombinationMode, combinationMode),
          modeOption("steering", "\"imagetrace\" (default) or \"ratenonzero\"",
                     "imagetrace or ratenonzero", floorseg::parseSteeringMode, steeringMode),
      }};
  using platform::exitCodeForRunStatus;
  // The failure statuses go through exitCodeForRunStatus, which also makes the return value at the
  // end of main, so the listed codes and the real ones cannot drift apart.
  program.exitCodes = {
      {0, "the run ended by ESC, Ctrl-C or SIGTERM (or a --sim drive ended)"},
      {1, "--sim: the simulated drive failed or its trajectory cannot be written"},
      {exitCodeForRunStatus(floorseg::kNoFrame),
       "the camera (or video) did not open, stopped delivering frames, or gave a frame of 50 "
       "rows or fewer"},
      {exitCodeForRunStatus(floorseg::kUnknownCaptureSource),
       "--source names neither IP nor OTHER"},
      // The mode options refuse unknown modes at once (2); these codes come
      // from runs started another way (the ROS node's parameters).
      {exitCodeForRunStatus(floorseg::kUnknownCombinationMode),
       "a combination mode the run does not know"},
      {exitCodeForRunStatus(floorseg::kUnknownSegmentationMode),
       "a segmentation mode the run does not know"},
      {exitCodeForRunStatus(floorseg::kUnknownSteeringMode),
       "a steering mode the run does not know"},
  };
  // The simulator's options write into simulation and have to be added before the command line is
  // parsed, or the parser would not know them.
  sim::addFloorsegSimOptions(program, simulation);

  platform::CommonOptions common;
  // A value here ends the program with that code before the platform is set up; no value means
  // that the run goes on.
  if (const auto exitCode = platform::exitCodeFor(
          platform::parseCommandLine(argc, argv, program, common, std::cout, std::cerr)))
    return *exitCode;

  platform::ProgramPlatform machine(common, "floorseg", std::cerr);
  if (!machine.opened()) return platform::kUsageExitCode;
  platform::Platform& platform = machine.platform();
  // An empty worldFile means that no simulated drive was asked for. Otherwise the same mode texts,
  // debug level and window position go to the simulator, whose return value becomes the exit code
  // directly, without exitCodeForRunStatus.
  if (!simulation.worldFile.empty()) {
    simulation.modes = {segmentationMode, combinationMode, steeringMode};
    simulation.debugLevel = debugLevel;
    simulation.windowX = windowX;
    return sim::runFloorsegSimulation(platform, simulation, std::cout, std::cerr);
  }
  int turn = 0;
  std::string reason;
  const int status =
      floorseg::navigateBySegmentation(platform, &turn, debugLevel, windowX, segmentationMode,
                                       combinationMode, steeringMode, &reason);
  // Ending by ESC is the normal end and prints nothing. Another status is reported with the text
  // the run left in reason.
  if (status != floorseg::kEndedByEscape)
    std::cerr << "floorseg: stopped with status " << status << ": " << reason << "\n";
  return platform::exitCodeForRunStatus(status);
}
