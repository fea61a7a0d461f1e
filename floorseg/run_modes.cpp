/*
 * Turns the mode texts of a run into optional enum values, each by exact comparison in its own
 * parser, so one unknown text does not affect the other two.
 */
#include "floorseg/run_modes.hpp"

namespace floorseg {

std::optional<SegmentationMode> parseSegmentationMode(const std::string& text) {
  if (text == "floodfill") return SegmentationMode::kFloodFill;
  if (text == "sampleThresh") return SegmentationMode::kSampleThresh;
  return std::nullopt;
}

std::optional<CombinationMode> parseCombinationMode(const std::string& text) {
  if (text == "weight") return CombinationMode::kWeight;
  if (text == "intersection") return CombinationMode::kIntersection;
  return std::nullopt;
}

std::optional<SteeringMode> parseSteeringMode(const std::string& text) {
  if (text == "ratenonzero") return SteeringMode::kRateNonZero;
  if (text == "imagetrace") return SteeringMode::kImageTrace;
  return std::nullopt;
}

// For "sampleThresh", "union", "ratenonzero" only the combination is empty, and texts still holds
// "union".
RunModes parseModes(const Modes& texts) {
  return RunModes{parseSegmentationMode(texts.segmentationMode),
                  parseCombinationMode(texts.combinationMode),
                  parseSteeringMode(texts.steeringMode), texts};
}

}  // namespace floorseg
