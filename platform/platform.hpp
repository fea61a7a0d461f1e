// The seam between the navigators and the machine they run on.
//
// Everything the run operations need from outside the image library goes
// through `Platform`: frame sources, windows with trackbars and key waits, the
// modal error box, tones, sleeps, the tick clock, console and diagnostic lines,
// and the report of every processed frame and of a phase's start and end. Two implementations
// exist:
//   - RealPlatform (real_platform.hpp): OpenCV highgui windows, a Qt error box,
//     ALSA tones, network camera / local camera / video file capture, or a
//     headless variant that touches no window system;
//   - ScriptedPlatform (scripted_platform.hpp): frames, keys and clock by
//     script, and a record of everything that was shown, boxed, beeped and slept,
//     for tests.
// The simulator plugs in through ForwardingPlatform, overriding the frame
// source and the clock.
#pragma once

#include "platform/capture_source.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <limits>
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
  // text names no source (parseCaptureSource, capture_source.hpp).
  std::string captureSource = DEFAULT_CAPTURE_SOURCE;
  // HOST[:PORT] of the network camera: a host name, an IPv4 address or a
  // bracketed IPv6 address. The stream is http://<cameraHost>/mjpg/video.mjpg.
  std::string cameraHost = DEFAULT_CAMERA_HOST;
};

// The phases whose frames are reported.
enum class Phase { Navigation, Teach, Floorseg };
// "navigation", "teach", "floorseg".
inline const char* phaseName(Phase phase) {
  switch (phase) {
    case Phase::Navigation:
      return "navigation";
    case Phase::Teach:
      return "teach";
    case Phase::Floorseg:
      return "floorseg";
  }
  return "";
}

// What a run operation decided for one processed frame and the facts behind
// it, handed to whoever drives or watches the robot (the --print-turn lines,
// the per-frame log, a robot integration, the simulator, a test). Reported
// once per processed frame, after the turn and before the frame is shown.
// Counts are -1 and reals NaN where the phase has no such fact.
struct FrameReport {
  int turn = 0;          // whole degrees, positive to the right
  int segment = 0;       // 1-based segment of a taught route; 0 where there is none
  int segmentCount = 0;  // segments of the route; 0 where there is none
  Phase phase = Phase::Navigation;
  int frame = 0;       // 1-based frame of the phase's loop (warm-up frames not counted)
  std::string mode;    // the steering mode of the run ("ANGLE", "floodfill/imagetrace", ...)
  int features = -1;   // features extracted from the live frame
  int rawPairs = -1;   // correspondences found, before any filter
  int keptPairs = -1;  // correspondences kept (those the turn is computed from)
  double shiftPx =
      std::numeric_limits<double>::quiet_NaN();  // horizontal displacement
                                                 // estimate, live minus recorded, pixels (positive:
                                                 // live features to the right)
  double matchDistanceSum = std::numeric_limits<double>::quiet_NaN();  // pixels
  double arrivalThreshold = std::numeric_limits<double>::quiet_NaN();  // pixels
  bool arrived = false;         // navigation: this frame completed its segment
  bool lost = false;            // navigation: the route has been lost (turn 0)
  bool referenceFrame = false;  // teach: this frame is the reference of a new segment
};

// The start (before the frame source is opened) and the end (with the status
// the run operation returns) of a phase.
struct PhaseReport {
  Phase phase = Phase::Navigation;
  bool end = false;
  int status = 0;    // the run operation's status code; meaningful at the end
  std::string mode;  // as in FrameReport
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
  // Diagnostics: one line per problem, for the operator (why a route cannot be
  // used, why a frame was refused). Standard error on a real machine.
  virtual std::ostream& diagnostics() = 0;
  // The decision and facts of one processed frame.
  virtual void reportFrame(const FrameReport& report) = 0;
  // The start and the end of a phase.
  virtual void reportPhase(const PhaseReport& report) = 0;
  // True once the operating system asked the run to stop (Ctrl-C, SIGTERM;
  // not the end of a video): for the stretches of a phase that do not act on
  // keys, like the warm-up.
  virtual bool stopSignalled() const { return false; }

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
  std::ostream& diagnostics() override { return inner_.diagnostics(); }
  void reportFrame(const FrameReport& report) override { inner_.reportFrame(report); }
  void reportPhase(const PhaseReport& report) override { inner_.reportPhase(report); }
  bool stopSignalled() const override { return inner_.stopSignalled(); }

 protected:
  Platform& inner() { return inner_; }

 private:
  Platform& inner_;
};

}  // namespace platform
