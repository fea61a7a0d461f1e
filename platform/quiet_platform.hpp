// A platform that shows nothing, sounds nothing and never waits: for
// unattended runs (benchmarks, the memory check, simulated evaluations) where a
// frame source or a clock is supplied by a subclass or a ForwardingPlatform in
// front of it. Boxes and console lines are kept in memory.
#pragma once

#include "platform/platform.hpp"

#include <sstream>
#include <string>
#include <utility>

namespace platform {

class QuietPlatform : public Platform {
 public:
  explicit QuietPlatform(RunSettings settings = {}) : Platform(std::move(settings)) {}

  std::unique_ptr<FrameSource> openFrameSource(const std::string&) override { return nullptr; }
  void namedWindow(const std::string&) override {}
  void moveWindow(const std::string&, int, int) override {}
  void showImage(const std::string&, const cv::Mat&) override {}
  void destroyWindow(const std::string&) override {}
  void createTrackbar(const std::string&, const std::string&, int*, int) override {}
  int waitKey(int) override { return -1; }
  void messageBox(const std::string& text, const std::string& title) override {
    console_ << "[box] " << title << ": " << text << '\n';
  }
  void beep(int, int) override {}
  void sleep(int) override {}
  std::int64_t tickCount() override { return 0; }
  double tickFrequency() override { return 1.0; }
  std::ostream& console() override { return console_; }
  // Diagnostics go to the same memory as the console.
  std::ostream& diagnostics() override { return console_; }
  void reportFrame(const FrameReport&) override {}
  void reportPhase(const PhaseReport&) override {}

  // Everything written to the console and the diagnostics, message boxes
  // included.
  std::string consoleText() const { return console_.str(); }

 private:
  std::ostringstream console_;
};

}  // namespace platform
