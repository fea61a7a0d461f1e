// log-plot: turns a per-frame log (--log FILE of waymark or floorseg) into a
// PNG: turn, kept pairs and segment over time, one panel each, with the
// arrivals marked (green) and the lost frames shaded (red).
//
//   log-plot --log run.jsonl --out run.png [--phase navigation|teach|floorseg]
#include "platform/options.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// One plotted frame. The values come from number(), so turn and segment can also be NAN when the
// log line lacks them, whatever their defaults here.
struct Sample {
  double tS = 0.0;
  double turn = 0.0;
  double keptPairs = NAN;  // null: the phase has no pairs
  double segment = 0.0;
  bool arrived = false;
  bool lost = false;
};

// The value after "key": in a flat JSON line, as text ("" when absent).
std::string field(const std::string& line, const std::string& key) {
  // The quotes and colon belong to the search text, so "turn" does not match inside a longer key
  // such as "return". A space before the colon would prevent a match.
  const std::string tag = "\"" + key + "\":";
  const std::size_t at = line.find(tag);
  if (at == std::string::npos) return {};
  std::size_t end = at + tag.size();
  if (end < line.size() && line[end] == '"') {
    const std::size_t close = line.find('"', end + 1);
    return close == std::string::npos ? std::string() : line.substr(end + 1, close - end - 1);
  }
  // Unquoted values run to the next comma or brace: {"turn":-3.5,"lost":false} gives -3.5 for
  // turn.
  const std::size_t stop = line.find_first_of(",}", end);
  return line.substr(end, stop == std::string::npos ? std::string::npos : stop - end);
}

// Absent and null both become NAN, which drawPanel treats as a gap. Text that is not a number
// gives 0 from strtod.
double number(const std::string& text) {
  if (text.empty() || text == "null") return NAN;
  return std::strtod(text.c_str(), nullptr);
}

// One panel: `values` over time in `area` of `sheet`, with its title.
void drawPanel(cv::Mat& sheet, cv::Rect area, const std::vector<Sample>& samples,
               double (*value)(const Sample&), const std::string& title, double tMax) {
  // The range starts at 0..1 and only widens, so high - low is at least 1 and y() has no zero
  // divisor.
  double low = 0.0, high = 1.0;
  for (const Sample& s : samples) {
    const double v = value(s);
    if (std::isnan(v)) continue;
    low = std::min(low, v);
    high = std::max(high, v);
  }
  // Time 0 falls on the left column and tMax on the right one. The lower bound keeps the division
  // defined when the only frame is at time 0.
  const auto x = [&](double t) {
    return area.x + static_cast<int>(std::lround((area.width - 1) * t / std::max(tMax, 1e-9)));
  };
  // Image rows grow downwards, hence the subtraction. With area.y 10, height 180 and range
  // -10..30, the value 0 lies 45 rows above the bottom row 189, at row 144.
  const auto y = [&](double v) {
    return area.y + area.height - 1 -
           static_cast<int>(std::lround((area.height - 1) * (v - low) / (high - low)));
  };
  // Drawing order matters: bars come first so that the curve stays visible, and a frame both lost
  // and arrived ends up green.
  for (const Sample& s : samples)
    if (s.lost)
      cv::line(sheet, {x(s.tS), area.y}, {x(s.tS), area.y + area.height - 1},
               cv::Scalar(200, 200, 255));
  for (const Sample& s : samples)
    if (s.arrived)
      cv::line(sheet, {x(s.tS), area.y}, {x(s.tS), area.y + area.height - 1},
               cv::Scalar(120, 200, 120));
  cv::rectangle(sheet, area, cv::Scalar::all(160));
  // Without negative values, zero is the bottom border already.
  if (low < 0.0 && high > 0.0)
    cv::line(sheet, {area.x, y(0.0)}, {area.x + area.width - 1, y(0.0)}, cv::Scalar::all(200));
  // A negative x means there is no point to connect from.
  cv::Point previous(-1, -1);
  for (const Sample& s : samples) {
    const double v = value(s);
    if (std::isnan(v)) {
      // Breaks the curve, so no line bridges missing values. A single value between two gaps
      // leaves no mark.
      previous = {-1, -1};
      continue;
    }
    const cv::Point here(x(s.tS), y(v));
    if (previous.x >= 0) cv::line(sheet, previous, here, cv::Scalar(160, 60, 0), 1, cv::LINE_AA);
    previous = here;
  }
  char range[96];
  std::snprintf(range, sizeof range, "%s   [%.0f .. %.0f]", title.c_str(), low, high);
  cv::putText(sheet, range, {area.x + 4, area.y + 16}, cv::FONT_HERSHEY_SIMPLEX, 0.45,
              cv::Scalar::all(0), 1, cv::LINE_AA);
}

}  // namespace

int main(int argc, char** argv) {
  std::string logFile, outFile = "log-plot.png", phase = "navigation";
  // Builds a setter that stores into the given string and returns an error text, empty on success.
  // It holds a reference, so the string must outlive the parsing.
  const auto text = [](std::string& target) {
    return [&target](const std::string& value) {
      if (value.empty()) return std::string("needs a value");
      target = value;
      return std::string();
    };
  };
  const platform::ProgramDescription program{
      "log-plot",
      "Plots a per-frame log (--log FILE of waymark or floorseg): turn, kept pairs and segment "
      "over time, arrivals in green, lost frames in red.",
      {{"log", "FILE", "the JSON-lines log to plot", text(logFile)},
       {"out", "FILE.png", "the picture to write (default log-plot.png)", text(outFile)},
       {"phase", "NAME", "the phase whose frames are plotted (default navigation)", text(phase)}}};
  // A returned code ends the program here; only an empty result goes on to plotting.
  if (const auto exitCode = platform::exitCodeFor(
          platform::parseProgramOptions(argc, argv, program, std::cout, std::cerr)))
    return *exitCode;
  if (logFile.empty()) {
    std::cerr << "log-plot: --log FILE is needed (see --help)\n";
    return 2;
  }
  std::ifstream in(logFile);
  if (!in) {
    std::cerr << "log-plot: cannot read " << logFile << "\n";
    return 2;
  }
  std::vector<Sample> samples;
  for (std::string line; std::getline(in, line);) {
    if (field(line, "event") != "frame" || field(line, "phase") != phase) continue;
    Sample s;
    s.tS = number(field(line, "t_ms")) / 1000.0;
    s.turn = number(field(line, "turn"));
    s.keptPairs = number(field(line, "kept_pairs"));
    s.segment = number(field(line, "segment"));
    s.arrived = field(line, "arrived") == "true";
    s.lost = field(line, "lost") == "true";
    // A missing t_ms stays NAN through the division, and such a frame has no place on the time
    // axis.
    if (!std::isnan(s.tS)) samples.push_back(s);
  }
  if (samples.empty()) {
    std::cerr << "log-plot: no " << phase << " frames in " << logFile << "\n";
    return 1;
  }
  // Relies on the log being in time order, since the last frame sets the scale. The check above
  // guarantees that there is one.
  const double tMax = samples.back().tS;
  const int width = 900, panel = 180, margin = 10;
  // The height is 3 * 180 + 4 * 10 + 20 = 600; the extra 20 rows make room for the time caption
  // below the panels.
  cv::Mat sheet(3 * panel + 4 * margin + 20, width, CV_8UC3, cv::Scalar::all(255));
  // The panels share tMax, so a moment has the same column in all three. The lambdas must stay
  // without captures to convert to the plain function pointer.
  drawPanel(
      sheet, {margin, margin, width - 2 * margin, panel}, samples,
      [](const Sample& s) { return s.turn; }, "turn (deg)", tMax);
  drawPanel(
      sheet, {margin, 2 * margin + panel, width - 2 * margin, panel}, samples,
      [](const Sample& s) { return s.keptPairs; }, "kept pairs", tMax);
  drawPanel(
      sheet, {margin, 3 * margin + 2 * panel, width - 2 * margin, panel}, samples,
      [](const Sample& s) { return s.segment; }, "segment", tMax);
  char axis[64];
  std::snprintf(axis, sizeof axis, "time 0 .. %.1f s, %zu frames", tMax, samples.size());
  cv::putText(sheet, axis, {margin, sheet.rows - 8}, cv::FONT_HERSHEY_SIMPLEX, 0.45,
              cv::Scalar::all(0), 1, cv::LINE_AA);
  if (!cv::imwrite(outFile, sheet)) {
    std::cerr << "log-plot: cannot write " << outFile << "\n";
    return 1;
  }
  std::cout << "log-plot: " << samples.size() << " frames to " << outFile << "\n";
  return 0;
}
