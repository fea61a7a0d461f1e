// The seam between the navigators and the machine they run on.
//
// Everything the run operations need from outside the image library goes
// through `Platform`: frame sources, windows with trackbars and key waits, the
// modal error box, tones, sleeps, the tick clock, console lines and the turn
// report. Two implementations exist:
//   - RealPlatform (real_platform.hpp): OpenCV highgui windows, a Qt error box,
//     ALSA tones, network camera / local camera / video file capture, or a
//     headless variant that touches no window system;
//   - ScriptedPlatform (scripted_platform.hpp): frames, keys and clock by
//     script, and a record of everything that was shown, boxed, beeped and slept,
//     for tests.
// The simulator plugs in through ForwardingPlatform, overriding the frame
// source and the clock.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

namespace platform {

// Key code of the escape key as cvWaitKey/cv::waitKey report it.
constexpr int kEscapeKey = 27;

// Build-time defaults (CMake cache variables CAPTURE_SOURCE and CAMERA_HOST).
#ifndef DEFAULT_CAPTURE_SOURCE
#define DEFAULT_CAPTURE_SOURCE "IP"
#endif
#ifndef DEFAULT_CAMERA_HOST
#define DEFAULT_CAMERA_HOST "127.0.0.1:8080"
#endif

// Where frames come from; fixed for a run.
struct RunSettings {
  // "IP": the network camera's MJPEG stream; "OTHER": local camera 0; any other
  // text names no source.
  std::string captureSource = DEFAULT_CAPTURE_SOURCE;
  // HOST[:PORT] of the network camera: a host name, an IPv4 address or a
  // bracketed IPv6 address. The stream is http://<cameraHost>/mjpg/video.mjpg.
  std::string cameraHost = DEFAULT_CAMERA_HOST;
};

// The turn a run operation decided for one processed frame, handed to whoever
// drives the robot (the --print-turn lines, the simulator, a test).
struct TurnReport {
  int turn = 0;          // whole degrees, positive to the right
  int segment = 0;       // 1-based segment of a taught route; 0 where there is none
  int segmentCount = 0;  // segments of the route; 0 where there is none
};

// A source of 8-bit BGR frames.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Reads the next frame. Returns false when there is none (source lost or
  // ended). The frame may share its buffer with the source: it stays valid only
  // until the next read, like a capture's frame; copy what must be kept.
  virtual bool read(cv::Mat& frame) = 0;
};

class Platform {
 public:
  explicit Platform(RunSettings settings = {}) : settings_(std::move(settings)) {}
  virtual ~Platform() = default;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  const RunSettings& settings() const { return settings_; }

  // Opens the source named by `captureSource` ("IP" or "OTHER"). Returns null
  // when the text names no source or the source cannot be opened.
  virtual std::unique_ptr<FrameSource> openFrameSource(const std::string& captureSource) = 0;

  // Windows. Titles identify windows; windows are automatically sized to the
  // image shown in them.
  virtual void namedWindow(const std::string& title) = 0;
  virtual void moveWindow(const std::string& title, int x, int y) = 0;
  virtual void showImage(const std::string& title, const cv::Mat& image) = 0;
  virtual void destroyWindow(const std::string& title) = 0;
  // A trackbar on `window` bound to *value (0..maxValue). The value changes only
  // inside waitKey. Registering the same trackbar again keeps the first binding.
  virtual void createTrackbar(const std::string& trackbar, const std::string& window, int* value,
                              int maxValue) = 0;
  // Handles window events for up to delayMs (0: until a key) and returns the
  // key pressed, or -1. A stop request (Ctrl-C, SIGTERM, end of a video) is
  // reported as kEscapeKey.
  virtual int waitKey(int delayMs) = 0;

  // Modal error box with an error icon and one OK button; returns when closed.
  virtual void messageBox(const std::string& text, const std::string& title) = 0;
  // A tone of frequencyHz for durationMs; blocks for its duration.
  virtual void beep(int frequencyHz, int durationMs) = 0;
  virtual void sleep(int ms) = 0;
  // Tick clock: ticks since some origin, and ticks per microsecond.
  virtual std::int64_t tickCount() = 0;
  virtual double tickFrequency() = 0;
  // Console of the program (progress lines).
  virtual std::ostream& console() = 0;
  // The turn of one processed frame.
  virtual void reportTurn(const TurnReport& report) = 0;

 private:
  RunSettings settings_;
};

// Passes every call to another platform; subclasses override what they change
// (the simulator overrides the frame source and the clock).
class ForwardingPlatform : public Platform {
 public:
  explicit ForwardingPlatform(Platform& inner) : Platform(inner.settings()), inner_(inner) {}

  std::unique_ptr<FrameSource> openFrameSource(const std::string& captureSource) override {
    return inner_.openFrameSource(captureSource);
  }
  void namedWindow(const std::string& title) override { inner_.namedWindow(title); }
  void moveWindow(const std::string& title, int x, int y) override {
    inner_.moveWindow(title, x, y);
  }
  void showImage(const std::string& title, const cv::Mat& image) override {
    inner_.showImage(title, image);
  }
  void destroyWindow(const std::string& title) override { inner_.destroyWindow(title); }
  void createTrackbar(const std::string& trackbar, const std::string& window, int* value,
                      int maxValue) override {
    inner_.createTrackbar(trackbar, window, value, maxValue);
  }
  int waitKey(int delayMs) override { return inner_.waitKey(delayMs); }
  void messageBox(const std::string& text, const std::string& title) override {
    inner_.messageBox(text, title);
  }
  void beep(int frequencyHz, int durationMs) override { inner_.beep(frequencyHz, durationMs); }
  void sleep(int ms) override { inner_.sleep(ms); }
  std::int64_t tickCount() override { return inner_.tickCount(); }
  double tickFrequency() override { return inner_.tickFrequency(); }
  std::ostream& console() override { return inner_.console(); }
  void reportTurn(const TurnReport& report) override { inner_.reportTurn(report); }

 protected:
  Platform& inner() { return inner_; }

 private:
  Platform& inner_;
};

}  // namespace platform
