// The per-frame log of a run (--log FILE): one JSON object per line for every
// reported frame and for every phase start and end, so that a run can be
// plotted and compared.
//
// A frame line:
//   {"t_ms":1234.5,"event":"frame","phase":"navigation","frame":17,"segment":3,
//    "segment_count":10,"mode":"HISTOGRAM","features":412,"raw_pairs":160,
//    "kept_pairs":57,"turn":-4,"shift_px":-38.5,"match_distance_sum":5230.1,
//    "arrival_threshold":5101.7,"arrived":false,"lost":false,"reference_frame":false}
// A phase line:
//   {"t_ms":0.0,"event":"phase_start","phase":"navigation","mode":"ANGLE"}
//   {"t_ms":20500.0,"event":"phase_end","phase":"navigation","mode":"ANGLE","status":0}
// t_ms: milliseconds since the log was opened, by the clock of the platform the
// log wraps. A fact the phase does not have (a count of -1, a NaN) is null.
//
// Writing never ends or holds up a run: lines go to a buffered file, flushed
// per line; when a write fails (disk full, file gone) the log gives one
// warning on the platform's diagnostics stream and writes nothing more.
#pragma once

#include "platform/platform.hpp"

#include <fstream>
#include <memory>
#include <ostream>
#include <string>

namespace platform {

// The JSON lines (without the line break) of a frame and a phase report.
std::string frameReportJson(const FrameReport& report, double tMs);
std::string phaseReportJson(const PhaseReport& report, double tMs);

// Checks that `path` can be written: creates (or empties) it. Returns an error
// message, or an empty string.
std::string checkLogFile(const std::string& path);

// A platform that logs every frame and phase report of the run operations
// before passing it on to `inner`.
class FrameLogPlatform : public ForwardingPlatform {
 public:
  // Logs to `out` (which the caller keeps alive); `name` names it in the
  // warning. `programName` starts the warning line ("waymark: ...").
  FrameLogPlatform(Platform& inner, std::ostream& out, std::string name, std::string programName);
  // Opens `path` for writing (truncating it); null when it cannot be opened,
  // with the reason in *error.
  static std::unique_ptr<FrameLogPlatform> open(Platform& inner, const std::string& path,
                                                const std::string& programName, std::string* error);

  void reportFrame(const FrameReport& report) override;
  void reportPhase(const PhaseReport& report) override;

  // False once a write has failed (logging has stopped).
  bool logging() const { return logging_; }

 private:
  void writeLine(const std::string& line);
  double elapsedMs();

  std::unique_ptr<std::ofstream> file_;  // when opened by open()
  std::ostream* out_;
  std::string name_;
  std::string programName_;
  std::int64_t startTicks_;
  bool logging_ = true;
};

}  // namespace platform
