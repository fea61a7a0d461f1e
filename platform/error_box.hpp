// The modal error box of a run with windows.
#pragma once

#include <string>

namespace platform {

// Shows a modal Qt message box with the error icon, one OK button, `title` and
// `text`, and returns when it is closed. Reuses highgui's QApplication when a
// window already created one. Needs a reachable display.
void showErrorBox(const std::string& title, const std::string& text);

}  // namespace platform
