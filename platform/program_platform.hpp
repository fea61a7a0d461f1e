// The platform a program runs its phases on: the real machine, behind the
// per-frame log (frame_log.hpp) when the command line asked for one.
#pragma once

#include "platform/frame_log.hpp"
#include "platform/options.hpp"
#include "platform/real_platform.hpp"

#include <memory>
#include <ostream>
#include <string>

namespace platform {

class ProgramPlatform {
 public:
  // The real platform of `common`. With common.logFile set, opens that log
  // in front of it; when it cannot be opened, opened() is false and the
  // reason has gone to `err` as "<program>: option --log: <reason>".
  ProgramPlatform(const CommonOptions& common, const std::string& programName, std::ostream& err)
      : machine_(common.settings, common.real) {
    if (common.logFile.empty()) return;
    std::string error;
    log_ = FrameLogPlatform::open(machine_, common.logFile, programName, &error);
    if (!log_) {
      err << programName << ": option --log: " << error << "\n";
      opened_ = false;
    }
  }

  bool opened() const { return opened_; }
  Platform& platform() { return log_ ? static_cast<Platform&>(*log_) : machine_; }

 private:
  RealPlatform machine_;
  std::unique_ptr<FrameLogPlatform> log_;
  bool opened_ = true;
};

}  // namespace platform
