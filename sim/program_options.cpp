/*
 * Turns command-line text into the settings of a simulated run. Each option is an entry with a
 * callback that checks its value, stores it directly in the caller's simulation object and returns
 * an error message, or an empty string on success. The two add functions append these entries to a
 * program's list and share the ones for the world and the trajectory. The callbacks hold
 * references, so the simulation object must stay in place until parsing is over.
 */
#include "sim/program_options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#ifndef SIM_WORLDS_DIR
// Being relative, this fallback is looked up from the working directory; a build that defines the
// macro avoids that.
#define SIM_WORLDS_DIR "sim/worlds"
#endif

namespace sim {

namespace {

platform::ProgramOption worldOption(std::string& worldFile) {
  return {"sim", "WORLD",
          "run in the simulated world WORLD (a world file, or a bundled world: corridor, room, "
          "ci-corridor) instead of with a camera; prints a summary at the end",
          [&worldFile](const std::string& value) {
            if (value.empty()) return std::string("needs a world file");
            // A name that matches no file is not refused here; it is stored unchanged.
            worldFile = resolveWorldFile(value);
            return std::string();
          }};
}

platform::ProgramOption trajectoryOption(std::string& trajectoryFile) {
  return {"trajectory", "FILE", "with --sim: write the robot's trajectory as CSV to FILE",
          [&trajectoryFile](const std::string& value) {
            if (value.empty()) return std::string("needs a file name");
            trajectoryFile = value;
            return std::string();
          },
          "sim"};
}

}  // namespace

std::string resolveWorldFile(const std::string& name) {
  // With an error code the file checks return false for a path that cannot be examined, where the
  // other overload would throw.
  std::error_code ignored;
  if (std::filesystem::is_regular_file(name, ignored)) return name;
  // Joining an absolute name replaces the directory, so "/some/world.yml" is not searched for
  // among the bundled worlds.
  const std::filesystem::path bundled = std::filesystem::path(SIM_WORLDS_DIR) / name;
  for (const std::filesystem::path& candidate :
       {bundled, std::filesystem::path(bundled.string() + ".yml")})
    if (std::filesystem::is_regular_file(candidate, ignored)) return candidate.string();
  return name;
}

// The output is written only on success, so a refused value leaves the earlier setting as it was.
std::string parseNumberOption(const std::string& value, double min, double max, double& out) {
  std::ostringstream range;
  range << "needs a number from " << min << " to " << max;
  if (value.empty()) return range.str();
  // strtod sets errno on a range error but does not clear it, so an old ERANGE would refuse a good
  // number.
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(value.c_str(), &end);
  // "abc" converts nothing, "0.3m" leaves text behind and "1e400" overflows. NaN needs the finite
  // check, because both comparisons with the limits are false for it.
  if (end == value.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(parsed) ||
      parsed < min || parsed > max)
    return range.str();
  out = parsed;
  return {};
}

void addWaymarkSimOptions(platform::ProgramDescription& program, WaymarkSimulation& simulation) {
  program.options.push_back(worldOption(simulation.worldFile));
  program.options.push_back(
      {"offset", "METRES",
       "with --sim: start the repeat this far to the right of the taught start (negative: left)",
       [&simulation](const std::string& value) {
         return parseNumberOption(value, -5.0, 5.0, simulation.repeat.offsetM);
       },
       "sim"});
  program.options.push_back(
      {"yaw", "DEGREES",
       "with --sim: start the repeat turned this much to the right (negative: left)",
       [&simulation](const std::string& value) {
         return parseNumberOption(value, -180.0, 180.0, simulation.repeat.yawDeg);
       },
       "sim"});
  program.options.push_back(trajectoryOption(simulation.trajectoryFile));
  // The empty value name goes with a flag that takes no value, so the callback ignores its
  // argument. It can only switch the output on.
  program.options.push_back({"verbose", "",
                             "with --sim: also print the phases' console lines (the descriptor "
                             "counts of every taught frame)",
                             [&simulation](const std::string&) {
                               simulation.verbose = true;
                               return std::string();
                             },
                             "sim"});
}

void addFloorsegSimOptions(platform::ProgramDescription& program, FloorsegSimulation& simulation) {
  program.options.push_back(worldOption(simulation.worldFile));
  program.options.push_back(trajectoryOption(simulation.trajectoryFile));
}

}  // namespace sim
