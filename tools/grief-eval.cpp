// grief-eval: the sideways shift that the repeat modes measure between seasons.
//
//   grief-eval [--data DIR] [--tolerance N]
//
// For each place of the GRIEF Michigan set (DIR, default
// ../shared/data/grief-michigan: images TTLL.png, time TT 01-12 of place LL,
// and angles_loc1-2.txt, the true shift of each time against time 01), a
// route of one segment is taught from time 01 and every later time is shown as
// the live frame. "HISTOGRAM" reports the shift estimate of its first frame
// (the whole-route search and the shift mode; none when no segment wins), on
// the upright features a teach run of this build records beside the route
// ("upright") and on the rotation-invariant features of a route without them
// ("rotating", a route taught before this mode); "ANGLE" the mean sideways
// displacement of its kept pairs (none with four pairs or fewer): the
// shift_px of the frame's report. An estimate within 35 pixels of the truth
// counts as correct.
#include "platform/options.hpp"
#include "waymark/features/surf.hpp"
#include "waymark/navigate/histogram_navigator.hpp"
#include "waymark/navigate/navigation_mode.hpp"
#include "waymark/navigate/navigation_step.hpp"

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double kCorrectWithinPx = 35.0;

struct Settings {
  std::string dataDir = "../shared/data/grief-michigan";  // from the project root
  int tolerance = 0;                                      // 0: the phase's own, frame width / 25
};

std::string imagePath(const std::string& dir, int time, int place) {
  char name[32];  // room for any two ints
  std::snprintf(name, sizeof name, "%02d%02d.png", time, place);
  return dir + "/" + name;
}

// The true shifts, truth[place - 1][time - 1].
bool readTruth(const std::string& file, std::vector<std::vector<double>>& truth) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream values(line);
    std::vector<double> row;
    for (double v; values >> v;) row.push_back(v);
    if (!row.empty()) truth.push_back(row);
  }
  return truth.size() >= 2 && truth[0].size() >= 12 && truth[1].size() >= 12;
}

// "ANGLE"'s shift: the mean live x - recorded x of the kept pairs.
double angleShift(const cv::Mat& live, const waymark::RecordedSegment& segment,
                  const waymark::SurfParams& params, waymark::FrameWork& work) {
  waymark::matchFrame(live, segment, params, work);
  if (work.ptpairs.size() <= 4) return std::nan("");
  double sum = 0.0;
  for (const waymark::FeaturePair& p : work.ptpairs)
    sum += work.live.keypoints[static_cast<std::size_t>(p.query)].pt.x -
           segment.features().keypoints[static_cast<std::size_t>(p.indexed)].pt.x;
  return sum / static_cast<double>(work.ptpairs.size());
}

// "HISTOGRAM"'s shift on its first frame, and its kept pairs.
double histogramShift(const cv::Mat& taught, const cv::Mat& live, waymark::SurfParams params,
                      bool upright, int window, int& pairs) {
  params.upright = upright;
  cv::Mat grey;
  std::vector<waymark::FeatureSet> route(1);
  waymark::extractFeatures(taught, grey, params, route[0]);
  waymark::FeatureSet liveFeatures;
  waymark::extractFeatures(live, grey, params, liveFeatures);
  waymark::HistogramNavigator navigator(route, live.size(), waymark::kDefaultHfovDeg);
  const waymark::HistogramDecision& decision = navigator.step(liveFeatures, 0.0, window);
  pairs = static_cast<int>(navigator.keptPairs().size());
  return decision.consistent ? decision.shiftPx : std::nan("");
}

std::string shown(double shift) {
  if (std::isnan(shift)) return "-";
  std::ostringstream out;
  out << std::fixed << std::setprecision(1) << shift;
  return out.str();
}

bool correct(double shift, double truth) {
  return !std::isnan(shift) && std::fabs(shift - truth) <= kCorrectWithinPx;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  const platform::ProgramDescription program{
      "grief-eval",
      "Measures the sideways shift of the HISTOGRAM and ANGLE modes between a route taught at "
      "time 01 and each later season of the GRIEF Michigan places.",
      {{"data", "DIR", "the GRIEF Michigan folder",
        [&settings](const std::string& value) {
          if (value.empty()) return std::string("needs a folder");
          settings.dataDir = value;
          return std::string();
        }},
       {"tolerance", "N", "\"Tolerance\" (HISTOGRAM: the shift window's width in pixels)",
        [&settings](const std::string& value) {
          return platform::parseIntOption(value, 0, 10000, settings.tolerance);
        }}}};
  if (const auto exitCode = platform::exitCodeFor(
          platform::parseProgramOptions(argc, argv, program, std::cout, std::cerr)))
    return *exitCode;

  std::vector<std::vector<double>> truth;
  if (!readTruth(settings.dataDir + "/angles_loc1-2.txt", truth)) {
    std::cerr << "grief-eval: cannot read " << settings.dataDir << "/angles_loc1-2.txt\n";
    return 2;
  }
  const waymark::SurfParams params = waymark::makeSurfParams();
  int uprightCorrect = 0, rotatingCorrect = 0, angleCorrect = 0, total = 0;
  std::cout << std::left << std::setw(7) << "place" << std::setw(6) << "time" << std::setw(8)
            << "truth" << std::setw(11) << "upright" << std::setw(7) << "pairs" << std::setw(11)
            << "rotating" << std::setw(7) << "pairs" << std::setw(9) << "ANGLE"
            << "pairs\n";
  for (int place = 1; place <= 2; ++place) {
    const cv::Mat taughtImage = cv::imread(imagePath(settings.dataDir, 1, place), cv::IMREAD_COLOR);
    if (taughtImage.empty()) {
      std::cerr << "grief-eval: cannot read " << imagePath(settings.dataDir, 1, place) << "\n";
      return 2;
    }
    cv::Mat grey;
    waymark::FeatureSet taught;
    waymark::extractFeatures(taughtImage, grey, params, taught);
    const waymark::RecordedSegment segment(taught);
    const int window = settings.tolerance > 0 ? settings.tolerance : taughtImage.cols / 25;
    for (int time = 2; time <= 12; ++time) {
      const cv::Mat live = cv::imread(imagePath(settings.dataDir, time, place), cv::IMREAD_COLOR);
      if (live.empty() || live.size() != taughtImage.size()) {
        std::cerr << "grief-eval: cannot use " << imagePath(settings.dataDir, time, place) << "\n";
        return 2;
      }
      int uprightPairs = 0, rotatingPairs = 0;
      const double upright = histogramShift(taughtImage, live, params, true, window, uprightPairs);
      const double rotating =
          histogramShift(taughtImage, live, params, false, window, rotatingPairs);
      waymark::FrameWork work;
      const double angle = angleShift(live, segment, params, work);
      const double expected = truth[static_cast<std::size_t>(place - 1)][time - 1];
      uprightCorrect += correct(upright, expected) ? 1 : 0;
      rotatingCorrect += correct(rotating, expected) ? 1 : 0;
      angleCorrect += correct(angle, expected) ? 1 : 0;
      ++total;
      const auto judged = [expected](double shift) {
        return shown(shift) + (correct(shift, expected) ? "" : " x");
      };
      std::cout << std::left << std::setw(7) << place << std::setw(6) << time << std::setw(8)
                << expected << std::setw(11) << judged(upright) << std::setw(7) << uprightPairs
                << std::setw(11) << judged(rotating) << std::setw(7) << rotatingPairs
                << std::setw(9) << judged(angle) << work.ptpairs.size() << std::endl;
    }
  }
  std::cout << "\nwithin " << kCorrectWithinPx << " px of the truth: HISTOGRAM upright "
            << uprightCorrect << "/" << total << ", HISTOGRAM rotating " << rotatingCorrect << "/"
            << total << ", ANGLE " << angleCorrect << "/" << total << "\n";
  return 0;
}
