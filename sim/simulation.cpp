/*
 * Runs whole simulated sessions: teaching a route and driving it again, or a free-floor drive.
 * Each session wraps the given platform in a SimPlatform, lets the phase code run on it until it
 * returns, and then copies the recorded facts into an outcome. A repeat depends on the teach run
 * before it in two ways: it works in the directory where the route was stored, and its arrivals
 * are measured against the taught trajectory. The run functions at the end load the world, print a
 * summary, write the optional CSV file and turn the result into an exit status.
 */
#include "sim/simulation.hpp"

#include "floorseg/navigate_by_segmentation.hpp"
#include "waymark/navigate/navigation_phase.hpp"
#include "waymark/route/route_store.hpp"
#include "waymark/teach/teach_phase.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace sim {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Switches the process's working directory for a scope.
class WorkingDirectory {
 public:
  // The working directory belongs to the whole process, so other threads must not rely on relative
  // paths meanwhile. If the switch throws, the directory is unchanged and the destructor does not
  // run.
  explicit WorkingDirectory(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() {
    // The error_code overload keeps a failed return from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

// A fresh directory under the system's temporary directory, removed with it.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp creates the directory and overwrites the six X in place, so the pattern must be
    // writable and holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot create a temporary directory in " +
                               std::filesystem::temp_directory_path().string());
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Resolves against the working directory at the time of the call. An empty path stays empty
// because the caller takes it to mean that no file is wanted.
std::string absolute(const std::string& path) {
  if (path.empty()) return path;
  return std::filesystem::absolute(path).string();
}

}  // namespace

// Moves the start to the robot's right by offsetM and turns it clockwise by yawDeg; negative
// values go the other way. From the origin at heading 0, an offset of 0.1 and a yaw of 90 give y =
// -0.1 and heading -pi/2. The shift uses the original heading, so the yaw does not affect its
// direction.
Pose displacedStart(const Pose& start, double offsetM, double yawDeg) {
  // The robot's right is its heading turned clockwise by 90 degrees.
  const cv::Point2d right(std::sin(start.heading), -std::cos(start.heading));
  Pose pose = start;
  pose.x += right.x * offsetM;
  pose.y += right.y * offsetM;
  pose.heading -= yawDeg * kPi / 180.0;
  return pose;
}

// Shortest distance from the point to the line through the moving samples, infinite when there are
// none. Measuring to the pieces between samples matters: for samples at (0, 0) and (1, 0), the
// point (0.5, 0.2) is 0.2 away, not the 0.54 to the nearest sample.
double distanceToPath(const std::vector<TrajectorySample>& path, cv::Point2d point) {
  double best = std::numeric_limits<double>::infinity();
  const TrajectorySample* previous = nullptr;
  for (const TrajectorySample& sample : path) {
    if (!sample.moving) continue;
    const cv::Point2d here(sample.pose.x, sample.pose.y);
    if (previous == nullptr) {
      best = std::hypot(point.x - here.x, point.y - here.y);
    } else {
      const cv::Point2d before(previous->pose.x, previous->pose.y);
      best = std::min(best, distanceToSegment(point, before, here));
    }
    previous = &sample;
  }
  return best;
}

// Drives the world's teach path while the teach phase stores the route in place.routeDir. The
// robot waits for the "INIT" window to close, so the path is timed from the end of the warm-up.
TeachOutcome teachRoute(platform::Platform& inner, const World& world, const Renderer& renderer,
                        const WaymarkRunPlace& place, waymark::Matcher matcher) {
  SimRunOptions options;
  options.drive = DriveMode::Scripted;
  options.start = world.start;
  options.holdUntilClosed = "INIT";
  options.echoConsole = place.echoConsole;
  SimPlatform platform(inner, world, renderer, options);
  TeachOutcome outcome;
  {
    // Switched just for the phase, so that relative route file names resolve inside routeDir, and
    // restored at the end of the block even if the phase throws.
    const WorkingDirectory inRouteDir(place.routeDir);
    outcome.status =
        waymark::teachPhase(platform, waymark::kKeyPointsFile, waymark::kDescriptorsFile,
                            waymark::kSegNumFile, place.windowX, place.windowY, matcher);
  }
  outcome.trajectory = platform.trajectory();
  outcome.referencePoses = platform.referencePoses();
  return outcome;
}

RepeatOutcome repeatRoute(platform::Platform& inner, const World& world, const Renderer& renderer,
                          const WaymarkRunPlace& place, const TeachOutcome& taught,
                          const RepeatSettings& settings) {
  SimRunOptions options;
  options.drive = DriveMode::Steered;
  options.start = settings.startPose
                      ? *settings.startPose
                      : displacedStart(world.start, settings.offsetM, settings.yawDeg);
  options.holdUntilClosed = "INIT";
  options.stopAfterS = world.repeatTimeLimitS;
  options.stopWhenStuckS = settings.stopWhenStuckS;
  options.stopWhenLostS = settings.stopWhenLostS;
  options.tolerance = settings.tolerance;
  options.echoConsole = place.echoConsole;
  SimPlatform platform(inner, world, renderer, options);
  RepeatOutcome outcome;
  int finalTurn = 0;
  {
    const WorkingDirectory inRouteDir(place.routeDir);
    // A field of view of 0 or less in the settings selects the world camera's own.
    outcome.status = waymark::navigationPhase(
        platform, waymark::kKeyPointsFile, waymark::kDescriptorsFile, waymark::kSegNumFile,
        &finalTurn, place.windowX, place.windowY, settings.navigationMode,
        settings.hfovDeg > 0.0 ? settings.hfovDeg : world.camera.horizontalFovDeg,
        settings.matcher);
  }
  outcome.segmentCount = taught.segments();
  outcome.arrivals = platform.arrivals();
  // One error for each arrival, in the same order. Distances carry no sign, so left and right of
  // the route look alike.
  for (const Arrival& arrival : outcome.arrivals)
    outcome.lateralErrorsM.push_back(
        distanceToPath(taught.trajectory, {arrival.pose.x, arrival.pose.y}));
  outcome.framesWithoutCorrespondence = platform.framesWithoutCorrespondence();
  outcome.framesLost = platform.framesLost();
  // A failing status is named first. "route done" is left for a phase that ended with 0 while no
  // stop condition held.
  if (outcome.status != 0)
    outcome.endReason = "status " + std::to_string(outcome.status);
  else if (platform.stopping())
    outcome.endReason = platform.stopReason();
  else
    outcome.endReason = "route done";
  // Negative means no moving sample yet. The simulated time runs from the first moving sample to
  // the last sample, so samples from 0.28 s to 1.28 s give 1 s.
  double motionStartS = -1.0;
  for (const TrajectorySample& sample : platform.trajectory()) {
    if (sample.moving && motionStartS < 0.0) {
      motionStartS = sample.timeS;
      outcome.simulatedTimeS = platform.trajectory().back().timeS - sample.timeS;
    }
    if (sample.corresponded && outcome.firstCorrespondingSegment == 0) {
      outcome.firstCorrespondingSegment = sample.segment;
      outcome.firstCorrespondingFrame = sample.phaseFrame;
    }
    // While no moving sample has been seen, max() replaces the -1 marker by 0 so that it does not
    // add a second.
    if (sample.lost && outcome.firstLostS < 0.0)
      outcome.firstLostS = sample.timeS - std::max(motionStartS, 0.0);
  }
  outcome.trajectory = platform.trajectory();
  return outcome;
}

// Sets no window to wait for, so the robot moves from the first frame, and no stuck or lost limit,
// so the platform does not end the run because of an obstacle.
FreeFloorOutcome driveFreeFloor(platform::Platform& inner, const World& world,
                                const Renderer& renderer, const FreeFloorModes& modes,
                                int debugLevel, int windowX, double durationS) {
  SimRunOptions options;
  options.drive = DriveMode::Steered;
  options.start = world.start;
  options.stopAfterS = durationS > 0.0 ? durationS : world.freeFloorDurationS;
  SimPlatform platform(inner, world, renderer, options);
  FreeFloorOutcome outcome;
  int turn = 0;
  outcome.status = floorseg::navigateBySegmentation(platform, &turn, debugLevel, windowX,
                                                    modes.segmentationMode, modes.combinationMode,
                                                    modes.steeringMode, &outcome.failureReason);
  outcome.collisions = platform.robot().collisions();
  outcome.distanceDrivenM = platform.robot().distanceDrivenM();
  outcome.trajectory = platform.trajectory();
  return outcome;
}

void printRepeatSummary(std::ostream& out, const RepeatOutcome& outcome) {
  out << "segments reached " << outcome.segmentsReached() << '/' << outcome.segmentCount << '\n';
  const std::vector<double>& errors = outcome.lateralErrorsM;
  // Without arrivals there is no count to divide by and no last element to read.
  if (errors.empty()) {
    out << "lateral error at arrivals: none\n";
  } else {
    double sum = 0.0;
    double max = 0.0;
    for (const double e : errors) {
      sum += e;
      max = std::max(max, e);
    }
    const std::ios::fmtflags flags = out.flags();
    out << std::fixed << std::setprecision(3) << "lateral error at arrivals: mean "
        << sum / errors.size() << " m, max " << max << " m, last " << errors.back() << " m\n";
    out.flags(flags);
  }
  out << "frames without correspondence " << outcome.framesWithoutCorrespondence << '\n';
  out << "frames lost " << outcome.framesLost << '\n';
}

void printFreeFloorSummary(std::ostream& out, const FreeFloorOutcome& outcome) {
  const std::ios::fmtflags flags = out.flags();
  out << "collisions " << outcome.collisions << '\n'
      << std::fixed << std::setprecision(2) << "distance driven " << outcome.distanceDrivenM
      << " m\n";
  out.flags(flags);
}

bool writeTrajectoryCsv(const std::string& path, const std::vector<NamedTrajectory>& runs) {
  std::ofstream out(path);
  if (!out) return false;
  out << "run,frame,time_s,x_m,y_m,heading_deg,moving,turn,segment\n";
  out << std::fixed;
  for (const NamedTrajectory& run : runs) {
    if (run.samples == nullptr) continue;
    for (const TrajectorySample& s : *run.samples) {
      // std::setprecision stays in force until changed, so y shares the 4 decimals of x.
      out << run.name << ',' << s.frame << ',' << std::setprecision(3) << s.timeS << ','
          << std::setprecision(4) << s.pose.x << ',' << s.pose.y << ',' << std::setprecision(2)
          << s.pose.heading * 180.0 / kPi << ',' << (s.moving ? 1 : 0) << ',' << s.turn << ','
          << s.segment << '\n';
    }
  }
  // Buffered output can fail as late as the flush, for example on a full disk, so the stream is
  // checked after it.
  out.flush();
  return static_cast<bool>(out);
}

// Returns 2 when the world cannot be loaded, 1 when a phase or the CSV file fails or a later step
// throws, and 0 otherwise.
int runWaymarkSimulation(platform::Platform& platform, const WaymarkSimulation& simulation,
                         std::ostream& out, std::ostream& err) {
  World world;
  try {
    world = loadWorld(simulation.worldFile);
  } catch (const std::exception& e) {
    err << "waymark: " << e.what() << '\n';
    return 2;
  }
  for (const std::string& warning : world.warnings) err << "waymark: " << warning << '\n';
  // Resolved before any phase runs, so a relative name refers to the caller's directory.
  const std::string trajectoryFile = absolute(simulation.trajectoryFile);
  const Renderer renderer(world);
  try {
    // Must outlive both phases: the teach phase leaves the route here for the navigation phase,
    // and leaving the try block deletes it.
    const TemporaryDirectory routeDir("waymark-sim-");
    WaymarkRunPlace place{routeDir.path(), simulation.windowX, simulation.windowY,
                          simulation.verbose};
    const TeachOutcome taught =
        teachRoute(platform, world, renderer, place, simulation.repeat.matcher);
    if (taught.status != 0) {
      err << "waymark: the teach phase ended with status " << taught.status << '\n';
      return 1;
    }
    const RepeatOutcome repeated =
        repeatRoute(platform, world, renderer, place, taught, simulation.repeat);
    printRepeatSummary(out, repeated);
    int result = 0;
    if (repeated.status != 0) {
      err << "waymark: the navigation phase ended with status " << repeated.status << '\n';
      result = 1;
    }
    if (!trajectoryFile.empty() &&
        !writeTrajectoryCsv(trajectoryFile,
                            {{"teach", &taught.trajectory}, {"repeat", &repeated.trajectory}})) {
      err << "waymark: cannot write " << trajectoryFile << '\n';
      result = 1;
    }
    return result;
  } catch (const std::exception& e) {
    err << "waymark: " << e.what() << '\n';
    return 1;
  }
}

int runFloorsegSimulation(platform::Platform& platform, const FloorsegSimulation& simulation,
                          std::ostream& out, std::ostream& err) {
  World world;
  try {
    world = loadWorld(simulation.worldFile);
  } catch (const std::exception& e) {
    err << "floorseg: " << e.what() << '\n';
    return 2;
  }
  for (const std::string& warning : world.warnings) err << "floorseg: " << warning << '\n';
  const Renderer renderer(world);
  const FreeFloorOutcome outcome =
      driveFreeFloor(platform, world, renderer, simulation.modes, simulation.debugLevel,
                     simulation.windowX, simulation.durationS);
  printFreeFloorSummary(out, outcome);
  int result = 0;
  if (outcome.status != 0) {
    err << "floorseg: the run ended with status " << outcome.status;
    if (!outcome.failureReason.empty()) err << ": " << outcome.failureReason;
    err << '\n';
    result = 1;
  }
  // The path is used as given, since this function does not switch the working directory.
  if (!simulation.trajectoryFile.empty() &&
      !writeTrajectoryCsv(simulation.trajectoryFile, {{"freefloor", &outcome.trajectory}})) {
    err << "floorseg: cannot write " << simulation.trajectoryFile << '\n';
    result = 1;
  }
  return result;
}

}  // namespace sim
