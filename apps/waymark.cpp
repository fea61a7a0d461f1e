// waymark: teach and repeat a route by SURF features. With no options it
// replays the taught route in DataLoad/ with the "ANGLE" law, windows from
// (300, 0); --teach records a new route instead.
#include "platform/options.hpp"
#include "platform/program_platform.hpp"
#include "sim/program_options.hpp"
#include "waymark/features/matcher.hpp"
#include "waymark/navigate/histogram_navigator.hpp"
#include "waymark/navigate/navigation_mode.hpp"
#include "waymark/navigate/navigation_phase.hpp"
#include "waymark/route/route_store.hpp"
#include "waymark/teach/teach_phase.hpp"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

namespace {

// Screen position handed to both the teach and the replay phase, so that their windows start from
// the same place.
constexpr int kWindowX = 300;
constexpr int kWindowY = 0;

// Why no frame came: a video given by --video that is shorter than the
// warm-up, or a camera that sends nothing.
std::string noFrame(const std::string& video) {
  // An empty name means that no --video was given and the frames were to come from the camera.
  if (video.empty()) return "the camera delivered no frame";
  return "the video " + video +
         " ended before the warm-up was over (it takes 101 frames, 11 with --source OTHER)";
}

// Turns a replay status into the text for standard error. main calls it after ruling out
// kNavigationDone, so the default branch is left for a status that has no text of its own.
std::string navigationFailure(int status, const std::string& video) {
  switch (status) {
    case waymark::kNavigationNoFrame:
      return noFrame(video);
    case waymark::kNavigationModeError:
      return "the navigation mode is neither ANGLE, KVALITATIV nor HISTOGRAM";
    case waymark::kNavigationRouteError:
      return "the route store in DataLoad/ cannot be used";
    case waymark::kNavigationSizeError:
      return "a milestone image or a camera frame does not have the size of the warm-up frames";
    default:
      return "unknown status";
  }
}

// The teach counterpart of navigationFailure. It extends the text of noFrame, because teaching
// reports an unusable frame with the same status as a missing one.
std::string teachFailure(int status, const std::string& video) {
  switch (status) {
    case waymark::kTeachNoFrame:
      return noFrame(video) + " or a frame was unusable; the route taught before is kept";
    case waymark::kTeachCannotSave:
      return "the new route was not saved (the summary line above says why)";
    default:
      return "unknown status";
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool teach = false;
  std::string navigationMode = "ANGLE";
  double hfovDeg = 0.0;  // 0: not given
  waymark::Matcher matcher = waymark::kDefaultMatcher;

  sim::WaymarkSimulation simulation;
  platform::ProgramDescription program{
      "waymark",
      "Teach-and-repeat navigator. Without --teach it replays the route taught before "
      "(DataLoad/keyPoints.xml, DataLoad/descriptors.xml, DataLoad/segNum.xml and "
      "MilePointImgs/) segment by segment, showing \"FEATURE CORESPOND\" and \"NAVIGATION\" "
      "with the \"Tolerance\" trackbar, until the last segment is reached or ESC. With --teach "
      "it records a new route of up to 10 segments of 2 s each in \"TEACH PHASE\" until ESC. "
      "A failure is shown in a box, named on standard error and told by the exit status.",
      {
          {"teach", "", "record a route (the teach phase) instead of replaying one",
           [&teach](const std::string&) {
             // The option takes no value, so the argument is ignored and its presence alone
             // selects teaching.
             teach = true;
             return std::string();
           }},
          {"mode", "ANGLE|KVALITATIV|HISTOGRAM",
           "steering law of the replay: ANGLE (graded turn, default), KVALITATIV (-31, 0, 31) or "
           "HISTOGRAM (heading from the mode of the sideways shifts; arrives on the recorded "
           "place, reports LOST and relocalises)",
           [&navigationMode](const std::string& value) {
             // The library call takes any text and reports an unknown law
             // itself; the program refuses one before anything runs.
             if (!waymark::parseNavigationMode(value))
               return std::string("needs ANGLE, KVALITATIV or HISTOGRAM");
             // The law is kept as text, since both the replay and the simulator are given it by
             // name. A refused value does not get this far, and ANGLE stays.
             navigationMode = value;
             return std::string();
           }},
          {"hfov", "DEG",
           "HISTOGRAM: the camera's horizontal field of view in degrees, above 10 and below 170 "
           "(default 60; with --sim the world camera's)",
           [&hfovDeg](const std::string& value) {
             char* end = nullptr;
             // strtod stops at the first character it cannot use, so "60deg" leaves end on the "d"
             // and is refused below instead of being read as 60.
             const double parsed = std::strtod(value.c_str(), &end);
             // The comparisons are negated so that "nan", for which both are false, is refused
             // too. The limits themselves are excluded: 10 fails, 60 passes, 170 fails. Empty text
             // has its own test because strtod then leaves end on the terminator, just as it does
             // after a complete number.
             if (value.empty() || *end != '\0' || !(parsed > waymark::kMinHfovDeg) ||
                 !(parsed < waymark::kMaxHfovDeg))
               return std::string("needs a number above 10 and below 170");
             hfovDeg = parsed;
             return std::string();
           }},
          {"matcher", "kdtree|flann|exact",
           "how both phases find the two nearest recorded descriptors of a live one: kdtree (4 "
           "randomized KD-trees, at most 64 rows compared, the same pairs on every run; "
           "default), flann (OpenCV's FLANN trees with the same parameters, whose trees differ "
           "from run to run) or exact (every row compared; usually the fastest for a few hundred "
           "features). HISTOGRAM compares every gated pair itself",
           [&matcher](const std::string& value) {
             // parseMatcher stores the choice in matcher itself and returns whether it knew the
             // name, so no assignment follows here.
             return waymark::parseMatcher(value, matcher)
                        ? std::string()
                        : std::string("needs kdtree, flann or exact");
           }},
      }};
  using platform::exitCodeForRunStatus;
  // A lost camera is one exit code in both phases; the others differ.
  static_assert(waymark::kTeachNoFrame == waymark::kNavigationNoFrame);
  // Both phases share one list of exit codes, so a route that could not be saved must not have the
  // number of a replay failure. Lying above kNavigationSizeError keeps it apart from that status
  // and the lower ones.
  static_assert(waymark::kTeachCannotSave > waymark::kNavigationSizeError);
  program.exitCodes = {
      {0,
       "the replay reached the last segment or ended by ESC; the teach run saved its route; "
       "or both --sim phases ended normally"},
      {1, "--sim: a phase failed or the trajectory cannot be written"},
      {exitCodeForRunStatus(waymark::kNavigationNoFrame),
       "the camera (or video) did not open or stopped delivering (usable) frames"},
      {exitCodeForRunStatus(waymark::kNavigationModeError),
       "a mode the replay does not know or a field of view out of range (the options refuse "
       "both at once with 2; this code comes from runs started another way)"},
      {exitCodeForRunStatus(waymark::kNavigationRouteError),
       "the route store in DataLoad/ cannot be used"},
      {exitCodeForRunStatus(waymark::kNavigationSizeError),
       "a milestone image or a camera frame does not have the size of the warm-up frames"},
      {exitCodeForRunStatus(waymark::kTeachCannotSave),
       "--teach: the route could not be written (the route taught before is kept)"},
  };
  // Has to come before the parse, as the added options fill simulation, which is read below to
  // choose between a simulated and a real run.
  sim::addWaymarkSimOptions(program, simulation);

  platform::CommonOptions common;
  if (const auto exitCode = platform::exitCodeFor(
          platform::parseCommandLine(argc, argv, program, common, std::cout, std::cerr)))
    return *exitCode;

  // The platform is built from the parsed common options, and one that did not open ends the
  // program with the usage exit code. The reference taken from machine below is used by both
  // phases, so machine has to outlive them.
  platform::ProgramPlatform machine(common, "waymark", std::cerr);
  if (!machine.opened()) return platform::kUsageExitCode;
  platform::Platform& platform = machine.platform();
  if (!simulation.worldFile.empty()) {
    // Tested here and not in the option's own callback, because --teach may be read before --sim
    // on the same command line.
    if (teach) {
      std::cerr << "waymark: --sim teaches and replays by itself; leave out --teach\n";
      return 2;
    }
    simulation.repeat.navigationMode = navigationMode;
    // Stays 0 when --hfov was left out, so that the simulator can tell this from a given angle and
    // use the world camera's field of view.
    simulation.repeat.hfovDeg = hfovDeg;
    simulation.repeat.matcher = matcher;
    return sim::runWaymarkSimulation(platform, simulation, std::cout, std::cerr);
  }
  // Teaching uses the matcher but neither the navigation mode nor the field of view, so --mode and
  // --hfov are still checked but have no effect on this branch.
  if (teach) {
    const int status =
        waymark::teachPhase(platform, waymark::kKeyPointsFile, waymark::kDescriptorsFile,
                            waymark::kSegNumFile, kWindowX, kWindowY, matcher);
    // The message is an addition for the reader of standard error; the exit code below comes from
    // the same status whether or not one was printed.
    if (status != waymark::kTeachDone) {
      std::cerr << "waymark: teach phase ended with status " << status << ": "
                << teachFailure(status, common.real.videoFile) << "\n";
    }
    return platform::exitCodeForRunStatus(status);
  }

  int finalTurn = 0;
  // An hfovDeg above 0 means that --hfov was given: 75 is passed on as 75, while the untouched 0
  // becomes kDefaultHfovDeg. The option accepts no value as low as 0, so the two cases cannot be
  // confused.
  const int status =
      waymark::navigationPhase(platform, waymark::kKeyPointsFile, waymark::kDescriptorsFile,
                               waymark::kSegNumFile, &finalTurn, kWindowX, kWindowY, navigationMode,
                               hfovDeg > 0.0 ? hfovDeg : waymark::kDefaultHfovDeg, matcher);
  if (status != waymark::kNavigationDone) {
    std::cerr << "waymark: navigation phase ended with status " << status << ": "
              << navigationFailure(status, common.real.videoFile) << "\n";
  }
  return platform::exitCodeForRunStatus(status);
}
