#include "waymark/navigate/navigation_mode.hpp"

#include <gtest/gtest.h>

namespace waymark {
namespace {

TEST(NavigationMode, ParsesExactlyTheTwoLawNames) {
  EXPECT_EQ(parseNavigationMode("ANGLE"), NavigationMode::kAngle);
  EXPECT_EQ(parseNavigationMode("KVALITATIV"), NavigationMode::kQualitative);
  for (const char* text :
       {"angle", "Angle", "kvalitativ", "ANGLE ", " ANGLE", "", "QUALITATIVE", "ANGLEKVALITATIV"})
    EXPECT_EQ(parseNavigationMode(text), std::nullopt) << '"' << text << '"';
}

TEST(NavigationMode, EveryLawsTextParsesBackToIt) {
  for (const NavigationModeName& entry : kNavigationModes) {
    EXPECT_EQ(parseNavigationMode(navigationModeText(entry.mode)), entry.mode) << entry.text;
  }
  EXPECT_EQ(navigationModeChoices("|"), "ANGLE|KVALITATIV");
  EXPECT_EQ(navigationModeChoices(" or "), "ANGLE or KVALITATIV");
}

}  // namespace
}  // namespace waymark
