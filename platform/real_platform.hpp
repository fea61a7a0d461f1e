// The platform of a real run: OpenCV highgui windows, a Qt error box, ALSA
// tones, the network camera's MJPEG stream, a local camera or a video file.
// A camera read gives its newest frame (latest_frame_source.hpp); a video file
// gives every frame in order.
//
// Headless runs touch no window system at all (highgui aborts the process when
// no display is reachable): windows are not created, key waits only wait,
// boxes go to standard error as "TITLE: TEXT". In every mode Ctrl-C and
// SIGTERM are reported as ESC at the next key wait, and so is the end of a
// video file.
#pragma once

#include "platform/platform.hpp"

#include <memory>
#include <string>

namespace platform {

struct RealPlatformOptions {
  // A recorded video used instead of the camera: every frame in order, none
  // earlier than its time in the video; its end counts as ESC.
  std::string videoFile;
  // No windows (see above).
  bool headless = false;
  // When set, every image shown in a window is also written losslessly as
  // <saveViewsDir>/<window title>/<six-digit sequence number>.png.
  std::string saveViewsDir;
  // One line per reported turn on standard output: "turn N", or
  // "turn N segment K/S" when the turn belongs to a route segment.
  bool printTurn = false;
  // Camera time-outs, so that a dead camera is noticed in seconds: opening the
  // network camera, and the longest a live camera may send no frame.
  int openTimeoutMs = 3000;
  int readTimeoutMs = 2000;
};

class RealPlatform : public Platform {
 public:
  RealPlatform(RunSettings settings, RealPlatformOptions options);
  ~RealPlatform() override;

  std::unique_ptr<FrameSource> openFrameSource(const std::string& captureSource) override;
  void namedWindow(const std::string& title) override;
  void moveWindow(const std::string& title, int x, int y) override;
  void showImage(const std::string& title, const cv::Mat& image) override;
  void destroyWindow(const std::string& title) override;
  void createTrackbar(const std::string& trackbar, const std::string& window, int* value,
                      int maxValue) override;
  int waitKey(int delayMs) override;
  void messageBox(const std::string& text, const std::string& title) override;
  void beep(int frequencyHz, int durationMs) override;
  void sleep(int ms) override;
  std::int64_t tickCount() override;
  double tickFrequency() override;
  std::ostream& console() override;
  std::ostream& diagnostics() override;
  void reportFrame(const FrameReport& report) override;
  void reportPhase(const PhaseReport& report) override;

  const RealPlatformOptions& options() const { return options_; }
  bool stopSignalled() const override;
  // True once Ctrl-C, SIGTERM or the end of the video asked the run to stop.
  bool stopRequested() const;
  // True when no window system is used: asked for, or no display was reachable.
  bool headless() const;

 private:
  struct Impl;
  RealPlatformOptions options_;
  std::unique_ptr<Impl> impl_;
};

// The URL of the network camera's stream on `cameraHost`.
std::string streamUrl(const std::string& cameraHost);

}  // namespace platform
