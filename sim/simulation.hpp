// Closed-loop runs in a simulated world: waymark's teach and repeat, and
// floorseg's free-floor drive, with the figures that say how well they did.
//
// Teach and repeat. The teach phase runs on a SimPlatform that drives the
// world's scripted path; then the navigation phase runs from a start displaced
// sideways and turned against the taught start, the robot steered by its
// turns. Both phases use the route store files of a working directory (the
// process's working directory is switched to it for the run, as both phases
// name their milestone images relative to it). Figures:
//   - segments reached: arrival tones of the navigation phase / taught segments;
//   - lateral error at each arrival: distance from the robot to the taught
//     path (the polyline of the teach run's positions while it moved);
//   - frames without correspondence and lost frames (see SimPlatform).
//
// Free floor. floorseg's navigator steers the robot for a given simulated
// time; figures: collisions (new contacts with a wall or box) and distance
// driven.
#pragma once

#include "platform/platform.hpp"
#include "sim/renderer.hpp"
#include "sim/sim_platform.hpp"
#include "sim/world.hpp"
#include "waymark/features/matcher.hpp"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace sim {

// The start of a repeat run: `start` moved `offsetM` to its right (negative:
// left) and turned `yawDeg` to the right (negative: left).
Pose displacedStart(const Pose& start, double offsetM, double yawDeg);

// Distance from `point` to the polyline through the moving samples of `path`
// (infinity when it has none).
double distanceToPath(const std::vector<TrajectorySample>& path, cv::Point2d point);

struct TeachOutcome {
  int status = 0;  // teachPhase's status
  std::vector<TrajectorySample> trajectory;
  std::vector<Pose> referencePoses;  // one per recorded segment
  int segments() const { return static_cast<int>(referencePoses.size()); }
};

struct RepeatOutcome {
  int status = 0;        // navigationPhase's status
  int segmentCount = 0;  // taught segments
  std::vector<Arrival> arrivals;
  std::vector<double> lateralErrorsM;  // one per arrival
  int framesWithoutCorrespondence = 0;
  int framesLost = 0;
  // Simulated time from the start of motion to the first frame reported
  // lost; negative when none was.
  double firstLostS = -1.0;
  // The first navigation frame with correspondence: its segment (0: none)
  // and its 1-based frame of the phase's loop.
  int firstCorrespondingSegment = 0;
  int firstCorrespondingFrame = 0;
  // "route done", "time limit", "stuck", "lost" or, on a failure, "status N".
  std::string endReason;
  double simulatedTimeS = 0.0;  // of motion
  std::vector<TrajectorySample> trajectory;
  int segmentsReached() const { return static_cast<int>(arrivals.size()); }
};

struct FreeFloorOutcome {
  int status = 0;  // navigateBySegmentation's status
  std::string failureReason;
  int collisions = 0;
  double distanceDrivenM = 0.0;
  std::vector<TrajectorySample> trajectory;
};

// Window positions and the route store's working directory of a waymark run.
struct WaymarkRunPlace {
  std::filesystem::path routeDir;  // must exist; holds DataLoad/ and MilePointImgs/
  int windowX = 300;
  int windowY = 0;
  // Pass the phase's console lines on to the inner platform's console.
  bool echoConsole = true;
};

// Teaches the world's scripted path. The working directory is restored after.
TeachOutcome teachRoute(platform::Platform& inner, const World& world, const Renderer& renderer,
                        const WaymarkRunPlace& place,
                        waymark::Matcher matcher = waymark::kDefaultMatcher);

// How a repeat run starts and what the operator set.
struct RepeatSettings {
  double offsetM = 0.0;  // sideways from the taught start, positive to the right
  double yawDeg = 0.0;   // turned against the taught start, positive to the right
  // When set: the start pose itself (offsetM and yawDeg are not used).
  std::optional<Pose> startPose;
  std::string navigationMode = "ANGLE";  // or "KVALITATIV", "HISTOGRAM"
  // The field of view "HISTOGRAM" is told, degrees; <= 0: the world camera's.
  double hfovDeg = 0.0;
  // The correspondence search of both phases (waymark --matcher).
  waymark::Matcher matcher = waymark::kDefaultMatcher;
  int tolerance = 0;  // "Tolerance" trackbar value; 0 keeps the phase's own (w / 25)
  // A robot pressed against a wall this long has lost the route: the run ends.
  double stopWhenStuckS = 2.0;
  // A program that has said for this long that it is lost ends the run (its
  // robot stands still meanwhile).
  double stopWhenLostS = 3.0;
};

// Repeats the route taught into place.routeDir by `taught` from the taught
// start displaced as `settings` say (displacedStart); ends after the route's
// last segment, after the world's repeatTimeLimitS of motion, when stuck, or
// when lost for settings.stopWhenLostS.
RepeatOutcome repeatRoute(platform::Platform& inner, const World& world, const Renderer& renderer,
                          const WaymarkRunPlace& place, const TeachOutcome& taught,
                          const RepeatSettings& settings);

struct FreeFloorModes {
  std::string segmentationMode = "floodfill";
  std::string combinationMode = "weight";
  std::string steeringMode = "imagetrace";
};

// Drives the robot by floorseg's turns from the world's start for `durationS`
// of motion (<= 0: the world's freeFloorDurationS).
FreeFloorOutcome driveFreeFloor(platform::Platform& inner, const World& world,
                                const Renderer& renderer, const FreeFloorModes& modes,
                                int debugLevel, int windowX, double durationS);

// The summary lines of a repeat run:
//   segments reached R/S
//   lateral error at arrivals: mean X m, max Y m, last Z m   ("none" without arrivals)
//   frames without correspondence N
void printRepeatSummary(std::ostream& out, const RepeatOutcome& outcome);
// The summary lines of a free-floor run: "collisions N", "distance driven D m".
void printFreeFloorSummary(std::ostream& out, const FreeFloorOutcome& outcome);

// A named trajectory for the CSV file and the plots.
struct NamedTrajectory {
  std::string name;
  const std::vector<TrajectorySample>* samples = nullptr;
};

// CSV with the header run,frame,time_s,x_m,y_m,heading_deg,moving,turn,segment
// and one line per frame of every trajectory. Returns false when the file
// cannot be written.
bool writeTrajectoryCsv(const std::string& path, const std::vector<NamedTrajectory>& runs);

// --- the programs' --sim mode ----------------------------------------------

struct WaymarkSimulation {
  std::string worldFile;
  RepeatSettings repeat;
  std::string trajectoryFile;  // empty: none written
  int windowX = 300;
  int windowY = 0;
  // The phases' console lines (a teach run prints one per taught frame) reach
  // the platform's console only when set; the summary is printed either way.
  bool verbose = false;
};

// waymark --sim: teach, then repeat, in a fresh temporary working directory
// (removed afterwards), then the summary on `out`. Returns 0 when both phases
// ended with status 0, 1 when one failed or the trajectory cannot be written
// (a line on `err` says why), 2 when the world file cannot be used.
int runWaymarkSimulation(platform::Platform& platform, const WaymarkSimulation& simulation,
                         std::ostream& out, std::ostream& err);

struct FloorsegSimulation {
  std::string worldFile;
  FreeFloorModes modes;
  int debugLevel = 1;
  int windowX = 0;
  double durationS = 0.0;  // <= 0: the world's freeFloorDurationS
  std::string trajectoryFile;
};

// floorseg --sim: the free-floor drive and its summary. Returns as above.
int runFloorsegSimulation(platform::Platform& platform, const FloorsegSimulation& simulation,
                          std::ostream& out, std::ostream& err);

}  // namespace sim
