// The steering laws a replay can run by, and their names on the command line
// and in the navigation phase's call.
//
// The phase is called with the mode's text and parses it once when it starts.
// A text that names no law stays unparsed (std::nullopt): the phase reports it
// at the frame that first needs a law, with its status code. A new law is one
// more enumerator and one more row of kNavigationModes.
#pragma once

#include <optional>
#include <string>

namespace waymark {

enum class NavigationMode {
  kAngle,        // "ANGLE": graded turn from the mean pair direction
  kQualitative,  // "KVALITATIV": -31, 0 or 31 from a vote over the pairs
  kHistogram,    // "HISTOGRAM": heading from the mode of the sideways shifts, with
                 // its own matching, arrival and lost rules (histogram_navigator.hpp)
};

struct NavigationModeName {
  NavigationMode mode;
  const char* text;
};

// Every law with its text, in the order the help lists them.
inline constexpr NavigationModeName kNavigationModes[] = {
    {NavigationMode::kAngle, "ANGLE"},
    {NavigationMode::kQualitative, "KVALITATIV"},
    {NavigationMode::kHistogram, "HISTOGRAM"},
};

// The law named exactly (case included) by `text`; nullopt for any other text.
std::optional<NavigationMode> parseNavigationMode(const std::string& text);

// The text of `mode`.
const char* navigationModeText(NavigationMode mode);

// The texts of all laws joined by `separator`, e.g. "ANGLE|KVALITATIV".
std::string navigationModeChoices(const std::string& separator);

}  // namespace waymark
