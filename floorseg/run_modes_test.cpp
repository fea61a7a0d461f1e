/*
 * Checks the parsing of mode texts, first parser by parser and then for a whole run. The first
 * test gives each text of a table to all three parsers, so a text accepted by the wrong kind fails
 * too. The second checks that parseModes keeps the given texts and handles each mode on its own.
 */
#include "floorseg/run_modes.hpp"

#include <gtest/gtest.h>

namespace floorseg {
namespace {

using Seg = SegmentationMode;
using Comb = CombinationMode;
using Steer = SteeringMode;

// One text tried as every kind of mode: exactly one kind (or none) accepts it.
struct TextCase {
  std::string text;
  // An empty optional means that this parser must refuse the text.
  std::optional<Seg> segmentation;
  std::optional<Comb> combination;
  std::optional<Steer> steering;
};

TEST(ParseModes, EachTextIsMatchedExactlyByItsOwnKindOnly) {
  // The explicit length 8 keeps the zero byte and the x after "weight"; a comparison that stopped
  // at the zero byte would wrongly accept that text.
  for (const TextCase& c : {
           TextCase{"floodfill", Seg::kFloodFill, {}, {}},
           TextCase{"sampleThresh", Seg::kSampleThresh, {}, {}},
           TextCase{"weight", {}, Comb::kWeight, {}},
           TextCase{"intersection", {}, Comb::kIntersection, {}},
           TextCase{"ratenonzero", {}, {}, Steer::kRateNonZero},
           TextCase{"imagetrace", {}, {}, Steer::kImageTrace},
           // Case, surrounding blanks, prefixes and the empty text are unknown.
           TextCase{"FloodFill", {}, {}, {}},
           TextCase{"samplethresh", {}, {}, {}},
           TextCase{"Weight", {}, {}, {}},
           TextCase{"ImageTrace", {}, {}, {}},
           TextCase{" floodfill", {}, {}, {}},
           TextCase{"imagetrace ", {}, {}, {}},
           TextCase{"flood", {}, {}, {}},
           TextCase{"intersectionx", {}, {}, {}},
           TextCase{std::string("weight\0x", 8), {}, {}, {}},
           TextCase{"", {}, {}, {}},
       }) {
    EXPECT_EQ(parseSegmentationMode(c.text), c.segmentation) << '"' << c.text << '"';
    EXPECT_EQ(parseCombinationMode(c.text), c.combination) << '"' << c.text << '"';
    EXPECT_EQ(parseSteeringMode(c.text), c.steering) << '"' << c.text << '"';
  }
}

TEST(ParseModes, KeepsTheTextsAndLeavesUnknownOnesUnparsed) {
  const RunModes modes = parseModes({"sampleThresh", "union", "ratenonzero"});
  EXPECT_EQ(modes.segmentation, Seg::kSampleThresh);
  EXPECT_EQ(modes.combination, std::nullopt);
  EXPECT_EQ(modes.steering, Steer::kRateNonZero);
  EXPECT_EQ(modes.texts.segmentationMode, "sampleThresh");
  EXPECT_EQ(modes.texts.combinationMode, "union");
  EXPECT_EQ(modes.texts.steeringMode, "ratenonzero");

  // Empty braces take the default texts of Modes, not empty strings, so all three modes parse.
  const RunModes defaults = parseModes({});
  EXPECT_EQ(defaults.segmentation, Seg::kFloodFill);
  EXPECT_EQ(defaults.combination, Comb::kWeight);
  EXPECT_EQ(defaults.steering, Steer::kImageTrace);
}

}  // namespace
}  // namespace floorseg
