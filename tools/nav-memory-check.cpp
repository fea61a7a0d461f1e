// nav-memory-check: runs the navigation phase over a generated route for a
// long stretch of frames and checks that its resident size stays flat.
//
//   nav-memory-check [--frames N] [--segments S] [--width W --height H]
//                    [--max-growth-mb M] [--max-rss-mb R]
//
// The route has S segments of generated texture (default 10); every segment
// is replayed by N / S frames (default 2000 / 10): frames shifted sideways
// that do not arrive, then the segment's own picture, which does. No window,
// no camera: a minimal platform feeds the frames and drops the images shown.
// VmRSS is read from /proc/self/status when the first segment is done and
// after the phase has returned. Exit 0 when the growth is at most M MiB
// (default 5) and the resident size at most R MiB (default 200); 1 otherwise
// (or when the run does not reach every segment); 2 for bad arguments.
#include "platform/quiet_platform.hpp"
#include "waymark/features/surf.hpp"
#include "waymark/navigate/navigation_phase.hpp"
#include "waymark/route/route_store.hpp"

#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Resident set size of this process in KiB, 0 when unknown.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// A textured scene: blurred noise with bright and dark shapes, different per
// seed, so that SURF finds a few hundred features.
cv::Mat scene(int seed, cv::Size size) {
  cv::RNG rng(static_cast<std::uint64_t>(seed) * 7919 + 17);
  cv::Mat grey(size, CV_8UC1);
  rng.fill(grey, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(grey, grey, cv::Size(0, 0), 2.0);
  for (int i = 0; i < 60; ++i) {
    const cv::Point c(rng.uniform(0, size.width), rng.uniform(0, size.height));
    const int r = rng.uniform(3, 20);
    cv::circle(grey, c, r, cv::Scalar(rng.uniform(0, 2) * 255), cv::FILLED);
  }
  cv::Mat bgr;
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  return bgr;
}

cv::Mat shifted(const cv::Mat& frame, double dx) {
  cv::Mat out;
  const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, 0);
  cv::warpAffine(frame, out, move, frame.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

// Frames: the warm-up (segment 0's picture), then per segment the shifted
// pictures and finally the picture itself. Hands out one reused buffer, as a
// capture does.
class RouteFrames : public platform::FrameSource {
 public:
  RouteFrames(const std::vector<cv::Mat>& pictures, int framesPerSegment)
      : framesPerSegment_(framesPerSegment) {
    // Twice the mean displacement at which a frame arrives (half the default
    // tolerance of width / 25), so that the shifted frames never do.
    const double shift = pictures.front().cols / 25;
    for (const cv::Mat& p : pictures) {
      segments_.push_back({p, shifted(p, shift), shifted(p, -shift)});
    }
  }
  bool read(cv::Mat& frame) override {
    const int warmUp = 101;
    const int n = index_++;
    const cv::Mat* source = nullptr;
    if (n < warmUp) {
      source = &segments_[0][0];
    } else {
      const int loop = n - warmUp;
      const std::size_t segment = static_cast<std::size_t>(loop / framesPerSegment_);
      if (segment >= segments_.size()) return false;
      const int within = loop % framesPerSegment_;
      source = within == framesPerSegment_ - 1 ? &segments_[segment][0]
                                               : &segments_[segment][1 + within % 2];
    }
    source->copyTo(buffer_);
    frame = buffer_;
    return true;
  }

 private:
  std::vector<std::vector<cv::Mat>> segments_;
  int framesPerSegment_;
  int index_ = 0;
  cv::Mat buffer_;
};

// A platform without windows, sound or waiting; records the resident size
// when the route moves on to its second segment.
class MeasuringPlatform : public platform::QuietPlatform {
 public:
  MeasuringPlatform(const std::vector<cv::Mat>& pictures, int framesPerSegment)
      : pictures_(pictures), framesPerSegment_(framesPerSegment) {}

  std::unique_ptr<platform::FrameSource> openFrameSource(const std::string&) override {
    return std::make_unique<RouteFrames>(pictures_, framesPerSegment_);
  }
  void messageBox(const std::string& text, const std::string& title) override {
    std::cerr << "box: " << title << ": " << text << "\n";
  }
  std::int64_t tickCount() override { return ticks_ += 1000; }
  std::ostream& console() override { return std::cout; }
  void reportFrame(const platform::FrameReport& report) override {
    ++frames_;
    lastSegment_ = report.segment;
    if (report.segment == 2 && afterFirstSegmentKiB_ == 0) afterFirstSegmentKiB_ = residentKiB();
  }

  long afterFirstSegmentKiB() const { return afterFirstSegmentKiB_; }
  int frames() const { return frames_; }
  int lastSegment() const { return lastSegment_; }

 private:
  std::vector<cv::Mat> pictures_;
  int framesPerSegment_;
  std::int64_t ticks_ = 0;
  long afterFirstSegmentKiB_ = 0;
  int frames_ = 0;
  int lastSegment_ = 0;
};

bool writeRoute(const std::vector<cv::Mat>& pictures) {
  fs::create_directories("DataLoad");
  fs::create_directories("MilePointImgs");
  waymark::RouteWriter writer;
  if (!writer.open("DataLoad/keyPoints.xml", "DataLoad/descriptors.xml")) return false;
  cv::Mat grey;
  waymark::FeatureSet features;
  for (std::size_t s = 0; s < pictures.size(); ++s) {
    waymark::extractFeatures(pictures[s], grey, waymark::makeSurfParams(), features);
    writer.beginSegment(static_cast<int>(s));
    for (std::size_t k = 0; k < features.size(); ++k) {
      writer.storeFeature(features.keypoints[k],
                          features.descriptors.ptr<float>(static_cast<int>(k)),
                          waymark::kDescriptorLength, static_cast<int>(k));
    }
    writer.endSegment();
    if (!waymark::saveMilestoneImage(
            waymark::milestoneImagePath("MilePointImgs", static_cast<int>(s)), grey)) {
      return false;
    }
  }
  writer.release();
  return waymark::writeSegmentCount("DataLoad/segNum.xml", static_cast<int>(pictures.size()));
}

bool parseArgument(const std::string& text, long& out) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value <= 0 || value > 1000000) return false;
  out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long frames = 2000, segments = 10, width = 320, height = 240, maxGrowthMb = 5, maxRssMb = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    long* target = name == "--frames"          ? &frames
                   : name == "--segments"      ? &segments
                   : name == "--width"         ? &width
                   : name == "--height"        ? &height
                   : name == "--max-growth-mb" ? &maxGrowthMb
                   : name == "--max-rss-mb"    ? &maxRssMb
                                               : nullptr;
    if (target == nullptr || i + 1 >= argc || !parseArgument(argv[i + 1], *target)) {
      std::cerr << "usage: nav-memory-check [--frames N] [--segments S] [--width W --height H] "
                   "[--max-growth-mb M] [--max-rss-mb R]\n";
      return 2;
    }
    ++i;
  }
  if (segments < 2 || frames < 2 * segments) {
    std::cerr << "nav-memory-check: needs at least 2 segments and 2 frames per segment\n";
    return 2;
  }
  const int framesPerSegment = static_cast<int>(frames / segments);

  const fs::path previous = fs::current_path();
  const fs::path dir =
      fs::temp_directory_path() / ("nav-memory-check-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::current_path(dir);

  std::vector<cv::Mat> pictures;
  for (int s = 0; s < segments; ++s) {
    pictures.push_back(scene(s, cv::Size(static_cast<int>(width), static_cast<int>(height))));
  }
  int status = -1;
  MeasuringPlatform platform(pictures, framesPerSegment);
  if (!writeRoute(pictures)) {
    std::cerr << "nav-memory-check: cannot write the route store in " << dir << "\n";
  } else {
    int finalTurn = 0;
    status =
        waymark::navigationPhase(platform, "DataLoad/keyPoints.xml", "DataLoad/descriptors.xml",
                                 "DataLoad/segNum.xml", &finalTurn, 300, 0, "ANGLE");
  }
  const long endKiB = residentKiB();
  fs::current_path(previous);
  fs::remove_all(dir);

  const long startKiB = platform.afterFirstSegmentKiB();
  const double growthMb = (endKiB - startKiB) / 1024.0;
  std::cout << "frames " << platform.frames() << ", segments " << platform.lastSegment() << "/"
            << segments << ", status " << status << "\n"
            << "VmRSS after the first segment " << startKiB / 1024.0 << " MiB, at the end "
            << endKiB / 1024.0 << " MiB, growth " << growthMb << " MiB\n";
  bool ok = true;
  if (status != waymark::kNavigationDone || platform.lastSegment() != segments ||
      platform.frames() != framesPerSegment * segments) {
    std::cout << "FAIL: the run did not replay the whole route\n";
    ok = false;
  }
  if (startKiB == 0 || endKiB == 0) {
    std::cout << "FAIL: VmRSS could not be read\n";
    ok = false;
  }
  if (growthMb > static_cast<double>(maxGrowthMb)) {
    std::cout << "FAIL: grew by more than " << maxGrowthMb << " MiB\n";
    ok = false;
  }
  if (endKiB / 1024.0 > static_cast<double>(maxRssMb)) {
    std::cout << "FAIL: resident size above " << maxRssMb << " MiB\n";
    ok = false;
  }
  if (ok) std::cout << "OK\n";
  return ok ? 0 : 1;
}
