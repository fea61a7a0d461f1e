// Whether highgui's Qt backend can run: it aborts the process when it cannot
// reach a display, so this is checked before the first window call.
#pragma once

#include <string>

namespace platform {

enum class DisplayKind {
  None,       // no display reachable: windows would abort the process
  Screen,     // an X display (or a non-X platform plugin chosen by the user)
  Offscreen,  // QT_QPA_PLATFORM=offscreen/minimal: windows work but nobody sees them
};

DisplayKind probeDisplay();

// The display the probe looked at, for messages ("DISPLAY=:0", "no DISPLAY").
std::string displayDescription();

}  // namespace platform
