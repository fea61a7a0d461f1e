// The --sim options of both programs, added to their own option lists.
//
//   waymark  --sim WORLD [--offset METRES] [--yaw DEGREES] [--trajectory FILE] [--verbose]
//   floorseg --sim WORLD [--trajectory FILE]
//
// Every option but --sim needs --sim: given without it, the command line is
// refused.
//
// WORLD is a world file, or the name of a bundled world ("corridor", "room",
// "ci-corridor" from sim/worlds/) when no file of that name exists.
#pragma once

#include "platform/options.hpp"
#include "sim/simulation.hpp"

#include <string>

namespace sim {

// Appends --sim, --offset, --yaw, --trajectory and --verbose; they fill
// `simulation`.
void addWaymarkSimOptions(platform::ProgramDescription& program, WaymarkSimulation& simulation);
// Appends --sim and --trajectory.
void addFloorsegSimOptions(platform::ProgramDescription& program, FloorsegSimulation& simulation);

// The world file named by a --sim value: the path itself when it exists, else
// the bundled world of that name (with or without ".yml"), else the value
// unchanged (loading it then reports the missing file).
std::string resolveWorldFile(const std::string& name);

// Parses a whole finite number in [min, max] for a ProgramOption; returns an
// error message or an empty string.
std::string parseNumberOption(const std::string& value, double min, double max, double& out);

}  // namespace sim
