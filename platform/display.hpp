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

// Where an X server answers, its connection is kept open until the process
// ends, so that the server cannot reset between the probe and Qt's connection.
DisplayKind probeDisplay();

// The display the probe looked at, for messages ("DISPLAY=:0", "no DISPLAY").
std::string displayDescription();

// Qt keeps its runtime files in XDG_RUNTIME_DIR and complains on standard error
// ("QStandardPaths: XDG_RUNTIME_DIR not set") when the environment names none,
// as when a program is started over ssh, by cron or by a service. While this
// object lives, such a process has one of its own: a fresh directory of mode
// 0700 under TMPDIR (or /tmp), removed again, with the variable, at the end.
// Where the variable is set it does nothing.
class PrivateRuntimeDir {
 public:
  PrivateRuntimeDir();
  ~PrivateRuntimeDir();
  PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
  PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;
  // The directory made; empty when none was needed (or none could be made).
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace platform
