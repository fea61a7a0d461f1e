// Ctrl-C and SIGTERM as a stop request that the key waits report as ESC.
#pragma once

namespace platform {

// Installs handlers for SIGINT and SIGTERM that only set a flag, and clears the
// flag. Each handler fires once: a second Ctrl-C ends the process as usual.
// SIGPIPE is ignored, so a closed standard output ends the console output but
// not the run. Restores the previous handlers when destroyed.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  static bool requested();
};

}  // namespace platform
