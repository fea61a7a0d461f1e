// The modal error box of a run with windows.
#pragma once

#include <string>

namespace platform {

// Shows a modal Qt message box with the error icon, one OK button, `title` and
// `text`, and returns when it is closed. Reuses highgui's QApplication when a
// window already created one. Needs a reachable display.
// Keeps Qt's application from quitting when the last window closes (a later
// box would otherwise vanish at once). Call after highgui made its windows.
void keepGuiAlive();

void showErrorBox(const std::string& title, const std::string& text);

}  // namespace platform
