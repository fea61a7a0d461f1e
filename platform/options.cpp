/*
 * Turns a command line into settings through one table of option records, each carrying its name,
 * help text and a closure that checks a value and stores it. Parsing looks each argument up in
 * that table and runs its closure; the validators and closures report by string, where an empty
 * string means success and other text is the error shown to the user. The same table prints the
 * help, so the two cannot drift apart. Values are stored as their arguments are reached, so when
 * parsing ends in an error, options before the faulty one have already taken effect.
 */
#include "platform/options.hpp"

#include "platform/frame_log.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>

namespace platform {
namespace {

// Compares ranges directly, so unlike std::isdigit it is defined for negative char values and
// ignores the locale.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// An empty string does not count as digits; parseIntOption relies on this to turn down "" and a
// lone sign.
bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return !s.empty();
}

std::string inQuotes(std::string_view s) {
  return "'" + std::string(s) + "'";
}

// Dotted quad, four decimal parts 0..255 without leading zeros (a leading zero
// reads as octal to some resolvers).
bool isIpv4(std::string_view s) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The limit of three digits also keeps std::stoi below from overflowing. A trailing dot, as in
    // "1.2.3.4.", leaves an empty last part and fails here.
    if (part.empty() || part.size() > 3 || !allDigits(part)) return false;
    // "0" alone passes, "01" and "00" do not.
    if (part.size() > 1 && part[0] == '0') return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// Any RFC 4291 text form, but no zone index (it would need escaping in a URL).
bool isIpv6(std::string_view s) {
  in6_addr address{};
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy. It
  // returns 1 only for a well-formed address.
  return inet_pton(AF_INET6, std::string(s).c_str(), &address) == 1;
}

// Host name by RFC 1123: dot-separated labels of letters, digits and hyphens,
// 1-63 characters each, no hyphen at either end of a label, at most 253 in all.
std::string hostNameError(std::string_view s) {
  if (s.size() > 253) return "host name longer than 253 characters";
  std::size_t start = 0;
  bool lastLabelNumeric = false;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view label =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return "empty label in host name (leading, trailing or double dot)";
    if (label.size() > 63) return "host name label longer than 63 characters";
    for (char c : label) {
      // One byte of a multi-byte character would print as a stray byte.
      if (static_cast<unsigned char>(c) >= 0x80)
        return "host names are ASCII (write an international name in its xn-- form)";
      if (!isAlpha(c) && !isDigit(c) && c != '-')
        return std::string("character ") + inQuotes(std::string(1, c)) +
               " is not allowed in a host name";
    }
    if (label.front() == '-' || label.back() == '-')
      return "host name label starts or ends with '-'";
    lastLabelNumeric = allDigits(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Catches names such as "cam.12", whose last label could be taken for the end of an IPv4
  // address. "cam-12" passes, because its label is not all digits. Text made only of digits and
  // dots is sent to isIpv4 by validateCameraHost and does not get this far.
  if (lastLabelNumeric) return "not a valid IPv4 address";
  return {};
}

std::string portError(std::string_view port) {
  if (port.empty()) return "empty port after ':'";
  // Five digits at most keep std::stoi in range: the largest value it sees is 99999, which the
  // next check rejects. Leading zeros are accepted within that length, so "0080" is port 80.
  if (!allDigits(port) || port.size() > 5) return "port " + inQuotes(port) + " is not a number";
  const int value = std::stoi(std::string(port));
  if (value < 1 || value > 65535) return "port " + std::string(port) + " is not in 1..65535";
  return {};
}

// Creates directory `dir` (and its parents) when missing and checks that a
// file can be created in it. Returns an error message, or an empty string.
std::string writableDirectoryError(const std::string& dir) {
  std::error_code ec;
  // A directory that already exists is not an error here and leaves ec clear.
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot create directory " + inQuotes(dir) + ": " + ec.message();
  // The process id in the name keeps two programs that probe the same directory at once from
  // colliding.
  const std::filesystem::path probe =
      std::filesystem::path(dir) / (".write-test-" + std::to_string(::getpid()));
  // O_EXCL makes the open fail when the name is already taken, so the removal below only deletes a
  // file this call created.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return "cannot write into directory " + inQuotes(dir) + ": " + std::strerror(errno);
  ::close(fd);
  // A failed removal is not reported: the directory has already proved writable.
  std::filesystem::remove(probe, ec);
  return {};
}

// One row of the option table. Names are stored without the leading dashes.
struct OptionSpec {
  std::string name;
  std::string valueName;  // empty: a flag
  std::string help;
  // Receives the value, or an empty string for a flag, and returns an error message or an empty
  // string.
  std::function<std::string(const std::string&)> apply;
  // Name of another option that must also be given. The default lets the rows of commonOptions
  // leave it out.
  std::string needs = {};
};

// The closures hold a reference to `common`, so the returned table must not be used after that
// object is gone.
std::vector<OptionSpec> commonOptions(CommonOptions& common) {
  std::vector<OptionSpec> specs;
  specs.push_back({"source", "IP|OTHER",
                   "frame source: IP = network camera stream, OTHER = local camera 0 (default " +
                       std::string(DEFAULT_CAPTURE_SOURCE) + ")",
                   [&common](const std::string& v) -> std::string {
                     if (v.empty()) return "empty source (expected IP or OTHER)";
                     common.settings.captureSource = v;
                     return {};
                   }});
  specs.push_back({"camera-host", "HOST[:PORT]",
                   "network camera: host name, IPv4 address or [IPv6] address (default " +
                       std::string(DEFAULT_CAMERA_HOST) + ")",
                   [&common](const std::string& v) -> std::string {
                     std::string error = validateCameraHost(v);
                     if (error.empty()) common.settings.cameraHost = v;
                     return error;
                   }});
  specs.push_back({"video", "FILE",
                   "play a recorded video instead of the camera, at its own frame rate; its end "
                   "counts as ESC",
                   [&common](const std::string& v) -> std::string {
                     if (v.empty()) return "empty file name";
                     std::error_code ec;
                     // status follows symbolic links: a link to a video is accepted, and a
                     // dangling link counts as not found. The error_code overload keeps a failed
                     // lookup from throwing.
                     const std::filesystem::file_status status = std::filesystem::status(v, ec);
                     // The specific cases come first because a missing path and a directory are
                     // not regular files either, and would otherwise get the message about
                     // devices.
                     if (status.type() == std::filesystem::file_type::not_found)
                       return "no such file " + inQuotes(v);
                     if (status.type() == std::filesystem::file_type::directory)
                       return inQuotes(v) + " is a directory, not a video file";
                     if (status.type() != std::filesystem::file_type::regular)
                       return inQuotes(v) + " is not a regular file (a device, FIFO or socket)";
                     if (::access(v.c_str(), R_OK) != 0)
                       return inQuotes(v) + " cannot be read (" + std::strerror(errno) + ")";
                     common.real.videoFile = v;
                     return {};
                   }});
  specs.push_back({"headless", "",
                   "no windows: Ctrl-C or SIGTERM counts as ESC, error boxes go to standard error",
                   [&common](const std::string&) -> std::string {
                     common.real.headless = true;
                     return {};
                   }});
  specs.push_back({"save-views", "DIR",
                   "also write every image shown in a window as DIR/<window title>/NNNNNN.png",
                   [&common](const std::string& v) -> std::string {
                     if (v.empty()) return "empty directory name";
                     std::error_code ec;
                     // Only an existing path of another type is turned away here; a missing one
                     // goes on to be created below. That happens during parsing, so the directory
                     // stays even if a later argument is wrong.
                     if (std::filesystem::exists(v, ec) && !std::filesystem::is_directory(v, ec))
                       return inQuotes(v) + " exists and is not a directory";
                     // A run that cannot save its views would find out only
                     // at its first image, and then save nothing.
                     const std::string error = writableDirectoryError(v);
                     if (!error.empty()) return error;
                     common.real.saveViewsDir = v;
                     return {};
                   }});
  specs.push_back({"print-turn", "", "print one line 'turn N' per processed frame",
                   [&common](const std::string&) -> std::string {
                     common.real.printTurn = true;
                     return {};
                   }});
  specs.push_back({"log", "FILE",
                   "write one JSON line per processed frame and per phase start and end to FILE "
                   "(replaced)",
                   [&common](const std::string& v) -> std::string {
                     std::string error = checkLogFile(v);
                     if (error.empty()) common.logFile = v;
                     return error;
                   }});
  return specs;
}

// Words of `text` in lines of at most `width` characters (a longer word gets
// a line of its own).
std::vector<std::string> wrapWords(const std::string& text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    // Runs of spaces yield empty words; skipping them collapses each run to a single space.
    if (word.empty()) continue;
    // The 1 is the joining space. With width 10, "abcd" and "efghi" make 4 + 1 + 5 = 10 and share
    // a line; a six-letter second word starts a new one. The check for an empty line keeps an
    // overlong word from pushing a blank line ahead of itself.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

void printHelp(std::ostream& out, const ProgramDescription& program,
               const std::vector<OptionSpec>& specs) {
  constexpr std::size_t kLineWidth = 79;
  out << "Usage: " << program.name << " [OPTIONS]\n\n";
  if (!program.summary.empty()) {
    for (const std::string& line : wrapWords(program.summary, kLineWidth)) out << line << "\n";
    out << "\n";
  }
  out << "Options:\n";
  std::vector<std::pair<std::string, std::string>> entries;
  for (const OptionSpec& spec : specs)
    entries.emplace_back("--" + spec.name + (spec.valueName.empty() ? "" : " " + spec.valueName),
                         spec.help);
  entries.emplace_back("--help", "show this help and exit");
  std::size_t column = 0;
  for (const auto& entry : entries) column = std::max(column, entry.first.size());
  column += 4;  // two spaces before the name, two after the longest
  // The common options alone have "--camera-host HOST[:PORT]" as longest entry: 25 characters, so
  // column 29 and 50 left for help. Very long names get a help width of 30 even if lines then pass
  // 79, and comparing before subtracting keeps the unsigned difference from wrapping.
  const std::size_t helpWidth = kLineWidth > column + 30 ? kLineWidth - column : 30;
  for (const auto& entry : entries) {
    out << "  " << entry.first;
    // Characters already on the current row. It drops to 0 after the first help line, so
    // continuation lines are indented by the full column.
    std::size_t used = 2 + entry.first.size();
    for (const std::string& line : wrapWords(entry.second, helpWidth)) {
      out << std::string(column - used, ' ') << line << "\n";
      used = 0;
    }
    // Still nonzero only when the help text had no words, in which case the row has not been ended
    // yet.
    if (used != 0) out << "\n";
  }

  std::vector<ExitCodeHelp> codes = program.exitCodes;
  codes.push_back(
      {kUsageExitCode, "the command line is wrong (a one-line error names the option)"});
  // Being stable, the sort keeps a program's own entry ahead of the one added above if both use
  // the same code.
  std::stable_sort(codes.begin(), codes.end(),
                   [](const ExitCodeHelp& a, const ExitCodeHelp& b) { return a.code < b.code; });
  out << "\nExit status:\n";
  for (const ExitCodeHelp& code : codes) {
    const std::string number = std::to_string(code.code);
    std::size_t used = 2 + number.size();
    out << "  " << number;
    // Column where the meanings start: code 64 has used 4 characters, so 4 spaces follow. The
    // subtraction below needs codes of at most six characters.
    constexpr std::size_t kCodeColumn = 8;
    for (const std::string& line : wrapWords(code.meaning, kLineWidth - kCodeColumn)) {
      out << std::string(kCodeColumn - used, ' ') << line << "\n";
      used = 0;
    }
    if (used != 0) out << "\n";
  }
}

}  // namespace

// Splits off the port first, then judges the host by its form: brackets mean IPv6, digits and dots
// alone mean IPv4, and everything else is a host name. The host is checked before the port, so
// when both are wrong the message is about the host.
std::string validateCameraHost(const std::string& host) {
  if (host.empty()) return "empty camera host";
  std::string_view rest = host;
  std::string_view port;
  // Kept apart from `port` so that "cam:" is reported as an empty port, while "cam" is accepted
  // without one.
  bool hasPort = false;
  if (rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return "missing ']' after IPv6 address";
    // For "[::1]:8080" the bracket closes at index 4, so the address is the 3 characters "::1" and
    // the remainder is ":8080". "[]" gives an empty address, which isIpv6 refuses.
    const std::string_view address = rest.substr(1, close - 1);
    if (!isIpv6(address)) return inQuotes(address) + " is not an IPv6 address";
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "unexpected " + inQuotes(after) + " after ']'";
      hasPort = true;
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      // A second colon can only come from an unbracketed IPv6 address, where the start of the port
      // would be ambiguous.
      if (rest.find(':', colon + 1) != std::string_view::npos)
        return "an IPv6 address must be written in brackets, e.g. [::1]:8080";
      hasPort = true;
      port = rest.substr(colon + 1);
      rest = rest.substr(0, colon);
    }
    if (rest.empty()) return "empty host before ':'";
    const bool looksNumeric = rest.find_first_not_of("0123456789.") == std::string_view::npos;
    if (looksNumeric) {
      if (!isIpv4(rest)) return inQuotes(rest) + " is not a valid IPv4 address";
    } else {
      const std::string error = hostNameError(rest);
      if (!error.empty()) return error;
    }
  }
  if (hasPort) return portError(port);
  return {};
}

// Writes `out` only on success; on an error the caller's value stays as it was.
std::string parseIntOption(const std::string& value, int min, int max, int& out) {
  std::size_t digitsStart = (!value.empty() && (value[0] == '-' || value[0] == '+')) ? 1 : 0;
  // Checked before converting because strtoll itself would accept leading blanks and stop quietly
  // at trailing text, reading "12x" as 12.
  if (!allDigits(std::string_view(value).substr(digitsStart)))
    return inQuotes(value) + " is not a whole number";
  // strtoll does not clear errno on success, so an ERANGE left by an earlier call would make a
  // good number look out of range.
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(value.c_str(), &end, 10);
  if (errno == ERANGE || parsed < min || parsed > max)
    return value + " is out of range " + std::to_string(min) + ".." + std::to_string(max);
  out = static_cast<int>(parsed);
  return {};
}

namespace {

ParseOutcome parseWith(std::vector<OptionSpec> specs, int argc, const char* const* argv,
                       const ProgramDescription& program, std::ostream& out, std::ostream& err) {
  for (const ProgramOption& option : program.options)
    specs.push_back({option.name, option.valueName, option.help, option.apply, option.needs});

  // Help is looked for before anything is applied, so it wins over errors elsewhere on the line
  // and has no side effects from other options. It also wins where a value is expected, as in
  // "--log --help".
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      printHelp(out, program, specs);
      return ParseOutcome::Help;
    }
  }

  const auto fail = [&](const std::string& message) {
    err << program.name << ": " << message << " (see --help)" << std::endl;
    return ParseOutcome::Error;
  };

  std::set<std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The length test refuses a bare "--" as well; single-dash options and positional arguments
    // fail the prefix test.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0)
      return fail("unexpected argument " + inQuotes(arg));
    const std::size_t equals = arg.find('=');
    // Splits at the first '=', so "--log=a=b" names "log" with the value "a=b".
    const std::string name =
        arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    // Tells "no value" from "empty value": "--headless=" is an error for a flag, while "--source="
    // passes an empty string to the closure.
    std::optional<std::string> value;
    if (equals != std::string::npos) value = arg.substr(equals + 1);

    const OptionSpec* spec = nullptr;
    // The search runs to the end, so the last match wins: a program option with the name of a
    // common one takes its place.
    for (const OptionSpec& candidate : specs)
      if (candidate.name == name) spec = &candidate;
    if (!spec) return fail("unknown option --" + name);

    if (spec->valueName.empty()) {
      if (value) return fail("option --" + name + " takes no value");
    } else if (!value) {
      // A following argument that starts with "--" is taken as the next option, not as a value;
      // "-5" is still accepted. A value that does start with "--" can be given as
      // "--name=--value".
      if (i + 1 >= argc || std::string_view(argv[i + 1]).substr(0, 2) == "--")
        return fail("option --" + name + " needs a value " + spec->valueName);
      value = argv[++i];
    }
    // A repeated option is applied again, so for options that store their value the last one
    // counts.
    const std::string error = spec->apply(value.value_or(std::string()));
    if (!error.empty()) return fail("option --" + name + ": " + error);
    given.insert(name);
  }
  // Checked after the loop so that an option and the one it needs may come in either order.
  for (const OptionSpec& spec : specs)
    if (!spec.needs.empty() && given.count(spec.name) && !given.count(spec.needs))
      return fail("option --" + spec.name + " needs --" + spec.needs);
  return ParseOutcome::Run;
}

}  // namespace

ParseOutcome parseCommandLine(int argc, const char* const* argv, const ProgramDescription& program,
                              CommonOptions& common, std::ostream& out, std::ostream& err) {
  return parseWith(commonOptions(common), argc, argv, program, out, err);
}

// Starts from an empty table, so the common options are unknown here unless the program defines
// them itself.
ParseOutcome parseProgramOptions(int argc, const char* const* argv,
                                 const ProgramDescription& program, std::ostream& out,
                                 std::ostream& err) {
  return parseWith({}, argc, argv, program, out, err);
}

}  // namespace platform
