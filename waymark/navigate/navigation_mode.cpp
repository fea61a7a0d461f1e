/*
 * Parsing, naming and listing all scan kNavigationModes from its first row, so a new row there
 * reaches all three without a change here.
 */
#include "waymark/navigate/navigation_mode.hpp"

namespace waymark {

std::optional<NavigationMode> parseNavigationMode(const std::string& text) {
  for (const NavigationModeName& entry : kNavigationModes)
    if (text == entry.text) return entry.mode;
  return std::nullopt;
}

const char* navigationModeText(NavigationMode mode) {
  for (const NavigationModeName& entry : kNavigationModes)
    if (entry.mode == mode) return entry.text;
  return "";
}

std::string navigationModeChoices(const std::string& separator) {
  std::string choices;
  for (const NavigationModeName& entry : kNavigationModes) {
    // Still empty only at the first row, so no separator leads or trails.
    if (!choices.empty()) choices += separator;
    choices += entry.text;
  }
  return choices;
}

}  // namespace waymark
