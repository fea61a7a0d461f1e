/*
 * Checks the table lookups in both directions and the joined list of texts.
 */
#include "waymark/navigate/navigation_mode.hpp"

#include <gtest/gtest.h>

namespace waymark {
namespace {

TEST(NavigationMode, ParsesExactlyTheModeNames) {
  EXPECT_EQ(parseNavigationMode("ANGLE"), NavigationMode::kAngle);
  EXPECT_EQ(parseNavigationMode("KVALITATIV"), NavigationMode::kQualitative);
  EXPECT_EQ(parseNavigationMode("HISTOGRAM"), NavigationMode::kHistogram);
  // Whole strings are compared, so a change of case or one space at either end is enough to give
  // nullopt.
  for (const char* text : {"angle", "Angle", "kvalitativ", "ANGLE ", " ANGLE", "", "QUALITATIVE",
                           "ANGLEKVALITATIV", "histogram"})
    EXPECT_EQ(parseNavigationMode(text), std::nullopt) << '"' << text << '"';
}

TEST(NavigationMode, EveryLawsTextParsesBackToIt) {
  for (const NavigationModeName& entry : kNavigationModes) {
    // Two rows sharing a text would fail here, because parsing returns the first match.
    EXPECT_EQ(parseNavigationMode(navigationModeText(entry.mode)), entry.mode) << entry.text;
  }
  // Row order counts, so adding a law changes both expected strings.
  EXPECT_EQ(navigationModeChoices("|"), "ANGLE|KVALITATIV|HISTOGRAM");
  EXPECT_EQ(navigationModeChoices(" or "), "ANGLE or KVALITATIV or HISTOGRAM");
}

}  // namespace
}  // namespace waymark
