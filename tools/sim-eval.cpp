// sim-eval: measures both navigators in the simulator, headless.
//
//   sim-eval [--corridor WORLD] [--room WORLD] [--starts 0:0,0.15:5,...]
//            [--from-segment K] [--modes ANGLE,KVALITATIV,HISTOGRAM]
//            [--tolerance N] [--gain G] [--skip-waymark] [--skip-floorseg]
//            [--plot FILE.png] [--csv FILE] [--ascii]
//
// Teach and repeat: the corridor's scripted route is taught once, then
// repeated with every navigation mode from every start: the taught start
// displaced sideways by OFFSET metres (to the right) and turned by YAW degrees
// (to the right), and from the reference pose of segment K. One table line
// per repeat: segments reached, the lateral distance from the taught path at
// each arrival, the mean of those from the third segment on, the last one,
// the mean distance from each arrival to its segment's reference pose, frames
// without correspondence and lost, the first segment that corresponded and
// its frame, why the run ended, simulated and wall time.
// Free floor: floorseg's turn drives the robot in the room for the world's
// free-floor time, for every pair of segmentation and steering mode (and both
// combination modes under "sampleThresh"): collisions, distance driven.
// The plot shows the taught path and the repeats of every mode, and the
// free-floor drives; --ascii also prints it as text. It is written to --plot
// FILE, by default to sim-eval.png beside this program (in the build tree, so
// that a run from a checkout leaves no file in it).
#include "platform/options.hpp"
#include "platform/quiet_platform.hpp"
#include "sim/plot.hpp"
#include "sim/program_options.hpp"
#include "sim/simulation.hpp"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// sim-eval.png in this program's directory; in the temporary directory when
// that cannot be found.
std::string defaultPlotFile() {
  // The error_code overloads are used so that a failed lookup leads to the fallback directory
  // instead of an exception.
  std::error_code ec;
  // On Linux this link names the running executable, so the result depends neither on the working
  // directory nor on how the program was called.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // ec is tested before temp_directory_path() reuses it. If that call fails too it returns an
  // empty path, and the file name becomes relative to the working directory.
  const std::filesystem::path dir =
      ec ? std::filesystem::temp_directory_path(ec) : self.parent_path();
  return (dir / "sim-eval.png").string();
}

// Where a repeat starts: displaced from the taught start, or on the reference
// pose of a segment.
struct Start {
  // Positive is to the right of the taught start. Both displacement fields stay 0 for a start on a
  // reference pose.
  double offsetM = 0.0;
  double yawDeg = 0.0;
  int atSegment = 0;  // > 0: on that segment's reference pose (1-based)
};

// Holds the defaults. The handlers built by describeOptions() overwrite single fields, so an
// option that is not given keeps the value written here.
struct Settings {
  std::string corridor = "sim/worlds/corridor.yml";
  std::string room = "sim/worlds/room.yml";
  // The help text of --starts spells this list out by hand, so a change here has to be made there
  // as well. The same holds for fromSegment and modes below.
  std::vector<Start> starts = {{0.0, 0.0}, {0.15, 5.0}, {0.3, 5.0},
                               {0.5, 5.0}, {0.5, 10.0}, {0.8, 10.0}};
  int fromSegment = 5;  // 0: no start on a reference pose
  std::vector<std::string> modes = {"ANGLE", "KVALITATIV", "HISTOGRAM"};
  int tolerance = 0;
  double gain = 0.0;  // > 0: replaces the worlds' robot turn gain
  bool waymark = true;
  bool floorseg = true;
  std::string plotFile = defaultPlotFile();
  // Empty means that no CSV is written.
  std::string csvFile;
  bool ascii = false;
};

// Empty items are dropped: "a,,b" gives two items, and "" or "," gives none. Callers therefore
// test for an empty result themselves.
std::vector<std::string> splitList(const std::string& text, char separator) {
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, separator))
    if (!item.empty()) items.push_back(item);
  return items;
}

// Returns an empty string on success and otherwise the message for the user. The list is collected
// in a local vector first, so a bad pair late in the value leaves the starts untouched.
std::string parseStarts(const std::string& value, std::vector<Start>& starts) {
  std::vector<Start> parsed;
  for (const std::string& item : splitList(value, ',')) {
    const std::vector<std::string> parts = splitList(item, ':');
    Start start;
    // The size is tested first, because the short-circuit is what makes parts[0] and parts[1]
    // valid to read. "0.15:5" gives offsetM 0.15 and yawDeg 5.
    if (parts.size() != 2 || !sim::parseNumberOption(parts[0], -5.0, 5.0, start.offsetM).empty() ||
        !sim::parseNumberOption(parts[1], -180.0, 180.0, start.yawDeg).empty())
      return "needs OFFSET:YAW pairs separated by commas (metres -5..5, degrees -180..180)";
    parsed.push_back(start);
  }
  if (parsed.empty()) return "needs at least one OFFSET:YAW pair";
  // The given list replaces the default starts; it does not add to them.
  starts = parsed;
  return {};
}

// The handlers in the returned description write straight into settings, so settings must outlive
// the description. Each handler returns an empty string when it accepts the value and an error
// message when it does not.
platform::ProgramDescription describeOptions(Settings& settings) {
  const auto text = [](std::string& target) {
    // The capture binds to the Settings field that target refers to, so the handler stays usable
    // after text() has returned.
    return [&target](const std::string& value) {
      if (value.empty()) return std::string("needs a value");
      target = value;
      return std::string();
    };
  };
  // Builds the handler of an option without a value. The value to store is fixed when the table is
  // built: the skip options store false, --ascii stores true.
  const auto flag = [](bool& target, bool value) {
    return [&target, value](const std::string&) {
      target = value;
      return std::string();
    };
  };
  return {
      "sim-eval",
      "Measures waymark's teach and repeat in the corridor world and floorseg's free-floor "
      "drive in the room world, headless, and prints one table line per run.",
      {
          {"corridor", "WORLD", "world of the teach and repeat runs", text(settings.corridor)},
          {"room", "WORLD", "world of the free-floor runs", text(settings.room)},
          {"starts", "LIST",
           "repeat starts OFFSET:YAW (metres right, degrees right of the taught start), comma "
           "separated; default 0:0,0.15:5,0.3:5,0.5:5,0.5:10,0.8:10",
           [&settings](const std::string& value) { return parseStarts(value, settings.starts); }},
          {"from-segment", "K",
           "also repeat from the reference pose of segment K (0: not; default 5)",
           [&settings](const std::string& value) {
             // The number of taught segments is not known yet, so only a broad range is checked
             // here. measureTeachAndRepeat() leaves the extra start out when K exceeds that
             // number.
             return platform::parseIntOption(value, 0, 1000, settings.fromSegment);
           }},
          {"modes", "LIST",
           "navigation modes, comma separated (default ANGLE,KVALITATIV,HISTOGRAM)",
           [&settings](const std::string& value) {
             // The names are not compared with a list of known modes; they reach
             // sim::repeatRoute() as typed and also select the runs of each plot.
             settings.modes = splitList(value, ',');
             return settings.modes.empty() ? std::string("needs at least one mode") : std::string();
           }},
          {"tolerance", "N", "\"Tolerance\" trackbar value of the repeats (0: the phase's own)",
           [&settings](const std::string& value) {
             return platform::parseIntOption(value, 0, 10000, settings.tolerance);
           }},
          {"gain", "G", "robot turn gain instead of the worlds' own",
           [&settings](const std::string& value) {
             // The lower bound keeps a given gain above 0, the value that loadWorld() takes as
             // "keep the world's own".
             return sim::parseNumberOption(value, 0.01, 100.0, settings.gain);
           }},
          {"skip-waymark", "", "no teach and repeat runs", flag(settings.waymark, false)},
          {"skip-floorseg", "", "no free-floor runs", flag(settings.floorseg, false)},
          {"plot", "FILE.png", "the plot of every run (default: sim-eval.png beside this program)",
           text(settings.plotFile)},
          {"csv", "FILE", "every run's trajectory as CSV", text(settings.csvFile)},
          {"ascii", "", "also print the plots as text", flag(settings.ascii, true)},
      }};
}

// Wall time in seconds since an earlier cv::getTickCount() value, not simulated time.
double seconds(std::int64_t since) {
  return static_cast<double>(cv::getTickCount() - since) / cv::getTickFrequency();
}

// The channels are in OpenCV's blue, green, red order, so {200, 60, 0} is a blue. Tracks pick
// colours modulo 7 and symbols modulo 10: the eighth track has the first colour again but the
// symbol '8'.
const std::vector<cv::Scalar> kColours = {{200, 60, 0},  {0, 140, 0},   {0, 0, 220}, {160, 0, 160},
                                          {0, 140, 200}, {120, 120, 0}, {80, 80, 80}};
// Track 0 is drawn as '1', track 9 as '0', and track 10 starts over at '1'.
const std::string kSymbols = "1234567890";

// One table row and one plotted track. Plots and CSV runs point at the trajectory inside outcome,
// so a run must not move once those pointers have been taken.
struct RepeatRun {
  std::string mode;
  Start start;
  sim::RepeatOutcome outcome;
  double wallS;
};

// Gives "0.15/5" for a displaced start and "seg 5" for one on a reference pose. The yaw is rounded
// to whole degrees, so starts that differ by less can share a label, and with it a CSV run name.
std::string startLabel(const Start& start) {
  std::ostringstream out;
  if (start.atSegment > 0)
    out << "seg " << start.atSegment;
  else
    out << std::fixed << std::setprecision(2) << start.offsetM << "/" << std::setprecision(0)
        << start.yawDeg;
  return out.str();
}

// Formats in a stream of its own, so the precision and flags of std::cout stay as they are.
std::string fixed3(double value) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(3) << value;
  return out.str();
}

// Joins the values with single spaces, as in "0.012 0.034"; "-" stands for a run without arrivals.
std::string formatErrors(const std::vector<double>& errors) {
  std::string text;
  for (const double e : errors) text += (text.empty() ? "" : " ") + fixed3(e);
  return errors.empty() ? "-" : text;
}

// The column widths here are repeated in printRepeatRow(); change both together or the table no
// longer lines up.
void printRepeatHeader() {
  std::cout << "start: OFFSET m / YAW deg from the taught start, or a segment's reference pose\n"
               "lateral error: distance from the taught path at each arrival, m; to-ref: mean\n"
               "distance from an arrival to its segment's reference pose, m; along: the same\n"
               "along the reference heading only (early or late, not beside); first: segment\n"
               "and frame of the first frame with correspondence; lost-at: simulated s from\n"
               "the start of motion to the first frame reported lost\n\n"
            << std::left << std::setw(11) << "mode" << std::setw(10) << "start" << std::setw(9)
            << "reached" << std::setw(9) << "mean>=3" << std::setw(7) << "max" << std::setw(7)
            << "last" << std::setw(8) << "to-ref" << std::setw(7) << "along" << std::setw(8)
            << "no-corr" << std::setw(6) << "lost" << std::setw(8) << "lost-at" << std::setw(8)
            << "first" << std::setw(12) << "end" << std::setw(7) << "sim s" << std::setw(7)
            << "wall s"
            << "lateral error per arrival\n";
}

// Works out the row's averages from the raw outcome. taught must be the teach run that was
// repeated, since the arrivals' segment numbers index its reference poses. A column without data
// prints "-", which also avoids dividing by zero.
void printRepeatRow(const RepeatRun& run, const sim::TeachOutcome& taught) {
  const sim::RepeatOutcome& outcome = run.outcome;
  const std::vector<double>& errors = outcome.lateralErrorsM;
  double fromThird = 0.0, max = 0.0;
  int fromThirdCount = 0;
  for (std::size_t k = 0; k < errors.size(); ++k) {
    max = std::max(max, errors[k]);
    // k counts arrivals from 0, so k >= 2 begins with the third. The first two are left out of the
    // mean but still count towards the maximum. With errors 0.4, 0.2, 0.1 and 0.3 the mean is 0.2
    // and the maximum 0.4.
    if (k >= 2) {
      fromThird += errors[k];
      ++fromThirdCount;
    }
  }
  double toReference = 0.0, along = 0.0;
  for (const sim::Arrival& arrival : outcome.arrivals) {
    // Segments are numbered from 1 and the vector from 0. at() throws on a number outside the
    // taught route instead of reading past the end.
    const sim::Pose& reference =
        taught.referencePoses.at(static_cast<std::size_t>(arrival.segment - 1));
    const double dx = arrival.pose.x - reference.x, dy = arrival.pose.y - reference.y;
    toReference += std::hypot(dx, dy);
    // Projects the displacement onto the reference heading, in radians. With heading 0, an arrival
    // 0.3 m ahead and 0.4 m to the side adds 0.3 here and 0.5 to toReference. The absolute value
    // keeps early and late arrivals from cancelling out.
    along += std::fabs(dx * std::cos(reference.heading) + dy * std::sin(reference.heading));
  }
  // setw() pads only the next item written, so cells made of several parts, such as "3/10", are
  // built as one string first.
  std::ostringstream reached, first, lostAt;
  reached << outcome.segmentsReached() << '/' << outcome.segmentCount;
  if (outcome.firstCorrespondingSegment > 0)
    first << outcome.firstCorrespondingSegment << '@' << outcome.firstCorrespondingFrame;
  else
    first << '-';
  // A negative time means that no frame was reported lost.
  if (outcome.firstLostS >= 0.0)
    lostAt << std::fixed << std::setprecision(2) << outcome.firstLostS;
  else
    lostAt << '-';
  // The row ends in std::endl, so each result appears as soon as its run is over, even when the
  // output goes to a pipe.
  std::cout << std::left << std::setw(11) << run.mode << std::setw(10) << startLabel(run.start)
            << std::setw(9) << reached.str() << std::setw(9)
            << (fromThirdCount ? fixed3(fromThird / fromThirdCount) : "-") << std::setw(7)
            << (errors.empty() ? "-" : fixed3(max)) << std::setw(7)
            << (errors.empty() ? "-" : fixed3(errors.back())) << std::setw(8)
            << (outcome.arrivals.empty() ? "-" : fixed3(toReference / outcome.arrivals.size()))
            << std::setw(7)
            << (outcome.arrivals.empty() ? "-" : fixed3(along / outcome.arrivals.size()))
            << std::setw(8) << outcome.framesWithoutCorrespondence << std::setw(6)
            << outcome.framesLost << std::setw(8) << lostAt.str() << std::setw(8) << first.str()
            << std::setw(12) << outcome.endReason << std::setw(7) << std::fixed
            << std::setprecision(1) << outcome.simulatedTimeS << std::setw(7) << run.wallS
            << formatErrors(errors) << std::endl;
}

// The teach run and every repeat, with their plots and CSV runs. Returns the
// exit status: 0, or 1 when the teach phase or a directory failed.
struct CorridorResults {
  // Must be set before measureTeachAndRepeat() and plotTeachAndRepeat() are called; both
  // dereference it without a test.
  std::unique_ptr<sim::World> world;
  sim::TeachOutcome taught;
  // In the order they were run: grouped by mode, and within a mode by start.
  std::vector<RepeatRun> repeats;
};

// The route is taught first because every repeat needs its result, and both work with the same
// temporary directory, which therefore stays until the last repeat is over.
int measureTeachAndRepeat(const Settings& settings, CorridorResults& results) {
  const sim::World& corridor = *results.world;
  const sim::Renderer renderer(corridor);
  std::string dirTemplate = (std::filesystem::temp_directory_path() / "sim-eval-XXXXXX").string();
  // mkdtemp() replaces the six X in place and so needs a writable buffer. It creates a new
  // directory with a unique name, which keeps runs in parallel apart.
  if (mkdtemp(dirTemplate.data()) == nullptr) {
    std::cerr << "sim-eval: cannot create a temporary directory\n";
    return 1;
  }
  const std::filesystem::path routeDir = dirTemplate;
  const sim::WaymarkRunPlace place{routeDir, 0, 0};

  // One platform serves the teach run and all repeats. Its console text is printed only when
  // teaching fails, so that it does not break up the table.
  platform::QuietPlatform quiet;
  const std::int64_t teachStart = cv::getTickCount();
  results.taught = sim::teachRoute(quiet, corridor, renderer, place);
  const sim::TeachOutcome& taught = results.taught;
  std::cout << "Teach and repeat in " << settings.corridor << " (" << corridor.camera.width << " x "
            << corridor.camera.height << ", turn gain " << corridor.robot.turnGain
            << "): " << taught.segments() << " segments taught in " << std::fixed
            << std::setprecision(1) << seconds(teachStart) << " s (status " << taught.status
            << ")\n";
  // Without a taught route there is nothing to repeat. The directory is removed here too, because
  // this return skips the removal at the end.
  if (taught.status != 0) {
    std::cerr << quiet.consoleText();
    std::filesystem::remove_all(routeDir);
    return 1;
  }
  std::vector<Start> starts = settings.starts;
  // The upper bound protects the index into referencePoses below. With the default of 5 and a
  // route of 4 segments, no such start is added.
  if (settings.fromSegment > 0 && settings.fromSegment <= taught.segments())
    starts.push_back({0.0, 0.0, settings.fromSegment});
  printRepeatHeader();
  for (const std::string& mode : settings.modes) {
    for (const Start& start : starts) {
      sim::RepeatSettings repeat;
      repeat.offsetM = start.offsetM;
      repeat.yawDeg = start.yawDeg;
      if (start.atSegment > 0)
        repeat.startPose = taught.referencePoses[static_cast<std::size_t>(start.atSegment - 1)];
      repeat.navigationMode = mode;
      repeat.tolerance = settings.tolerance;
      // The clock is read before the initialiser of run, because the whole repeat takes place
      // inside it. wallS is 0.0 until the repeat has returned.
      const std::int64_t began = cv::getTickCount();
      RepeatRun run{mode, start, sim::repeatRoute(quiet, corridor, renderer, place, taught, repeat),
                    0.0};
      run.wallS = seconds(began);
      // Print before the push_back below, which moves the contents out of run.
      printRepeatRow(run, taught);
      results.repeats.push_back(std::move(run));
    }
  }
  std::filesystem::remove_all(routeDir);
  return 0;
}

// Adds one plot per mode and one CSV entry per run. The entries in csvRuns point into results, so
// results must stay alive and unchanged until the CSV has been written.
void plotTeachAndRepeat(const Settings& settings, const CorridorResults& results,
                        std::vector<cv::Mat>& plots, std::vector<sim::NamedTrajectory>& csvRuns) {
  for (const std::string& mode : settings.modes) {
    std::vector<sim::PlotTrack> tracks;
    tracks.push_back({"taught path (rings: segment references)", &results.taught.trajectory,
                      cv::Scalar::all(0), '.', results.taught.referencePoses});
    // Counts only the repeats of this mode. As every mode runs the same starts in the same order,
    // a start keeps its colour and symbol from plot to plot when each mode is listed once.
    std::size_t index = 0;
    for (const RepeatRun& run : results.repeats) {
      if (run.mode != mode) continue;
      std::ostringstream label;
      label << "start " << startLabel(run.start) << ": " << run.outcome.segmentsReached() << "/"
            << run.outcome.segmentCount << " reached (rings: arrivals)";
      std::vector<sim::Pose> arrivals;
      for (const sim::Arrival& a : run.outcome.arrivals) arrivals.push_back(a.pose);
      tracks.push_back({label.str(), &run.outcome.trajectory, kColours[index % kColours.size()],
                        kSymbols[index % kSymbols.size()], arrivals});
      ++index;
    }
    plots.push_back(
        sim::plotTrajectories(*results.world, tracks, "teach and repeat, " + mode, 150));
    if (settings.ascii)
      std::cout << '\n' << mode << ":\n" << sim::asciiPlot(*results.world, tracks, 90);
  }
  // Added outside the loop over the modes, so that the taught path is in the CSV once although
  // every plot shows it.
  csvRuns.push_back({"teach", &results.taught.trajectory});
  for (const RepeatRun& run : results.repeats)
    csvRuns.push_back(
        {"repeat-" + run.mode + "-" + startLabel(run.start), &run.outcome.trajectory});
}

struct FloorRun {
  sim::FreeFloorModes modes;
  sim::FreeFloorOutcome outcome;
  double wallS;
};

// Drives the room once per entry of the grid and prints a row after each drive. The outcomes are
// appended to floorRuns for plotFreeFloor().
void measureFreeFloor(const Settings& settings, const sim::World& room,
                      std::vector<FloorRun>& floorRuns) {
  const sim::Renderer renderer(room);
  std::cout << "\nFree floor in " << settings.room << ", " << std::setprecision(0)
            << room.freeFloorDurationS << " s of simulated time, turn gain " << std::setprecision(1)
            << room.robot.turnGain << ":\n\n"
            << std::left << std::setw(14) << "segmentation" << std::setw(14) << "combination"
            << std::setw(13) << "steering" << std::setw(8) << "status" << std::setw(12)
            << "collisions" << std::setw(12) << "distance m"
            << "wall s\n";
  // The combination mode is varied only under "sampleThresh". The floodfill entries still carry
  // "weight" to fill the field, and the table shows "-" for them.
  const std::vector<sim::FreeFloorModes> grid = {{"floodfill", "weight", "imagetrace"},
                                                 {"floodfill", "weight", "ratenonzero"},
                                                 {"sampleThresh", "weight", "imagetrace"},
                                                 {"sampleThresh", "weight", "ratenonzero"},
                                                 {"sampleThresh", "intersection", "imagetrace"},
                                                 {"sampleThresh", "intersection", "ratenonzero"}};
  for (const sim::FreeFloorModes& modes : grid) {
    // Each drive gets a new platform, so nothing kept in it carries over to the next one.
    platform::QuietPlatform quiet;
    const std::int64_t start = cv::getTickCount();
    FloorRun run{modes, sim::driveFreeFloor(quiet, room, renderer, modes, 0, 0, 0.0), 0.0};
    run.wallS = seconds(start);
    std::cout << std::left << std::setw(14) << modes.segmentationMode << std::setw(14)
              << (modes.segmentationMode == "floodfill" ? "-" : modes.combinationMode)
              << std::setw(13) << modes.steeringMode << std::setw(8) << run.outcome.status
              << std::setw(12) << run.outcome.collisions << std::setw(12) << std::fixed
              << std::setprecision(2) << run.outcome.distanceDrivenM << std::setprecision(1)
              << run.wallS << std::endl;
    floorRuns.push_back(std::move(run));
  }
}

// Puts all drives into a single plot. The tracks and csvRuns point into floorRuns, so it has to be
// complete before this call and must not change until the CSV has been written.
void plotFreeFloor(const Settings& settings, const sim::World& room,
                   const std::vector<FloorRun>& floorRuns, std::vector<cv::Mat>& plots,
                   std::vector<sim::NamedTrajectory>& csvRuns) {
  std::vector<sim::PlotTrack> tracks;
  for (std::size_t i = 0; i < floorRuns.size(); ++i) {
    const FloorRun& run = floorRuns[i];
    std::ostringstream label;
    label << run.modes.segmentationMode
          << (run.modes.segmentationMode == "floodfill" ? "" : "/" + run.modes.combinationMode)
          << " + " << run.modes.steeringMode << ": " << run.outcome.collisions << " collisions, "
          << std::fixed << std::setprecision(1) << run.outcome.distanceDrivenM << " m";
    // The last member is empty because a free-floor drive has no arrivals to mark with rings.
    tracks.push_back({label.str(),
                      &run.outcome.trajectory,
                      kColours[i % kColours.size()],
                      kSymbols[i % kSymbols.size()],
                      {}});
  }
  plots.push_back(sim::plotTrajectories(room, tracks, "free floor, floorseg's turn", 120));
  if (settings.ascii) std::cout << "\nfree floor:\n" << sim::asciiPlot(room, tracks, 90);
  // The combination mode stays in the CSV name even for floodfill, as in
  // "freefloor-floodfill-weight-imagetrace", although the plot label omits it.
  for (const FloorRun& run : floorRuns)
    csvRuns.push_back({"freefloor-" + run.modes.segmentationMode + "-" + run.modes.combinationMode +
                           "-" + run.modes.steeringMode,
                       &run.outcome.trajectory});
}

// The plots side by side in one PNG.
void writePlotSheet(const std::string& file, const std::vector<cv::Mat>& plots) {
  // The sheet is as wide as all plots together and as high as the highest. Plots of 600 x 400 and
  // 300 x 500 give 900 x 500, with white below the first.
  int width = 0, height = 0;
  for (const cv::Mat& plot : plots) {
    width += plot.cols;
    height = std::max(height, plot.rows);
  }
  cv::Mat sheet(height, width, CV_8UC3, cv::Scalar::all(255));
  int x = 0;
  for (const cv::Mat& plot : plots) {
    // The target is a fixed region of the sheet, so a plot must have the sheet's type, 8 bits and
    // three channels.
    plot.copyTo(sheet(cv::Rect(x, 0, plot.cols, plot.rows)));
    x += plot.cols;
  }
  // PNG is lossless, so level 9 costs only time and makes the file smaller. A failed write is
  // reported but does not change the exit status.
  if (cv::imwrite(file, sheet, {cv::IMWRITE_PNG_COMPRESSION, 9}))
    std::cout << "\nplot: " << file << '\n';
  else
    std::cerr << "sim-eval: cannot write " << file << '\n';
}

// Loads a world, applying --gain and printing its warnings; null when it
// cannot be used (the reason is printed).
std::unique_ptr<sim::World> loadWorld(const std::string& file, const Settings& settings) {
  std::unique_ptr<sim::World> world;
  try {
    // A world that cannot be loaded arrives as an exception; it becomes a message and a null
    // pointer, which main() turns into exit status 2.
    world = std::make_unique<sim::World>(sim::loadWorld(file));
  } catch (const std::exception& e) {
    std::cerr << "sim-eval: " << e.what() << '\n';
    return nullptr;
  }
  if (settings.gain > 0) world->robot.turnGain = settings.gain;
  // Warnings go to stderr, apart from the tables on stdout, and do not stop the run.
  for (const std::string& warning : world->warnings) std::cerr << "sim-eval: " << warning << '\n';
  return world;
}

}  // namespace

// Exit status 0 means that the runs were carried out, whatever they measured: collisions or missed
// segments do not change it. It is 1 when teaching, the temporary directory or the CSV fails, and
// 2 when a world cannot be loaded.
int main(int argc, char** argv) {
  Settings settings;
  // Parsing fills settings through the handlers. An exit code comes back only when the program
  // should stop here.
  if (const auto exitCode = platform::exitCodeFor(platform::parseProgramOptions(
          argc, argv, describeOptions(settings), std::cout, std::cerr)))
    return *exitCode;

  std::vector<cv::Mat> plots;
  std::vector<sim::NamedTrajectory> csvRuns;
  // Declared outside the block below because csvRuns keeps pointers to its trajectories until the
  // CSV is written at the end. The same goes for floorRuns.
  CorridorResults corridor;
  if (settings.waymark) {
    corridor.world = loadWorld(settings.corridor, settings);
    if (!corridor.world) return 2;
    if (const int status = measureTeachAndRepeat(settings, corridor)) return status;
    plotTeachAndRepeat(settings, corridor, plots, csvRuns);
  }

  std::vector<FloorRun> floorRuns;
  std::unique_ptr<sim::World> room;
  if (settings.floorseg) {
    room = loadWorld(settings.room, settings);
    if (!room) return 2;
    measureFreeFloor(settings, *room, floorRuns);
    plotFreeFloor(settings, *room, floorRuns, plots, csvRuns);
  }

  // plots is empty when both parts are skipped; no sheet is written then.
  if (!settings.plotFile.empty() && !plots.empty()) writePlotSheet(settings.plotFile, plots);
  // Written last, when both parts have added their runs.
  if (!settings.csvFile.empty() && !sim::writeTrajectoryCsv(settings.csvFile, csvRuns)) {
    std::cerr << "sim-eval: cannot write " << settings.csvFile << '\n';
    return 1;
  }
  return 0;
}
