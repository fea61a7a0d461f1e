// A platform for tests: frames, keys and the clock follow a script, and every
// window call, box, tone, sleep, console line and turn is recorded in order.
//
// The clock is simulated: it starts at 0 and advances only by the script
// (sleep, beep, waitKey with a positive delay, `msPerFrameRead` per frame read,
// and advanceClockMs). One tick is one microsecond.
#pragma once

#include "platform/platform.hpp"

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace platform {

class ScriptedPlatform : public Platform {
 public:
  enum class EventKind {
    OpenSource,   // text: the capture source name; a: 1 when a source was returned
    NamedWindow,  // title
    MoveWindow,   // title, a = x, b = y
    Show,         // title, image (a deep copy made at show time)
    Destroy,      // title
    Trackbar,     // title = window, text = trackbar, a = value, b = maximum
    WaitKey,      // a = delay in ms, b = key returned
    Box,          // title, text
    Beep,         // a = frequency in Hz, b = duration in ms
    Sleep,        // a = ms
    Turn,         // a = turn, b = segment, c = segment count (every reportFrame)
  };
  struct Event {
    EventKind kind;
    std::string title;
    std::string text;
    cv::Mat image;
    int a = 0;
    int b = 0;
    int c = 0;
  };

  explicit ScriptedPlatform(RunSettings settings = {}) : Platform(std::move(settings)) {}

  // --- script -------------------------------------------------------------
  // Frames in order; after the last one every read fails.
  void setFrames(std::vector<cv::Mat> frames);
  // Frame n (0-based, counted over all sources opened) from a generator; it
  // returns false when there is no frame n.
  void setFrameGenerator(std::function<bool(int index, cv::Mat& frame)> generator);
  // Sources whose open fails (returns null) even though the name is known.
  void failOpening(bool fail) { failOpen_ = fail; }
  // Key returned by key wait number `waitIndex` (0-based over the run).
  void pressKeyAtWait(int waitIndex, int key) { keysByWait_[waitIndex] = key; }
  // Key returned by the first key wait after frame `frameIndex` (0-based) was read.
  void pressKeyAfterFrame(int frameIndex, int key) { keysAfterFrame_[frameIndex] = key; }
  // A stop request of the operating system arrives once frame `frameIndex`
  // (0-based) has been read: stopSignalled() is true from then on and every
  // key wait returns ESC, as on the real platform.
  void requestStopAfterFrame(int frameIndex) { stopAfterFrame_ = frameIndex; }
  // Called at every key wait, before the key is chosen (to move a trackbar, say).
  void onWaitKey(std::function<void(int waitIndex)> hook) { waitHook_ = std::move(hook); }
  // Sets a registered trackbar's value as a user's drag would.
  void setTrackbar(const std::string& window, const std::string& trackbar, int value);
  // Clock advance per frame read, in milliseconds (0 by default).
  double msPerFrameRead = 0.0;
  void advanceClockMs(double ms) { nowUs_ += ms * 1000.0; }
  double nowMs() const { return nowUs_ / 1000.0; }

  // --- records ------------------------------------------------------------
  const std::vector<Event>& events() const { return events_; }
  std::vector<Event> eventsOf(EventKind kind) const;
  // Images shown in the window `title`, in order.
  std::vector<cv::Mat> shown(const std::string& title) const;
  // Titles of all Show events, in order.
  std::vector<std::string> shownTitles() const;
  int framesRead() const { return framesRead_; }
  int keyWaits() const { return keyWaits_; }
  std::string consoleText() const { return console_.str(); }
  std::string diagnosticsText() const { return diagnostics_.str(); }
  // Every reportFrame / reportPhase, in order (phase reports are no events).
  const std::vector<FrameReport>& frameReports() const { return frameReports_; }
  const std::vector<PhaseReport>& phaseReports() const { return phaseReports_; }
  // Windows created and not yet destroyed.
  std::vector<std::string> openWindows() const;

  // --- Platform -----------------------------------------------------------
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
  std::int64_t tickCount() override { return static_cast<std::int64_t>(nowUs_); }
  double tickFrequency() override { return 1.0; }
  std::ostream& console() override { return console_; }
  std::ostream& diagnostics() override { return diagnostics_; }
  void reportFrame(const FrameReport& report) override;
  void reportPhase(const PhaseReport& report) override;
  bool stopSignalled() const override {
    return stopAfterFrame_ >= 0 && framesRead_ > stopAfterFrame_;
  }

 private:
  class Source;
  bool nextFrame(cv::Mat& frame);
  void record(EventKind kind, std::string title = {}, std::string text = {}, cv::Mat image = {},
              int a = 0, int b = 0, int c = 0);

  std::function<bool(int, cv::Mat&)> generator_;
  bool failOpen_ = false;
  std::map<int, int> keysByWait_;
  std::map<int, int> keysAfterFrame_;
  std::function<void(int)> waitHook_;
  std::map<std::pair<std::string, std::string>, int*> trackbars_;
  std::vector<std::string> windows_;
  std::vector<Event> events_;
  std::ostringstream console_;
  std::ostringstream diagnostics_;
  std::vector<FrameReport> frameReports_;
  std::vector<PhaseReport> phaseReports_;
  double nowUs_ = 0.0;
  int framesRead_ = 0;
  int keyWaits_ = 0;
  int lastFrameKeyed_ = -1;
  int stopAfterFrame_ = -1;
};

}  // namespace platform
