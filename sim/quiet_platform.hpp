// An inner platform for unattended simulated runs (the evaluation, the
// closed-loop test): no windows, no sound, no keys, and the console kept in
// memory instead of printed. The SimPlatform in front of it supplies the
// camera and the clock.
#pragma once

#include "platform/platform.hpp"

#include <sstream>
#include <string>

namespace sim {

class QuietPlatform : public platform::Platform {
 public:
  explicit QuietPlatform(platform::RunSettings settings = {}) : Platform(std::move(settings)) {}

  std::unique_ptr<platform::FrameSource> openFrameSource(const std::string&) override {
    return nullptr;
  }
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
  void reportTurn(const platform::TurnReport&) override {}

  // Everything written to the console, message boxes included.
  std::string consoleText() const { return console_.str(); }

 private:
  std::ostringstream console_;
};

}  // namespace sim
