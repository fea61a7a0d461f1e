// Command-line options shared by both programs.
//
// One parser, one --help style. The common options choose and configure the
// platform (frame source, windows or headless, saved views, turn lines); each
// program adds its own options through `ProgramOption` entries.
#pragma once

#include "platform/platform.hpp"
#include "platform/real_platform.hpp"

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace platform {

// Options every program takes.
struct CommonOptions {
  RunSettings settings;      // --source IP|OTHER, --camera-host HOST[:PORT]
  RealPlatformOptions real;  // --video FILE, --headless, --save-views DIR, --print-turn
  std::string logFile;       // --log FILE: the per-frame JSON-lines log (frame_log.hpp)
};

// One program-specific option. `apply` receives the value (empty for a flag)
// and returns an error message, or an empty string when the value is good.
struct ProgramOption {
  std::string name;       // long name without the dashes, e.g. "debug-level"
  std::string valueName;  // e.g. "N"; empty for a flag without a value
  std::string help;       // one line
  std::function<std::string(const std::string& value)> apply;
  // Name of another option without which this one means nothing (e.g. "sim");
  // given alone, the command line is refused. Empty: none.
  std::string needs = {};
};

// One exit code of a program and what it means, for --help.
struct ExitCodeHelp {
  int code;
  std::string meaning;
};

struct ProgramDescription {
  std::string name;     // "floorseg"
  std::string summary;  // one paragraph shown by --help
  std::vector<ProgramOption> options;
  // The program's exit codes, listed by --help after the options, followed by
  // kUsageExitCode (the parser's own).
  std::vector<ExitCodeHelp> exitCodes = {};
};

// Exit code of a command line that cannot be run: an unknown option, a bad
// value. The programs' run statuses exit with codes above kRunStatusExitBase,
// so the two never meet.
constexpr int kUsageExitCode = 2;
constexpr int kRunStatusExitBase = 10;

// The exit code of a run that ended with `status` (0: ended normally): 0 for
// 0, kRunStatusExitBase + status for any other, so that a script or a service
// manager can tell every way a run fails from the others and from success.
constexpr int exitCodeForRunStatus(int status) {
  return status == 0 ? 0 : kRunStatusExitBase + status;
}

enum class ParseOutcome {
  Run,    // options are good: go on
  Help,   // --help was printed to `out`: exit 0
  Error,  // a one-line error naming the option was printed to `err`: exit kUsageExitCode
};

// Parses argv (GNU style: --name VALUE or --name=VALUE; no positional
// arguments). Fills `common` and calls the program options' `apply`.
ParseOutcome parseCommandLine(int argc, const char* const* argv, const ProgramDescription& program,
                              CommonOptions& common, std::ostream& out, std::ostream& err);

// Parses argv for a program that takes only its own options (a tool that
// opens no frame source): as parseCommandLine without the common options.
ParseOutcome parseProgramOptions(int argc, const char* const* argv,
                                 const ProgramDescription& program, std::ostream& out,
                                 std::ostream& err);

// The exit code of a program whose command line ended in `outcome`: none for
// Run (go on), 0 for Help, kUsageExitCode for Error.
inline std::optional<int> exitCodeFor(ParseOutcome outcome) {
  switch (outcome) {
    case ParseOutcome::Help:
      return 0;
    case ParseOutcome::Error:
      return kUsageExitCode;
    case ParseOutcome::Run:
      break;
  }
  return std::nullopt;
}

// Checks a camera host: a host name, an IPv4 address or a bracketed IPv6
// address, with an optional :PORT (1-65535). Returns an error message, or an
// empty string when the host is acceptable in a URL.
std::string validateCameraHost(const std::string& host);

// Helpers for ProgramOption::apply: parse a whole int in [min, max].
std::string parseIntOption(const std::string& value, int min, int max, int& out);

}  // namespace platform
