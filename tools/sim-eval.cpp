// sim-eval: measures both navigators in the simulator, headless.
//
//   sim-eval [--corridor WORLD] [--room WORLD] [--offsets 0,0.15,0.3,0.5]
//            [--yaw DEG] [--modes ANGLE,KVALITATIV] [--tolerance N] [--gain G]
//            [--skip-waymark] [--skip-floorseg] [--plot FILE.png]
//            [--csv FILE] [--ascii]
//
// Teach and repeat: the corridor's scripted route is taught once, then
// repeated from the taught start displaced sideways by every offset (metres,
// to the right) and turned by --yaw degrees to the right (0 for the 0 m
// start), with every navigation mode. One table line per repeat: segments
// reached, the lateral distance from the taught path at each arrival, the
// mean of those from the third segment on, frames without correspondence, why
// the run ended, simulated and wall time.
// Free floor: floorseg's turn drives the robot in the room for the world's
// free-floor time, for every pair of segmentation and steering mode (and both
// combination modes under "sampleThresh"): collisions, distance driven.
// The plot shows the taught path and the repeats of every mode, and the
// free-floor drives; --ascii also prints it as text.
#include "sim/plot.hpp"
#include "sim/quiet_platform.hpp"
#include "sim/simulation.hpp"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Settings {
  std::string corridor = "sim/worlds/corridor.yml";
  std::string room = "sim/worlds/room.yml";
  std::vector<double> offsets = {0.0, 0.15, 0.3, 0.5};
  double yawDeg = 5.0;
  std::vector<std::string> modes = {"ANGLE", "KVALITATIV"};
  int tolerance = 0;
  double gain = 0.0;  // > 0: replaces the worlds' robot turn gain
  bool waymark = true;
  bool floorseg = true;
  std::string plotFile = "sim-eval.png";
  std::string csvFile;
  bool ascii = false;
};

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) items.push_back(item);
  return items;
}

bool parseNumber(const std::string& text, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return !text.empty() && end != nullptr && *end == '\0';
}

int usage(const char* problem) {
  std::cerr << "sim-eval: " << problem << "\n"
            << "usage: sim-eval [--corridor WORLD] [--room WORLD] [--offsets LIST] [--yaw DEG]\n"
               "                [--modes LIST] [--tolerance N] [--gain G] [--skip-waymark]\n"
               "                [--skip-floorseg]\n"
               "                [--plot FILE.png] [--csv FILE] [--ascii]\n";
  return 2;
}

double seconds(std::int64_t since) {
  return static_cast<double>(cv::getTickCount() - since) / cv::getTickFrequency();
}

const std::vector<cv::Scalar> kColours = {{200, 60, 0},  {0, 140, 0},   {0, 0, 220},
                                          {160, 0, 160}, {0, 140, 200}, {120, 120, 0}};
const std::string kSymbols = "1234567890";

struct RepeatRun {
  std::string mode;
  double offsetM;
  double yawDeg;
  sim::RepeatOutcome outcome;
  double wallS;
};

std::string formatErrors(const std::vector<double>& errors) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(3);
  for (std::size_t i = 0; i < errors.size(); ++i) out << (i ? " " : "") << errors[i];
  return errors.empty() ? "-" : out.str();
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) return {};
      return argv[++i];
    };
    if (arg == "--corridor") {
      settings.corridor = value();
    } else if (arg == "--room") {
      settings.room = value();
    } else if (arg == "--offsets") {
      settings.offsets.clear();
      for (const std::string& item : splitList(value())) {
        double offset = 0.0;
        if (!parseNumber(item, offset)) return usage("--offsets needs numbers separated by commas");
        settings.offsets.push_back(offset);
      }
    } else if (arg == "--yaw") {
      if (!parseNumber(value(), settings.yawDeg)) return usage("--yaw needs a number");
    } else if (arg == "--modes") {
      settings.modes = splitList(value());
    } else if (arg == "--tolerance") {
      double tolerance = 0.0;
      if (!parseNumber(value(), tolerance) || tolerance < 0)
        return usage("--tolerance needs N >= 0");
      settings.tolerance = static_cast<int>(tolerance);
    } else if (arg == "--gain") {
      if (!parseNumber(value(), settings.gain) || settings.gain <= 0)
        return usage("--gain needs a number > 0");
    } else if (arg == "--skip-waymark") {
      settings.waymark = false;
    } else if (arg == "--skip-floorseg") {
      settings.floorseg = false;
    } else if (arg == "--plot") {
      settings.plotFile = value();
    } else if (arg == "--csv") {
      settings.csvFile = value();
    } else if (arg == "--ascii") {
      settings.ascii = true;
    } else if (arg == "--help") {
      usage("measures waymark and floorseg in the simulator");
      return 0;
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
  }

  std::vector<cv::Mat> plots;
  std::vector<sim::NamedTrajectory> csvRuns;
  sim::TeachOutcome taught;
  std::vector<RepeatRun> repeats;
  std::unique_ptr<sim::World> corridor;

  if (settings.waymark) {
    try {
      corridor = std::make_unique<sim::World>(sim::loadWorld(settings.corridor));
    } catch (const std::exception& e) {
      std::cerr << "sim-eval: " << e.what() << '\n';
      return 2;
    }
    if (settings.gain > 0) corridor->robot.turnGain = settings.gain;
    for (const std::string& warning : corridor->warnings)
      std::cerr << "sim-eval: " << warning << '\n';
    const sim::Renderer renderer(*corridor);
    std::string dirTemplate = (std::filesystem::temp_directory_path() / "sim-eval-XXXXXX").string();
    if (mkdtemp(dirTemplate.data()) == nullptr) {
      std::cerr << "sim-eval: cannot create a temporary directory\n";
      return 1;
    }
    const std::filesystem::path routeDir = dirTemplate;
    const sim::WaymarkRunPlace place{routeDir, 0, 0};

    sim::QuietPlatform quiet;
    const std::int64_t teachStart = cv::getTickCount();
    taught = sim::teachRoute(quiet, *corridor, renderer, place);
    std::cout << "Teach and repeat in " << settings.corridor << " (" << corridor->camera.width
              << " x " << corridor->camera.height << ", turn gain " << corridor->robot.turnGain
              << "): " << taught.segments() << " segments taught in " << std::fixed
              << std::setprecision(1) << seconds(teachStart) << " s (status " << taught.status
              << ")\n";
    if (taught.status != 0) {
      std::cerr << quiet.consoleText();
      std::filesystem::remove_all(routeDir);
      return 1;
    }
    std::cout << "lateral error: distance from the taught path at each arrival, m; to-ref: mean\n"
                 "distance from an arrival to its segment's reference pose, m\n\n"
              << std::left << std::setw(11) << "mode" << std::setw(8) << "offset" << std::setw(6)
              << "yaw" << std::setw(9) << "reached" << std::setw(10) << "mean>=3" << std::setw(8)
              << "max" << std::setw(8) << "to-ref" << std::setw(9) << "no-corr" << std::setw(12)
              << "end" << std::setw(8) << "sim s" << std::setw(8) << "wall s"
              << "lateral error per arrival\n";
    for (const std::string& mode : settings.modes) {
      for (const double offset : settings.offsets) {
        sim::RepeatSettings repeat;
        repeat.offsetM = offset;
        repeat.yawDeg = offset == 0.0 ? 0.0 : settings.yawDeg;
        repeat.navigationMode = mode;
        repeat.tolerance = settings.tolerance;
        const std::int64_t start = cv::getTickCount();
        RepeatRun run{mode, offset, repeat.yawDeg,
                      sim::repeatRoute(quiet, *corridor, renderer, place, taught, repeat), 0.0};
        run.wallS = seconds(start);
        const std::vector<double>& errors = run.outcome.lateralErrorsM;
        double fromThird = 0.0, max = 0.0;
        int fromThirdCount = 0;
        for (std::size_t k = 0; k < errors.size(); ++k) {
          max = std::max(max, errors[k]);
          if (k >= 2) {
            fromThird += errors[k];
            ++fromThirdCount;
          }
        }
        double toReference = 0.0;
        const std::vector<sim::Arrival>& arrivals = run.outcome.arrivals;
        for (std::size_t k = 0; k < arrivals.size() && k < taught.referencePoses.size(); ++k)
          toReference += std::hypot(arrivals[k].pose.x - taught.referencePoses[k].x,
                                    arrivals[k].pose.y - taught.referencePoses[k].y);
        std::ostringstream reached, mean, maxText, toReferenceText;
        toReferenceText << std::fixed << std::setprecision(3)
                        << toReference / std::max<std::size_t>(1, arrivals.size());
        reached << run.outcome.segmentsReached() << '/' << run.outcome.segmentCount;
        mean << std::fixed << std::setprecision(3) << fromThird / std::max(1, fromThirdCount);
        maxText << std::fixed << std::setprecision(3) << max;
        std::cout << std::left << std::setw(11) << mode << std::setw(8) << std::setprecision(2)
                  << offset << std::setw(6) << std::setprecision(0) << run.yawDeg << std::setw(9)
                  << reached.str() << std::setw(10) << (fromThirdCount ? mean.str() : "-")
                  << std::setw(8) << (errors.empty() ? "-" : maxText.str()) << std::setw(8)
                  << (arrivals.empty() ? "-" : toReferenceText.str()) << std::setw(9)
                  << run.outcome.framesWithoutCorrespondence << std::setw(12)
                  << run.outcome.endReason << std::setw(8) << std::setprecision(1)
                  << run.outcome.simulatedTimeS << std::setw(8) << run.wallS << formatErrors(errors)
                  << std::endl;
        repeats.push_back(std::move(run));
      }
    }
    std::filesystem::remove_all(routeDir);

    for (const std::string& mode : settings.modes) {
      std::vector<sim::PlotTrack> tracks;
      tracks.push_back({"taught path (rings: segment references)", &taught.trajectory,
                        cv::Scalar::all(0), '.', taught.referencePoses});
      std::size_t index = 0;
      for (const RepeatRun& run : repeats) {
        if (run.mode != mode) continue;
        std::ostringstream label;
        label << std::fixed << std::setprecision(2) << "start " << run.offsetM << " m, "
              << std::setprecision(0) << run.yawDeg << " deg: " << run.outcome.segmentsReached()
              << "/" << run.outcome.segmentCount << " reached (rings: arrivals)";
        std::vector<sim::Pose> arrivals;
        for (const sim::Arrival& a : run.outcome.arrivals) arrivals.push_back(a.pose);
        tracks.push_back({label.str(), &run.outcome.trajectory, kColours[index % kColours.size()],
                          kSymbols[index % kSymbols.size()], arrivals});
        ++index;
      }
      plots.push_back(sim::plotTrajectories(*corridor, tracks, "teach and repeat, " + mode, 150));
      if (settings.ascii)
        std::cout << '\n' << mode << ":\n" << sim::asciiPlot(*corridor, tracks, 90);
    }
    csvRuns.push_back({"teach", &taught.trajectory});
    for (const RepeatRun& run : repeats) {
      std::ostringstream name;
      name << "repeat-" << run.mode << "-" << run.offsetM;
      csvRuns.push_back({name.str(), &run.outcome.trajectory});
    }
  }

  struct FloorRun {
    sim::FreeFloorModes modes;
    sim::FreeFloorOutcome outcome;
    double wallS;
  };
  std::vector<FloorRun> floorRuns;
  std::unique_ptr<sim::World> room;
  if (settings.floorseg) {
    try {
      room = std::make_unique<sim::World>(sim::loadWorld(settings.room));
    } catch (const std::exception& e) {
      std::cerr << "sim-eval: " << e.what() << '\n';
      return 2;
    }
    if (settings.gain > 0) room->robot.turnGain = settings.gain;
    for (const std::string& warning : room->warnings) std::cerr << "sim-eval: " << warning << '\n';
    const sim::Renderer renderer(*room);
    std::cout << "\nFree floor in " << settings.room << ", " << std::setprecision(0)
              << room->freeFloorDurationS << " s of simulated time, turn gain "
              << std::setprecision(1) << room->robot.turnGain << ":\n\n"
              << std::left << std::setw(14) << "segmentation" << std::setw(14) << "combination"
              << std::setw(13) << "steering" << std::setw(8) << "status" << std::setw(12)
              << "collisions" << std::setw(12) << "distance m"
              << "wall s\n";
    const std::vector<sim::FreeFloorModes> grid = {{"floodfill", "weight", "imagetrace"},
                                                   {"floodfill", "weight", "ratenonzero"},
                                                   {"sampleThresh", "weight", "imagetrace"},
                                                   {"sampleThresh", "weight", "ratenonzero"},
                                                   {"sampleThresh", "intersection", "imagetrace"},
                                                   {"sampleThresh", "intersection", "ratenonzero"}};
    for (const sim::FreeFloorModes& modes : grid) {
      sim::QuietPlatform quiet;
      const std::int64_t start = cv::getTickCount();
      FloorRun run{modes, sim::driveFreeFloor(quiet, *room, renderer, modes, 0, 0, 0.0), 0.0};
      run.wallS = seconds(start);
      std::cout << std::left << std::setw(14) << modes.segmentationMode << std::setw(14)
                << (modes.segmentationMode == "floodfill" ? "-" : modes.combinationMode)
                << std::setw(13) << modes.steeringMode << std::setw(8) << run.outcome.status
                << std::setw(12) << run.outcome.collisions << std::setw(12) << std::fixed
                << std::setprecision(2) << run.outcome.distanceDrivenM << std::setprecision(1)
                << run.wallS << std::endl;
      floorRuns.push_back(std::move(run));
    }
    std::vector<sim::PlotTrack> tracks;
    for (std::size_t i = 0; i < floorRuns.size(); ++i) {
      const FloorRun& run = floorRuns[i];
      std::ostringstream label;
      label << run.modes.segmentationMode
            << (run.modes.segmentationMode == "floodfill" ? "" : "/" + run.modes.combinationMode)
            << " + " << run.modes.steeringMode << ": " << run.outcome.collisions << " collisions, "
            << std::fixed << std::setprecision(1) << run.outcome.distanceDrivenM << " m";
      tracks.push_back({label.str(),
                        &run.outcome.trajectory,
                        kColours[i % kColours.size()],
                        kSymbols[i % kSymbols.size()],
                        {}});
    }
    plots.push_back(sim::plotTrajectories(*room, tracks, "free floor, floorseg's turn", 120));
    if (settings.ascii) std::cout << "\nfree floor:\n" << sim::asciiPlot(*room, tracks, 90);
    for (const FloorRun& run : floorRuns)
      csvRuns.push_back({"freefloor-" + run.modes.segmentationMode + "-" +
                             run.modes.combinationMode + "-" + run.modes.steeringMode,
                         &run.outcome.trajectory});
  }

  if (!settings.plotFile.empty() && !plots.empty()) {
    int width = 0, height = 0;
    for (const cv::Mat& plot : plots) {
      width += plot.cols;
      height = std::max(height, plot.rows);
    }
    cv::Mat sheet(height, width, CV_8UC3, cv::Scalar::all(255));
    int x = 0;
    for (const cv::Mat& plot : plots) {
      plot.copyTo(sheet(cv::Rect(x, 0, plot.cols, plot.rows)));
      x += plot.cols;
    }
    if (cv::imwrite(settings.plotFile, sheet, {cv::IMWRITE_PNG_COMPRESSION, 9}))
      std::cout << "\nplot: " << settings.plotFile << '\n';
    else
      std::cerr << "sim-eval: cannot write " << settings.plotFile << '\n';
  }
  if (!settings.csvFile.empty() && !sim::writeTrajectoryCsv(settings.csvFile, csvRuns)) {
    std::cerr << "sim-eval: cannot write " << settings.csvFile << '\n';
    return 1;
  }
  return 0;
}
