/*
 * Turns run reports into one-line JSON objects and writes them on their way to the wrapped
 * platform. Both line builders start from head(), which opens the object, then append key and
 * value pairs and close it. FrameLogPlatform stamps each line with the time since its construction
 * and passes the report on whether or not the line was written. The first failed write clears
 * logging_, after which lines are dropped.
 */
#include "platform/frame_log.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace platform {

namespace {

// Appends `text` as a JSON string.
void appendString(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void appendReal(std::string& out, double value) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  out += text;
}

void appendCount(std::string& out, int value) {
  // Zero is a real count and is written as 0; a negative one means the fact is absent.
  if (value < 0)
    out += "null";
  else
    out += std::to_string(value);
}

void appendBool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

// `"name":` with a leading comma.
void key(std::string& out, const char* name) {
  // The comma is right because head() has already written t_ms. Names go in unescaped, so they
  // must be plain literals.
  out += ",\"";
  out += name;
  out += "\":";
}

std::string head(double tMs, const char* event, Phase phase) {
  std::string out = "{\"t_ms\":";
  appendReal(out, tMs);
  key(out, "event");
  appendString(out, event);
  key(out, "phase");
  appendString(out, phaseName(phase));
  return out;
}

}  // namespace

std::string frameReportJson(const FrameReport& r, double tMs) {
  std::string out = head(tMs, "frame", r.phase);
  key(out, "frame");
  out += std::to_string(r.frame);
  key(out, "segment");
  out += std::to_string(r.segment);
  key(out, "segment_count");
  out += std::to_string(r.segmentCount);
  key(out, "mode");
  appendString(out, r.mode);
  key(out, "features");
  appendCount(out, r.features);
  key(out, "raw_pairs");
  appendCount(out, r.rawPairs);
  key(out, "kept_pairs");
  appendCount(out, r.keptPairs);
  key(out, "turn");
  // Not appendCount: a negative turn is a real value, and -4 would come out as null.
  out += std::to_string(r.turn);
  key(out, "shift_px");
  appendReal(out, r.shiftPx);
  key(out, "match_distance_sum");
  appendReal(out, r.matchDistanceSum);
  key(out, "arrival_threshold");
  appendReal(out, r.arrivalThreshold);
  key(out, "arrived");
  appendBool(out, r.arrived);
  key(out, "lost");
  appendBool(out, r.lost);
  key(out, "reference_frame");
  appendBool(out, r.referenceFrame);
  out += '}';
  return out;
}

std::string phaseReportJson(const PhaseReport& r, double tMs) {
  std::string out = head(tMs, r.end ? "phase_end" : "phase_start", r.phase);
  key(out, "mode");
  appendString(out, r.mode);
  if (r.end) {
    key(out, "status");
    out += std::to_string(r.status);
  }
  out += '}';
  return out;
}

std::string checkLogFile(const std::string& path) {
  if (path.empty()) return "needs a file name";
  // Truncation discards what the file held, here and again in open(). The probe closes on return.
  std::ofstream probe(path, std::ios::out | std::ios::trunc);
  if (!probe) return "cannot write " + path + ": " + std::strerror(errno);
  return {};
}

FrameLogPlatform::FrameLogPlatform(Platform& inner, std::ostream& out, std::string name,
                                   std::string programName)
    : ForwardingPlatform(inner),
      out_(&out),
      name_(std::move(name)),
      programName_(std::move(programName)),
      startTicks_(inner.tickCount()) {}

std::unique_ptr<FrameLogPlatform> FrameLogPlatform::open(Platform& inner, const std::string& path,
                                                         const std::string& programName,
                                                         std::string* error) {
  auto file = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::trunc);
  if (!*file) {
    if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  auto log = std::make_unique<FrameLogPlatform>(inner, *file, path, programName);
  // The stream lives on the heap, so the pointer that the constructor took to it stays valid when
  // ownership moves into the log.
  log->file_ = std::move(file);
  return log;
}

double FrameLogPlatform::elapsedMs() {
  // tickFrequency() is in ticks per microsecond, hence the further 1000. At 1000 ticks per
  // microsecond, 40,000,000 ticks are 40,000 microseconds, or 40 ms.
  return static_cast<double>(inner().tickCount() - startTicks_) / inner().tickFrequency() / 1000.0;
}

void FrameLogPlatform::writeLine(const std::string& line) {
  if (!logging_) return;
  *out_ << line << '\n';
  // Flushing makes a full disk show at the line that hit it, and keeps finished lines if the
  // process dies later.
  out_->flush();
  if (!*out_) {
    // Cleared before the warning and not set again, so the warning comes once.
    logging_ = false;
    inner().diagnostics() << programName_ << ": cannot write the log " << name_
                          << "; logging stops, the run goes on\n";
  }
}

void FrameLogPlatform::reportFrame(const FrameReport& report) {
  // The time is taken before the report is passed on, so what inner() spends on it does not count
  // in this line's t_ms.
  writeLine(frameReportJson(report, elapsedMs()));
  inner().reportFrame(report);
}

void FrameLogPlatform::reportPhase(const PhaseReport& report) {
  writeLine(phaseReportJson(report, elapsedMs()));
  inner().reportPhase(report);
}

}  // namespace platform
