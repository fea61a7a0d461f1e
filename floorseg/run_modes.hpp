// The three modes of a floorseg run: how the free floor is found, how the
// channel masks are combined, how the turn is derived.
//
// A run is called with the mode texts; they are parsed once when it starts.
// An unrecognised text stays unparsed (std::nullopt) so that the frame cycle
// can report it at the step that needs the mode, with its status code.
#pragma once

#include <optional>
#include <string>

namespace floorseg {

enum class SegmentationMode {
  kFloodFill,     // "floodfill": region grown from the bottom centre
  kSampleThresh,  // "sampleThresh": per-channel thresholds against a floor sample
};

enum class CombinationMode {
  kWeight,        // "weight": weighted per-channel counts
  kIntersection,  // "intersection": pixels accepted by all three channel masks
};

enum class SteeringMode {
  kRateNonZero,  // "ratenonzero": balance of free pixels right and left
  kImageTrace,   // "imagetrace": corridor traced toward the widest free run
};

// The accepted texts of each mode, as a reason or an option error names them.
inline const char* const kSegmentationModeChoices = "\"sampleThresh\" or \"floodfill\"";
inline const char* const kCombinationModeChoices = "\"weight\" or \"intersection\"";
inline const char* const kSteeringModeChoices = "\"ratenonzero\" or \"imagetrace\"";

// Each text is matched exactly, case included; anything else gives nullopt.
std::optional<SegmentationMode> parseSegmentationMode(const std::string& text);
std::optional<CombinationMode> parseCombinationMode(const std::string& text);
std::optional<SteeringMode> parseSteeringMode(const std::string& text);

// The three mode texts of a run.
struct Modes {
  std::string segmentationMode = "floodfill";
  std::string combinationMode = "weight";
  std::string steeringMode = "imagetrace";
};

// The modes of a run as parsed at its start; `texts` keeps what was given, for
// the reason of a failure.
struct RunModes {
  std::optional<SegmentationMode> segmentation;
  std::optional<CombinationMode> combination;
  std::optional<SteeringMode> steering;
  Modes texts;
};

RunModes parseModes(const Modes& texts);

}  // namespace floorseg
